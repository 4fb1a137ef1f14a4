// TURN settings from the relay's URLs: which URL names the UDP server, the UDP server list, the
// ports of one host and the URLs offered to the device.
#include <gtest/gtest.h>

#include "dorv/turn/turn_config.hpp"

using dorv_turn::TurnSettings;
using dorv_turn::UdpServer;

namespace {

// Takes the list by value so a test can pass a braced list, or a copy of one it still compares
// against later.
TurnSettings settings_of(std::vector<std::string> urls) {
  return dorv_turn::turn_config_from_urls(std::move(urls), "user", "pass");
}

// The fallback expected wherever no URL qualifies as the UDP server; its port is always spelled
// out.
const std::string kDefault = std::string(dorv_turn::default_turn_host) + ":3478";

}  // namespace

// The table fixes how loose the match is. The scheme and the query are compared case-sensitively,
// yet "?xtransport=udpy" passes because it contains "transport=udp". The host is the text between
// "turn:" and "?", so a URL without a port yields a host without one.
TEST(TurnConfig, PrimaryHostComesFromTheFirstUdpTurnUrl) {
  struct Case {
    std::vector<std::string> urls;
    std::string host;
  } cases[] = {
      {{"turn:192.0.2.1:3478?transport=udp", "turn:192.0.2.1:443?transport=udp", "turns:192.0.2.1:443?transport=tcp"},
       "192.0.2.1:3478"},
      {{"turn:192.0.2.1:3478"}, kDefault},
      {{"turn:192.0.2.1:3478?transport=tcp"}, kDefault},
      {{"turn:192.0.2.1:3478?foo=1&transport=udp"}, "192.0.2.1:3478"},
      {{"turn:192.0.2.1:3478?xtransport=udpy"}, "192.0.2.1:3478"},
      {{"turn:192.0.2.1:3478?TRANSPORT=UDP"}, kDefault},
      {{"TURN:192.0.2.1:3478?transport=udp"}, kDefault},
      {{"turns:192.0.2.1:443?transport=udp"}, kDefault},
      {{}, kDefault},
      {{"turn:192.0.2.1?transport=udp"}, "192.0.2.1"},
      {{"turn:[2001:db8::1]:443?transport=udp"}, "[2001:db8::1]:443"},
      {{"stun:192.0.2.9:3478", "turn:192.0.2.1:3478?transport=tcp", "turn:192.0.2.2:3478?transport=udp"},
       "192.0.2.2:3478"},
  };
  for (const auto& c : cases) {
    TurnSettings s = settings_of(c.urls);
    EXPECT_EQ(s.host, c.host) << (c.urls.empty() ? "(no urls)" : c.urls[0]);
    // The list is kept whole and in order, including URLs that did not qualify as the host.
    EXPECT_EQ(s.urls, c.urls);
    EXPECT_EQ(s.username, "user");
    EXPECT_EQ(s.credential, "pass");
  }
}

TEST(TurnConfig, UdpServersPrimaryFirstWithoutRepeats) {
  TurnSettings s = settings_of({"turn:192.0.2.1:3478?transport=udp", "turn:192.0.2.1:443?transport=udp",
                                "turns:192.0.2.1:443?transport=tcp", "turn:192.0.2.1:3478?transport=udp&x=1",
                                "turn:[2001:db8::1]:443?transport=udp"});
  // The fourth URL names the same host and port as the first once its query is cut off, so it adds
  // no entry; the turns: URL is left out as well.
  EXPECT_EQ(dorv_turn::turn_udp_servers(s),
            (std::vector<UdpServer>{{"192.0.2.1:3478", false}, {"192.0.2.1:443", true}, {"[2001:db8::1]:443", true}}));

  EXPECT_EQ(dorv_turn::turn_udp_servers(settings_of({})), (std::vector<UdpServer>{{kDefault, false}}));
  EXPECT_EQ(dorv_turn::turn_udp_servers(settings_of({"turn:192.0.2.1?transport=udp"})),
            (std::vector<UdpServer>{{"192.0.2.1", false}}));
}

TEST(TurnConfig, PortsOfOneHost) {
  // Entries without a usable port are skipped rather than ending the scan: 005349 after them still
  // gives 5349. The twenty-digit number exceeds even 64 bits, so parsing has to notice overflow.
  std::vector<UdpServer> list{{"192.0.2.1:3478", false}, {"192.0.2.1:443", true},   {"192.0.2.7:3478", false},
                              {"192.0.2.1:x", false},    {"192.0.2.1:70000", false}, {"192.0.2.1", false},
                              {"192.0.2.1:", false},     {"192.0.2.1:005349", false},
                              {"192.0.2.1:99999999999999999999", false}, {"192.0.2.1:+80", false}};
  // Leading zeros still spell a decimal port; a sign or a number beyond 65535 does not.
  EXPECT_EQ(dorv_turn::turn_host_ports(list, "192.0.2.1"), (std::vector<std::uint16_t>{3478, 443, 5349}));
  EXPECT_EQ(dorv_turn::turn_host_ports(list, "192.0.2.7"), (std::vector<std::uint16_t>{3478}));
  EXPECT_TRUE(dorv_turn::turn_host_ports(list, "192.0.2.9").empty());
}

TEST(TurnConfig, OfferedUrls) {
  std::vector<std::string> turns_only{"turns:192.0.2.1:443?transport=tcp", "turns:192.0.2.2:443"};
  TurnSettings s = settings_of(turns_only);
  EXPECT_EQ(s.host, kDefault);
  // The fallback host does not leak into the offer: given URLs go out unchanged, and one is built
  // from the host only when the list is empty.
  EXPECT_EQ(dorv_turn::offer_turn_urls(s), turns_only);
  EXPECT_EQ(dorv_turn::offer_turn_urls(settings_of({})),
            (std::vector<std::string>{"turn:" + kDefault + "?transport=udp"}));
}
