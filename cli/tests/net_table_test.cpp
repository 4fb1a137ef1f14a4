// The virtual address table: the file format, the block rules of a load and an allocation, two
// processes sharing one file, and names in either letter case; then the name resolution against
// the lab relay's device list, with the miss memory and the list's age on a manual clock.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "dorv/session/config.hpp"
#include "dorv/runtime/clock.hpp"
#include "net/address_table.hpp"
#include "net/net_state.hpp"
#include "support/lab_relay.hpp"
#include "support/test_runtime.hpp"

namespace {

namespace fs = std::filesystem;
namespace net = dorv_cli::net;
namespace nc = dorv_net::config;
using net::Ipv4;
using boost::asio::awaitable;

Ipv4 ip(const char* s) { return boost::asio::ip::make_address_v4(s); }
std::uint32_t u(const char* s) { return ip(s).to_uint(); }

nc::NetConfig block(const char* range) {
  auto r = nc::parse_range(range);
  return nc::new_config(r->network, r->prefix).value();
}

TEST(NetTableFile, ReadsNamesAndRefusesBadValues) {
  auto ok = net::parse_table_file(R"({"other":1,"names":{"web":3323068673,"db":1,"web":3323068675}})");
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[0], (std::pair<std::string, std::uint32_t>{"web", 3323068675u}));  // the last one counts
  EXPECT_EQ((*ok)[1].second, 1u);
  for (const char* bad : {R"({"names":{"a":-1}})", R"({"names":{"a":4294967296}})", R"({"names":{"a":1.5}})",
                          R"({"names":{"a":"1"}})", R"({"names":[]})", R"({})", "not json", R"({"names":{}} x)"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(net::parse_table_file(bad));
  }
}

TEST(NetTableFile, LoadKeepsPairsInsideTheBlockAndTheNextSaveDropsTheRest) {
  dorv_test::TempDir dir("dorv-table");
  const fs::path file = fs::path(dir.path()) / "net-ips.json";
  dorv_test::write_file(file.string(),
                        R"({"names":{"dns":3323068469,"outside":167772161,"low":3323068418,"Old":3323068673}})");
  auto t = net::load_table(nc::default_config(), file);
  EXPECT_FALSE(net::lookup_address(t, "dns"));      // 198.18.0.53 is reserved
  EXPECT_FALSE(net::lookup_address(t, "outside"));  // 10.0.0.1
  EXPECT_EQ(net::lookup_address(t, "low"), ip("198.18.0.2"));  // below the first device address, kept
  // A name written by hand in another case is found, and keeps its spelling in the file.
  EXPECT_EQ(net::lookup_address(t, "old"), ip("198.18.1.1"));
  EXPECT_EQ(net::lookup_address(t, "OLD"), ip("198.18.1.1"));

  dorv::rt::ManualClock clock;
  auto addr = dorv_test::test_runtime().block_on(net::assign_address(t, "new", clock));
  EXPECT_EQ(addr, ip("198.18.1.2"));
  EXPECT_EQ(dorv_test::read_file(file.string()),
            "{\n  \"names\": {\n    \"Old\": 3323068673,\n    \"low\": 3323068418,\n    \"new\": 3323068674\n  }\n}");
  EXPECT_FALSE(fs::exists(fs::path(dir.path()) / "net-ips.json.tmp"));
}

TEST(NetTableFile, AllocationSkipsReservedAndTakenAddressesAndEndsAtTheBroadcast) {
  auto t = net::empty_table(block("10.0.0.0/22"), "unused.json");
  ASSERT_TRUE(net::add_loaded_pair(t, "taken", u("10.0.1.2")));
  EXPECT_FALSE(net::add_loaded_pair(t, "again", u("10.0.1.2")));  // one address, one name
  EXPECT_EQ(net::allocate_address(t, "a"), ip("10.0.1.1"));
  EXPECT_EQ(net::allocate_address(t, "b"), ip("10.0.1.3"));
  int more = 0;
  while (net::allocate_address(t, "n" + std::to_string(more))) ++more;
  // network + 257 to network + 1022: 766 addresses, one of them loaded from the file.
  EXPECT_EQ(more + 3, 766);
  EXPECT_FALSE(t.by_ip.count(u("10.0.3.255")));
  EXPECT_FALSE(net::allocate_address(t, "late"));
  EXPECT_EQ(net::lookup_address(t, "a"), ip("10.0.1.1"));  // earlier names keep working
}

// Two processes that loaded the same file each hand out a new name: the second sees the first's
// save and never gives the same address to another name.
TEST(NetTableFile, TwoTablesOnOneFileNeverShareAnAddress) {
  dorv_test::TempDir dir("dorv-table");
  const fs::path file = fs::path(dir.path()) / "net-ips.json";
  auto a = net::load_table(nc::default_config(), file);
  auto b = net::load_table(nc::default_config(), file);
  dorv::rt::ManualClock clock;
  auto& rt = dorv_test::test_runtime();
  EXPECT_EQ(rt.block_on(net::assign_address(a, "web", clock)), ip("198.18.1.1"));
  EXPECT_EQ(rt.block_on(net::assign_address(b, "db", clock)), ip("198.18.1.2"));
  // A name the other process assigned meanwhile gets that address, not a second one.
  EXPECT_EQ(rt.block_on(net::assign_address(b, "web", clock)), ip("198.18.1.1"));
  auto file_pairs = net::parse_table_file(dorv_test::read_file(file.string()));
  ASSERT_TRUE(file_pairs);
  EXPECT_EQ(file_pairs->size(), 2u);
  EXPECT_EQ(rt.block_on(net::assign_address(a, "cache", clock)), ip("198.18.1.3"));
}

// ---- name resolution against the lab relay

std::string device(const std::string& id, const std::string& name, bool online, const std::string& extra = "") {
  std::string d = R"({"id":")" + id + R"(","name":")" + name + R"(","status":"active")";
  if (online) d += R"(,"connectedAt":1700000000000)";
  if (!extra.empty()) d += "," + extra;
  return d + "}";
}

struct RelayNet {
  dorv_test::LabRelay relay;
  dorv_test::TempDir dir{"dorv-net"};
  dorv::rt::ManualClock clock;
  std::shared_ptr<net::NetState> state;

