// Bring-up and teardown of the TUN adapter against the real kernel. Creating adapters and routes
// needs root, and must not touch this machine's own links: the program moves itself into a fresh
// network namespace before main (while it has a single thread, so every later thread shares it).
// Without root every test here is skipped. systemd-resolved is a recorded stand-in.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "dorv/common/log.hpp"
#include "net/tun_setup.hpp"

namespace {

namespace fs = std::filesystem;
using dorv::platform::IpAddr;
using dorv::platform::Route;

// Both conditions must hold: a root process whose unshare fails also gets false, so SetUp skips
// and no test changes links in the namespace the program started in.
const bool g_in_namespace = [] { return geteuid() == 0 && unshare(CLONE_NEWNET) == 0; }();

// Log sink that keeps each message as "LEVEL message" and drops the target and the fields, so
// tests search for text such as "DEBUG route ...". The mutex guards `lines` when several threads
// log.
struct CapturedLog final : dorv::log::Output {
  std::mutex mu;
  std::vector<std::string> lines;
  void write(dorv::log::Level l, std::string_view, std::string_view message, const std::vector<dorv::log::Field>&) override {
    std::lock_guard lk(mu);
    lines.push_back(std::string(dorv::log::level_name(l)) + " " + std::string(message));
  }
  // Returns a copy built under the lock, so callers can search it while logging goes on.
  std::string all() {
    std::lock_guard lk(mu);
    std::string s;
    for (const auto& l : lines) s += l + "\n";
    return s;
  }
};
// The static initializer installs the sink on the first call only. Lines are never cleared, so a
// search covers everything logged since then, earlier tests included.
CapturedLog& captured() {
  static CapturedLog* log = [] {
    auto* l = new CapturedLog;
    // The debug level is needed because the "already present" line that a test looks for is logged
    // at DEBUG.
    dorv::log::install(dorv::log::Filter::parse_lenient("dorv_net::tun=debug"), l);
    return l;
  }();
  return *log;
}

class TunNs : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp at once, so `dir_` stays empty; TearDown relies on that to
    // know there is nothing to delete.
    if (!g_in_namespace) GTEST_SKIP() << "needs root for a network namespace of its own";
    captured();
    // The process id keeps parallel runs apart. Tests of one process reuse the same path, which
    // TearDown empties in between.
    dir_ = fs::temp_directory_path() / ("dorv-tun-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    stand_in(0);
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
    unsetenv("DORV_RESOLVECTL");
  }
  // A resolvectl that records its arguments; `status` exits with `status_code`.
  void stand_in(int status_code) {
    const fs::path prog = dir_ / "resolvectl";
    // The temporary stream closes at the end of this statement, so the script is complete before
    // anything runs it. With status_code 1, `resolvectl status dorv0` is recorded and exits 1,
    // while every other subcommand is recorded and exits 0.
    std::ofstream(prog) << "#!/bin/sh\necho \"$*\" >> '" << (dir_ / "calls").string() << "'\n"
                        << "[ \"$1\" = status ] && exit " << status_code << "\nexit 0\n";
    // A file created through ofstream has no execute permission, and the script is run as a
    // program.
    fs::permissions(prog, fs::perms::owner_all);
    setenv("DORV_RESOLVECTL", prog.c_str(), 1);
    // Dropping the old record lets a test call this again after SetUp and start from no calls.
    fs::remove(dir_ / "calls");
  }
  std::string calls() {
    // If the script never ran there is no file; the stream fails to open and the result is "",
    // which is how a test proves that nothing was called.
    std::ifstream in(dir_ / "calls");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Counts instead of stopping at the first match, because IPv6 can hold the same destination,
  // prefix and interface twice with different metrics. The metric is not compared.
  static int route_count(const Route& want) {
    auto t = dorv::platform::RouteTable::open();
    auto routes = t->list();
    int n = 0;
    for (const auto& r : *routes)
      n += r.destination == want.destination && r.prefix == want.prefix && r.interface_index == want.interface_index;
    return n;
  }
  static bool has_route(const Route& want) { return route_count(want) > 0; }
  static std::vector<std::string> addresses(const std::string& ifname) {
    std::vector<std::string> out;
    ifaddrs* list = nullptr;
    getifaddrs(&list);
    for (auto* a = list; a; a = a->ifa_next) {
      // An interface without an address can have a null `ifa_addr`, so this test must come before
      // the family is read. The list has one entry per address, so one name can match several
      // times.
      if (!a->ifa_addr || ifname != a->ifa_name) continue;
      char buf[INET6_ADDRSTRLEN] = {};
      if (a->ifa_addr->sa_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, buf, sizeof buf);
      else if (a->ifa_addr->sa_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, buf, sizeof buf);
      else
        continue;
      out.push_back(buf);
    }
    freeifaddrs(list);
    return out;
  }
  // The socket is only a handle for the interface ioctl. The zeroed struct ends the copied name
  // with a NUL, so `ifname` must be shorter than IFNAMSIZ. The caller reads the union member that
  // belongs to `req`, such as `ifr_mtu` for SIOCGIFMTU.
  static ifreq link_info(const std::string& ifname, unsigned long req) {
    ifreq ifr{};
    std::memcpy(ifr.ifr_name, ifname.data(), ifname.size());
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    ioctl(s, req, &ifr);
    close(s);
    return ifr;
  }

  fs::path dir_;
  // A fixture member, so it outlives the devices that tests create on its executor.
  boost::asio::io_context io_;
};

TEST_F(TunNs, BringUpInstallsAndTeardownRemoves) {
  auto cfg = dorv_net::config::default_config();
  cfg.ipv6 = true;
  cfg.mtu = 1400;
  // The fresh namespace has no route in the block yet; the same check must fail further down, once
  // the adapter is up.
  ASSERT_TRUE(dorv_cli::net::check_route_conflicts(cfg).ok());
  auto up = dorv_net::tun::create_tun(io_.get_executor(), cfg);
  ASSERT_TRUE(up.ok()) << up.error().joined();
  const std::string name = up->device->name();
  const std::uint32_t idx = up->guard.interface_index;
  EXPECT_EQ(name.rfind("dorv", 0), 0u);

  auto addrs = addresses(name);
  EXPECT_NE(std::find(addrs.begin(), addrs.end(), "198.18.0.1"), addrs.end());
  EXPECT_NE(std::find(addrs.begin(), addrs.end(), "fd64:6f72:7600::1"), addrs.end());
  EXPECT_EQ(link_info(name, SIOCGIFMTU).ifr_mtu, 1400);
  EXPECT_TRUE(link_info(name, SIOCGIFFLAGS).ifr_flags & IFF_UP);

  const Route block{.destination = IpAddr::v4_of({198, 18, 0, 0}), .prefix = 15, .interface_index = idx};
  const Route v6{.destination = IpAddr::v6_of(dorv_net::config::kV6Prefix), .prefix = 64, .interface_index = idx};
  EXPECT_TRUE(has_route(block));
  // The kernel's prefix route (metric 256) and the added one (the default metric 1024).
  const int v6_routes = route_count(v6);
  // The count is kept rather than fixed, because the check after teardown is relative to it.
  EXPECT_GE(v6_routes, 1);
  // The address already gave the adapter its connected route.
  EXPECT_NE(captured().all().find("DEBUG route 198.18.0.0/15 already present (connected route)"), std::string::npos);

  const std::string domain = dorv_net::trim_dots(cfg.domain);
  EXPECT_TRUE(up->guard.nrpt_installed);
  // The order is part of the check: old settings are reverted first, `status` probes the resolver,
  // and only then are the server and the domain set. The `~` marks a routing-only domain for
  // systemd-resolved.
  EXPECT_EQ(calls(), "revert " + name + "\nflush-caches\nstatus " + name + "\ndns " + name + " 198.18.0.53\ndomain " +
                         name + " ~" + domain + "\nflush-caches\n");

  // Another bring-up now meets the block's route.
  auto again = dorv_cli::net::check_route_conflicts(cfg);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message().rfind("198.18.0.0/15 is already routed on this machine:\n  198.18.0.0/15 on an unknown interface\n", 0), 0u);

