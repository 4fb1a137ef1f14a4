/*
 * Pins down how a service type, host and port become a local port, and which service names are
 * accepted. Types map to default ports; local_service_port takes that default when no port is
 * given, and otherwise checks the host against a set of local addresses. Tables pair inputs with
 * expected optionals, so std::nullopt stands for a refusal. The last test covers the address
 * parser and the range helper directly.
 */
#include "dorv/protocol/control/services.hpp"

#include <gtest/gtest.h>

#include "dorv/protocol/control/messages.hpp"

using namespace dorv_protocol::control;

TEST(ServiceName, Table) {
  struct Case {
    std::string input;
    std::optional<std::string> result;
  };
  // An empty name falls back to ssh. Uppercase is refused, not folded, and the length limit falls
  // between the rows of 32 and 33 characters. The last row passes an explicit length of 4 to keep
  // the zero byte inside the string; the literal alone would end at "we".
  const Case cases[] = {
      {"", "ssh"},
      {"ssh", "ssh"},
      {"SSH", std::nullopt},
      {std::string(32, 'a'), std::string(32, 'a')},
      {std::string(33, 'a'), std::nullopt},
      {"my-svc_1", "my-svc_1"},
      {"web.1", std::nullopt},
      {"web 1", std::nullopt},
      {" web", std::nullopt},
      {"caf\xc3\xa9", std::nullopt},
      {"web\xff", std::nullopt},
      {std::string("we\0b", 4), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(parse_service_name(c.input), c.result);
  }
  EXPECT_EQ(invalid_service_name_message("Web"),
            "invalid service name 'Web' (use ^[a-z0-9_-]+$, max 32 chars)");
}

TEST(ServiceTypes, DefaultPortsAndDatagramType) {
  // Types match exactly, so a change of case or a trailing space gives no port. udp has no default
  // either and is recognised by is_udp_service_type.
  const std::pair<const char*, std::optional<std::uint16_t>> cases[] = {
      {"ssh", 22},
      {"rdp", 3389},
      {"vnc", 5900},
      {"http", 80},
      {"https", 443},
      {"postgres", 5432},
      {"redis", 6379},
      {"HTTPS", std::nullopt},
      {"Postgres", std::nullopt},
      {"ftp", std::nullopt},
      {"udp", std::nullopt},
      {"", std::nullopt},
      {"ssh ", std::nullopt},
  };
  for (const auto& [type, port] : cases) EXPECT_EQ(default_service_port(type), port) << type;

  EXPECT_TRUE(is_udp_service_type("udp"));
  for (const char* t : {"UDP", "udp ", "", "ssh"}) EXPECT_FALSE(is_udp_service_type(t)) << t;
}

TEST(LocalServicePort, WithoutPortUsesTheTypeDefault) {
  // The host is not looked at when no port is given.
  EXPECT_EQ(local_service_port("ssh", std::string("8.8.8.8"), std::nullopt), 22);
  EXPECT_EQ(local_service_port("ftp", std::nullopt, std::nullopt), std::nullopt);
  EXPECT_EQ(local_service_port("ftp", std::string("10.0.0.1"), std::nullopt), std::nullopt);
}

TEST(LocalServicePort, PortZeroAndNoHost) {
  // Port 0 is refused for each of these hosts, loopback and no host included. A missing host with
  // a real port is accepted, as with 8080 below.
  for (std::optional<std::string> host :
       {std::optional<std::string>(), std::optional<std::string>("127.0.0.1"),
        std::optional<std::string>("10.0.0.1"), std::optional<std::string>("::1")})
    EXPECT_EQ(local_service_port("ssh", host, 0), std::nullopt);
  EXPECT_EQ(local_service_port("http", std::nullopt, 8080), 8080);
}

// The record form reads type, host and port only: a disabled entry still resolves.
TEST(LocalServicePort, PolicyEntry) {
  ServicePolicyEntry entry{"db", "postgres", false, std::nullopt, std::nullopt};
  EXPECT_EQ(local_service_port(entry), 5432);
  entry.port = 6543;
  entry.host = "172.20.0.5";
  EXPECT_EQ(local_service_port(entry), 6543);
  // With a port set the host is checked, and a refused host gives no result: the type default of
  // 5432 is not used as a fallback.
  entry.host = "localhost";
  EXPECT_EQ(local_service_port(entry), std::nullopt);
}

TEST(LocalServicePort, HostTable) {
  struct Case {
    const char* host;
    bool local;
  };
  const Case cases[] = {
      {"::1", true},
      {"localhost", false},
      {"[::1]", false},
      {"0:0:0:0:0:0:0:1", false},
      {"127.0.0.1", true},
      {"127.0.0.2", true},
      {"127.255.255.255", true},
      {"10.1.2.3", true},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"192.168.1.1", true},
      {"100.64.0.1", true},
      {"100.127.255.255", true},
      {"100.100.100.201", true},
      {"100.100.100.200", false},
      {"100.128.0.1", false},
      {"100.63.255.255", false},
      {"172.15.0.1", false},
      {"172.32.0.1", false},
      {"192.169.1.1", false},
      {"11.0.0.1", false},
      {"169.254.169.254", false},
      {"8.8.8.8", false},
      {"0.0.0.0", false},
      // not canonical
      {"010.0.0.1", false},
      {"10.0.0.01", false},
      {"10.0.0.1 ", false},
      {" 10.0.0.1", false},
      {"10.0.0", false},
      {"10.0.0.1.5", false},
      {"10.0.0.256", false},
      {"10.0.0.1000", false},
      {"+10.0.0.1", false},
      {"10..0.1", false},
      {"10.0.0.", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(local_service_port("postgres", std::string(c.host), 5432),
              c.local ? std::optional<std::uint16_t>(5432) : std::nullopt);
  }
}

TEST(CanonicalIpv4, Octets) {
  using A = std::array<std::uint8_t, 4>;
  EXPECT_EQ(parse_canonical_ipv4("0.0.0.0"), (A{0, 0, 0, 0}));
  EXPECT_EQ(parse_canonical_ipv4("255.254.10.1"), (A{255, 254, 10, 1}));
  EXPECT_EQ(parse_canonical_ipv4("1.2.3.00"), std::nullopt);
  // Both bounds are inclusive: 16 and 31 are inside, 15 and 32 outside.
  EXPECT_TRUE(octet_in_range(16, 16, 31));
  EXPECT_TRUE(octet_in_range(31, 16, 31));
  EXPECT_FALSE(octet_in_range(32, 16, 31));
  EXPECT_FALSE(octet_in_range(15, 16, 31));
}
