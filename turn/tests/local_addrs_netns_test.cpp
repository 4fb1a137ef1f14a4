// This machine's addresses as the gatherers see them, in a network namespace of the test's own
// with interfaces named like VPN interfaces (veth pairs: this kernel has no dummy devices) (wg0 carries the default route, utun3 a second
// IPv4 address, and global and unique-local IPv6 addresses): the outbound address, the IPv4 and
// IPv6 lists, the network kind, and the IPv6 side's STUN exchange with a stand-in server.
//
// Making namespaces and interfaces needs root; the test says so and skips otherwise. It re-runs
// itself inside the namespace ("ip netns exec"), so every socket of the checks lives there.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdlib>
#include <string>

#include "dorv/platform/spawn.hpp"
#include "dorv/runtime/runtime.hpp"
#include "dorv/turn/gather.hpp"
#include "dorv/turn/stun.hpp"

namespace {

namespace asio = boost::asio;
using namespace dorv_turn;
using asio::awaitable;

const std::string kNs = "dorv-addrs-" + std::to_string(getpid());

bool inside() { return std::getenv("DORV_I23_NETNS") != nullptr; }

// Runs a program (no shell); its exit status, -1 when it could not be started.
int run(std::vector<std::string> argv, dorv::platform::SpawnOptions options = {}) {
  auto child = dorv::platform::spawn_child(argv, options);
  return child.ok() ? child->wait() : -1;
}

// The commands in order inside the namespace, stopping at the first that fails.
int in_ns(const std::vector<std::vector<std::string>>& commands) {
  for (const auto& c : commands) {
    std::vector<std::string> argv = {"ip", "netns", "exec", kNs};
    argv.insert(argv.end(), c.begin(), c.end());
    if (int rc = run(argv); rc != 0) return rc;
  }
  return 0;
}

TEST(LocalAddrsNetns, VpnNamedInterfacesAndIpv6Side) {
  if (!inside()) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: creates a network namespace with veth interfaces";
    ASSERT_EQ(run({"ip", "netns", "add", kNs}), 0);
    int setup = in_ns({{"ip", "link", "set", "lo", "up"},
                       {"ip", "link", "add", "wg0", "type", "veth", "peer", "name", "dorvp0"},
                       {"ip", "link", "add", "utun3", "type", "veth", "peer", "name", "dorvp1"},
                       {"ip", "link", "set", "dorvp0", "up"},
                       {"ip", "link", "set", "dorvp1", "up"},
                       {"ip", "addr", "add", "10.77.0.2/24", "dev", "wg0"},
                       {"ip", "addr", "add", "10.78.0.2/24", "dev", "utun3"},
                       {"ip", "addr", "add", "169.254.9.9/16", "dev", "utun3"},
                       {"ip", "-6", "addr", "add", "2001:db8:77::2/64", "dev", "utun3", "nodad"},
                       {"ip", "-6", "addr", "add", "fd77::2/64", "dev", "utun3", "nodad"},
                       {"ip", "link", "set", "wg0", "up"},
                       {"ip", "link", "set", "utun3", "up"},
                       {"ip", "route", "add", "default", "dev", "wg0"}});
    dorv::platform::SpawnOptions inner;
    inner.env = {{"DORV_I23_NETNS", "1"}};
    inner.out = dorv::platform::ChildIo::null;
    int rc = setup == 0 ? run({"ip", "netns", "exec", kNs, "/proc/" + std::to_string(getpid()) + "/exe",
                               "--gtest_filter=LocalAddrsNetns.*"},
                              inner)
                        : -1;
    run({"ip", "netns", "del", kNs});
    ASSERT_EQ(setup, 0) << "namespace set-up failed";
    EXPECT_EQ(rc, 0) << "the checks inside the namespace failed (run with DORV_I23_NETNS=1 inside it to see them)";
    return;
  }

  auto rt = dorv::rt::Runtime::build({.worker_threads = 1}).value();
  // The probe address lies on the namespace's default route; nothing is sent to it.
  set_local_probe_addr(SocketAddr(asio::ip::make_address("10.77.0.1"), 53));
  rt->block_on(dorv::rt::spawn("checks", []() -> awaitable<void> {
                 auto outbound = co_await probe_local_addr();
                 EXPECT_EQ(outbound, std::optional(asio::ip::make_address("10.77.0.2")));
                 auto v4 = co_await local_ipv4_addrs();
                 EXPECT_EQ(v4, (std::vector<IpAddr>{asio::ip::make_address("10.77.0.2"),
                                                     asio::ip::make_address("10.78.0.2")}));
                 EXPECT_EQ(local_ipv6_addrs(), (std::vector<IpAddr>{asio::ip::make_address("2001:db8:77::2"),
                                                                     asio::ip::make_address("fd77::2")}));
                 auto env = co_await local_iface_env();
                 EXPECT_EQ(env.net, NetKind::Vpn);
                 EXPECT_EQ(env.v6, V6Reach::Addr);

                 // The IPv6 side against a stand-in STUN server on the namespace's global address.
                 using namespace asio::experimental::awaitable_operators;
                 auto ex = co_await asio::this_coro::executor;
                 asio::ip::udp::socket server(ex, asio::ip::udp::endpoint(asio::ip::make_address("2001:db8:77::2"), 0));
                 auto answer = [&]() -> awaitable<void> {
                   std::array<std::uint8_t, 1500> buf;
                   SocketAddr from;
                   auto n = co_await server.async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
                   auto msg = stun::decode(std::span<const std::uint8_t>(buf.data(), n));
                   if (!msg) co_return;
                   auto reply = stun::Builder(stun::Method::Binding, stun::Class::Success, msg->txid)
                                    .add_xor_addr(stun::attr::XorMappedAddress, to_stun_addr(from))
                                    .finish();
                   co_await server.async_send_to(asio::buffer(reply), from, asio::use_awaitable);
                 };
                 std::string text = "[2001:db8:77::2]:" + std::to_string(server.local_endpoint().port());
                 auto side = co_await (answer() && dual::gather_dual(text));
                 EXPECT_TRUE(side.has_value());
                 if (!side) co_return;
                 EXPECT_EQ(side->host_addrs.size(), 2u);
                 EXPECT_TRUE(side->reflexive.has_value());
                 if (side->reflexive) { EXPECT_EQ(side->reflexive->address(), asio::ip::make_address("2001:db8:77::2")); }

                 GatherResult g;
                 g.direct_addrs.push_back(parse_socket_addr("10.77.0.2:4000").value());
                 g = dual::attach_ipv6_side(std::move(g), std::move(side));
                 EXPECT_EQ(g.direct_addrs.size(), 3u);  // the reflexive address is a host address already
                 EXPECT_TRUE(g.srflx6.has_value());
                 EXPECT_EQ(peer_env(g).c6, 2u);
                 EXPECT_EQ(g.direct_conn->type(), typeid(SocketConn));  // no IPv4 connection to join
               }())
                   .join())
      .value();
}

}  // namespace