  // Starts a new record, so the next comparison sees only the calls teardown makes.
  fs::remove(dir_ / "calls");
  dorv_net::tun::teardown(up->guard);
  EXPECT_FALSE(has_route(block));
  // Teardown takes away just one matching route: with two present, one is left until the adapter
  // itself goes.
  EXPECT_EQ(route_count(v6), v6_routes - 1);
  EXPECT_FALSE(up->guard.nrpt_installed);
  EXPECT_EQ(calls(), "revert " + name + "\nflush-caches\n");
  // Teardown leaves the adapter in place; closing the device is what makes its name disappear.
  up->device->close();
  EXPECT_FALSE(dorv::platform::link_index(name).ok());
}

TEST_F(TunNs, WithoutResolvedTheNetworkComesUpAndSaysHowNamesResolve) {
  // Replaces the script from SetUp, whose `status` succeeds, before create_tun gets to probe it.
  stand_in(1);
  auto cfg = dorv_net::config::default_config();
  auto up = dorv_net::tun::create_tun(io_.get_executor(), cfg);
  ASSERT_TRUE(up.ok()) << up.error().joined();
  EXPECT_FALSE(up->guard.nrpt_installed);
  EXPECT_EQ(calls().find("dns "), std::string::npos);
  EXPECT_NE(captured().all().find("WARN " + dorv_net::tun::no_split_dns_warning(cfg)), std::string::npos);
  EXPECT_NE(dorv_net::tun::no_split_dns_warning(cfg).find("198.18.0.53"), std::string::npos);
  dorv_net::tun::teardown(up->guard);
}

