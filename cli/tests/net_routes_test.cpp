// The route-conflict check over route lists as the kernel reports them.
#include <gtest/gtest.h>

#include "net/tun_setup.hpp"

namespace {

using dorv::platform::IpAddr;
using dorv::platform::Route;

// Without a gateway the route carries neither gateway nor interface name, which the conflict text
// shows as "on an unknown interface".
Route v4_route(std::array<std::uint8_t, 4> dest, std::uint8_t prefix, std::optional<std::array<std::uint8_t, 4>> gw = {}) {
  Route r{.destination = IpAddr::v4_of(dest), .prefix = prefix};
  if (gw) r.gateway = IpAddr::v4_of(*gw);
  return r;
}

// The result is dereferenced unchecked, so the block must be one that new_config accepts.
dorv_net::config::NetConfig block(std::array<std::uint8_t, 4> net, std::uint8_t prefix) {
  return *dorv_net::config::new_config(dorv_net::config::Ipv4(net), prefix);
}

TEST(RouteConflicts, ComparesOnTheShorterPrefix) {
  // The route is wider than the block: on the shorter prefix, 8 bits, both begin with 10 and
  // therefore overlap.
  const auto ten = block({10, 20, 0, 0}, 16);
  EXPECT_EQ(dorv_cli::net::find_conflicting_interface({v4_route({10, 0, 0, 0}, 8, {{192, 168, 1, 1}})}, ten),
            std::vector<std::string>{"10.0.0.0/8 on via 192.168.1.1"});
  const auto def = dorv_net::config::default_config();
  EXPECT_EQ(dorv_cli::net::find_conflicting_interface({v4_route({198, 18, 5, 0}, 24)}, def),
            std::vector<std::string>{"198.18.5.0/24 on an unknown interface"});
  // Default routes, IPv6 routes and neighbours of the block never conflict.
  Route v6{.destination = IpAddr::v6_of({0xfd, 0x64}), .prefix = 16};
  // On a /15, 198.20 differs from 198.18: the second octets 00010100 and 00010010 already part
  // within their first seven bits. A default route has prefix 0 and would match every block, so it
  // needs an exception of its own.
  EXPECT_TRUE(dorv_cli::net::find_conflicting_interface(
                  {v4_route({0, 0, 0, 0}, 0, {{192, 168, 1, 1}}), v6, v4_route({198, 20, 0, 0}, 16)}, def)
                  .empty());
}

TEST(RouteConflicts, MessageListsEveryConflictInOrder) {
  const auto def = dorv_net::config::default_config();
  auto msg = dorv_cli::net::route_conflict_message(
      {v4_route({198, 19, 0, 0}, 16, {{10, 0, 0, 1}}), v4_route({192, 168, 0, 0}, 16), v4_route({198, 18, 5, 0}, 24)}, def);
  ASSERT_TRUE(msg.has_value());
  EXPECT_EQ(*msg,
            "198.18.0.0/15 is already routed on this machine:\n  198.19.0.0/16 on via 10.0.0.1\n  198.18.5.0/24 on an "
            "unknown interface\n\nAnother VPN or network owns that block (Cloudflare WARP, a corporate client, another "
            "dorv…). Disconnect it, or start on a free block: `sudo dorv net up --range 198.19.0.0/16` (any unused "
            "/8–/22).");
  EXPECT_FALSE(dorv_cli::net::route_conflict_message({}, def).has_value());
}

TEST(RouteConflicts, AlreadyExistsIsRecognisedAnywhereInTheChain) {
  // Error 17 is EEXIST on Linux and must be found beneath the added context; the next case has
  // only the text to go by. Error 1, EPERM, must not match.
  EXPECT_TRUE(dorv_net::tun::is_already_exists(dorv::os_error(17).context("routing")));
  EXPECT_TRUE(dorv_net::tun::is_already_exists(dorv::Error("RTNETLINK answers: EEXIST")));
  EXPECT_FALSE(dorv_net::tun::is_already_exists(dorv::os_error(1)));
}

}  // namespace