  explicit RelayNet(const std::string& devices)
      : relay([&] {
          dorv_test::LabRelayOptions o;
          o.seed_json = R"({"tokens":[{"token":"lab-token","role":"admin"}],"devices":[)" + devices + "]}";
          return o;
        }()) {
    dorv_session::config::Config cfg;
    cfg.relay_url = relay.url();
    cfg.api_token = "lab-token";
    state = net::new_net_state(cfg, fs::path(dir.path()) / "config.json", nc::default_config(), {.clock = &clock});
  }
  std::optional<Ipv4> resolve(const std::string& name) {
    return dorv_test::test_runtime().block_on(net::resolve_name(*state, name));
  }
  std::size_t list_requests() const {
    std::size_t n = 0;
    for (const auto& r : relay.requests()) n += r.method == "GET" && r.path == "/api/devices";
    return n;
  }
};

TEST(NetResolve, GivesKnownDevicesStableAddressesInAnyLetterCase) {
  RelayNet n(device("dev_web", "web", true) + "," + device("dev_media", "Media", true) + "," +
             device("dev_t1", "twin", true) + "," + device("dev_t2", "Twin", true) + "," +
             device("dev_gone", "gone", true, R"("status":"revoked")"));
  EXPECT_EQ(n.resolve("web"), ip("198.18.1.1"));
  // A device the relay spells with capitals is reached by any spelling.
  EXPECT_EQ(n.resolve("MEDIA"), ip("198.18.1.2"));
  EXPECT_EQ(n.resolve("media"), ip("198.18.1.2"));
  EXPECT_EQ(n.resolve("WEB"), ip("198.18.1.1"));
  // Names two devices share in any letter case, and revoked devices, have no address.
  EXPECT_FALSE(n.resolve("twin"));
  EXPECT_FALSE(n.resolve("gone"));
  EXPECT_EQ(dorv_test::read_file((fs::path(n.dir.path()) / "net-ips.json").string()),
            "{\n  \"names\": {\n    \"media\": 3323068674,\n    \"web\": 3323068673\n  }\n}");
}

TEST(NetResolve, RemembersAMissForFiveSecondsAndTheListForSixty) {
  RelayNet n(device("dev_web", "web", true));
  EXPECT_TRUE(n.resolve("web"));
  EXPECT_TRUE(n.resolve("web"));
  EXPECT_EQ(n.list_requests(), 1u);  // the cached list answers within 60 s

  EXPECT_FALSE(n.resolve("ghost"));
  EXPECT_EQ(n.list_requests(), 2u);  // cached list, then one forced refresh
  n.clock.advance(std::chrono::seconds(4));
  EXPECT_FALSE(n.resolve("ghost"));
  EXPECT_EQ(n.list_requests(), 2u);  // the miss is remembered
  n.clock.advance(std::chrono::seconds(2));
  EXPECT_FALSE(n.resolve("ghost"));
  EXPECT_EQ(n.list_requests(), 3u);
}

}  // namespace