TEST_F(TunNs, UnsafeDomainIsRefusedBeforeAnyRuleAndTheAdapterGoes) {
  auto cfg = dorv_net::config::default_config();
  for (const char* bad : {"bad_domain", "a b", "..."}) {
    cfg.domain = bad;
    auto up = dorv_net::tun::create_tun(io_.get_executor(), cfg);
    ASSERT_FALSE(up.ok()) << bad;
    EXPECT_EQ(up.error().message(),
              "refusing to install a split-DNS rule for domain `" + dorv_net::trim_dots(bad) + "`");
  }
  // Checked after the loop, so the empty record covers all three refused domains.
  EXPECT_EQ(calls(), "");
  EXPECT_FALSE(dorv::platform::link_index("dorv0").ok());
}

// The coroutine holds references to the caller's buffers and results, so these must live until it
// has finished.
boost::asio::awaitable<void> read_two(dorv_net::tun::TunDevice& dev, std::vector<std::uint8_t>& big,
                                     std::vector<std::uint8_t>& small, dorv::Result<std::size_t>& first,
                                     dorv::Result<std::size_t>& second) {
  // The link's own IPv6 chatter (router solicitations and the like) comes first and is skipped.
  for (int i = 0; i < 20; ++i) {
    first = co_await dev.read_packet(big);
    // 0x45 is IP version 4 with a header of 5 words, 20 bytes; an IPv6 packet starts with the
    // nibble 6. The loop ends on an error or an IPv4 packet, and after 20 reads at the latest.
    if (!first.ok() || (*first > 0 && big[0] == 0x45)) break;
  }
  for (int i = 0; i < 20; ++i) {
    second = co_await dev.read_packet(small);
    if (!second.ok() || (*second > 0 && small[0] == 0x45)) break;
  }
}

TEST_F(TunNs, DeviceReadsWhatTheKernelRoutesToTheBlock) {
  stand_in(1);
  auto up = dorv_net::tun::create_tun(io_.get_executor(), dorv_net::config::default_config());
  ASSERT_TRUE(up.ok()) << up.error().joined();
  // Two datagrams to a device address go out through the adapter as IPv4 packets.
  const int s = socket(AF_INET, SOCK_DGRAM, 0);
  // Nothing has to listen at the target: the address lies in the block, so the kernel routes the
  // datagrams into the adapter, where they wait to be read.
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  inet_pton(AF_INET, "198.18.1.1", &to.sin_addr);
  const std::string payload(100, 'x');
  for (int i = 0; i < 2; ++i)
    ASSERT_EQ(sendto(s, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 100);
  close(s);
  std::vector<std::uint8_t> big(1500), small(64);
  dorv::Result<std::size_t> first = std::size_t{0}, second = std::size_t{0};
  boost::asio::co_spawn(io_, read_two(*up->device, big, small, first, second), boost::asio::detached);
  // Returns when the context has no work left, so the results are read only after the coroutine is
  // done.
  io_.run();
  ASSERT_TRUE(first.ok()) << first.error().joined();
  // IPv4 header, UDP header and payload: 128 bytes.
  EXPECT_EQ(*first, 20u + 8u + 100u);
  EXPECT_EQ(big[0], 0x45);
  // Bytes 16 to 19 of an IPv4 header are the destination address.
  EXPECT_EQ(std::vector<std::uint8_t>(big.begin() + 16, big.begin() + 20), (std::vector<std::uint8_t>{198, 18, 1, 1}));
  ASSERT_FALSE(second.ok());  // 128 bytes do not fit in 64
  EXPECT_EQ(second.error().message(), "packet of more than 64 bytes from the TUN adapter");
  dorv_net::tun::teardown(up->guard);
}

TEST_F(TunNs, ForeignRouteOverTheBlockIsReported) {
  // Loopback is link 1 in a new namespace and starts down; the kernel refuses a route over a link
  // that is down.
  ASSERT_TRUE(dorv::platform::set_link_up(1).ok());  // lo
  auto table = dorv::platform::RouteTable::open();
  // This /24 lies inside the /15 without being equal to it, so the check has to find overlaps and
  // not just the same prefix.
  const Route foreign{.destination = IpAddr::v4_of({198, 18, 5, 0}), .prefix = 24, .interface_index = 1u};
  ASSERT_TRUE(table->add(foreign).ok());
  auto r = dorv_cli::net::check_route_conflicts(dorv_net::config::default_config());
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("\n  198.18.5.0/24 on an unknown interface\n\n"), std::string::npos);
  // All tests share one namespace, so a route left here would make later conflict checks fail.
  EXPECT_TRUE(table->remove(foreign).ok());
}

}  // namespace
