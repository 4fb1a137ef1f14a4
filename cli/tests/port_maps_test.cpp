/*
 * Checks how the services a device declares and the entries of a policy combine into one TCP map
 * and one UDP map from port to name, and into a name-sorted service list. Small builders create
 * the inputs, and the tests compare whole results, so an unexpected extra entry fails as well. For
 * a declared service the policy can only switch it off; its type and port stay as declared. An
 * enabled entry for an undeclared name adds a service, provided that it has a usable port and its
 * host, if given, is private.
 */
#include "api/port_maps.hpp"

#include <gtest/gtest.h>

using namespace dorv_cli::api;
using dorv_protocol::control::ServiceInfo;
using dorv_protocol::control::ServicePolicyEntry;

namespace {

using Services = std::vector<ServiceInfo>;
using Policy = std::vector<ServicePolicyEntry>;

// The braces fill ServiceInfo by position, so a change in its field order must be followed here.
ServiceInfo svc(std::string name, std::string type, std::uint16_t port, bool enabled = true) {
  return {std::move(name), std::move(type), port, enabled};
}

// Host and port default to absent, which differs from a given value: without a port the type's
// default applies, whereas port 0 leaves the entry out.
ServicePolicyEntry rule(std::string name, std::string type, bool enabled,
                        std::optional<std::string> host = std::nullopt,
                        std::optional<std::uint16_t> port = std::nullopt) {
  return {std::move(name), std::move(type), enabled, std::move(host), port};
}

}  // namespace

// The built-in ports appear only if nothing at all was supplied. Inputs whose services are all
// disabled give empty maps, so a device that turned everything off does not get the defaults back.
TEST(PortMaps, DefaultsOnlyWhenBothInputsAreEmpty) {
  const auto empty = service_port_maps({}, {});
  const PortMap defaults{{22, "ssh"},    {3389, "rdp"},      {5900, "vnc"},  {80, "http"},
                         {443, "https"}, {5432, "postgres"}, {6379, "redis"}};
  EXPECT_EQ(empty.tcp, defaults);
  EXPECT_TRUE(empty.udp.empty());

  const auto all_disabled =
      service_port_maps({svc("ssh", "ssh", 22, false), svc("dns", "udp", 53, false)}, {});
  EXPECT_TRUE(all_disabled.tcp.empty());
  EXPECT_TRUE(all_disabled.udp.empty());

  // A policy alone (whose entries add nothing) also keeps the defaults out.
  const auto policy_only = service_port_maps({}, {rule("db", "postgres", false)});
  EXPECT_TRUE(policy_only.tcp.empty());
}

TEST(PortMaps, Table) {
  struct Case {
    const char* what;
    Services services;
    Policy policy;
    PortMap tcp;
    PortMap udp;
  };
  // Duplicates merge field by field: web on 8080 enabled, then web on 22 disabled, gives port 22
  // and stays on, as one enabled declaration is enough. A disabled policy entry for that name
  // still removes it. Ports are unique per protocol, so 53 can appear in both maps, while two TCP
  // names on 2000 leave only "alpha", the first by name.
  const Case cases[] = {
      {"policy switches a declared service off",
       {svc("web", "http", 8080)},
       {rule("web", "http", false)},
       {},
       {}},
      {"policy cannot switch a declared service on",
       {svc("web", "http", 8080, false)},
       {rule("web", "http", true)},
       {},
       {}},
      {"policy never changes a declared type or port",
       {svc("web", "http", 8080)},
       {rule("web", "udp", true, "10.0.0.1", 9999)},
       {{8080, "web"}},
       {}},
      {"the later of two declarations gives type and port",
       {svc("web", "http", 8080), svc("web", "ssh", 22, false)},
       {},
       {{22, "web"}},
       {}},
      {"a disabled entry covers an enabled earlier duplicate",
       {svc("web", "http", 8080), svc("web", "ssh", 22, false)},
       {rule("web", "http", false)},
       {},
       {}},
      {"undeclared entry without port takes the type default",
       {},
       {rule("db", "postgres", true)},
       {{5432, "db"}},
       {}},
      {"undeclared entry with a private host",
       {},
       {rule("api", "http", true, "192.168.1.10", 9000)},
       {{9000, "api"}},
       {}},
      {"undeclared entry with a public host is left out",
       {},
       {rule("api", "http", true, "8.8.8.8", 9000)},
       {},
       {}},
      {"undeclared entry with port 0 is left out",
       {},
       {rule("api", "http", true, std::nullopt, 0)},
       {},
       {}},
      {"undeclared entry of unknown type without port", {}, {rule("x", "ftp", true)}, {}, {}},
      {"undeclared disabled entry is skipped", {}, {rule("db", "postgres", false)}, {}, {}},
      {"later undeclared entry replaces type and port",
       {},
       {rule("db", "postgres", true), rule("db", "udp", true, std::nullopt, 5353)},
       {},
       {{5353, "db"}}},
      {"a shared port goes to the first name",
       {svc("beta", "http", 2000), svc("alpha", "ssh", 2000)},
       {},
       {{2000, "alpha"}},
       {}},
      {"udp and tcp on one port",
       {svc("dns", "udp", 53), svc("dnstcp", "custom", 53)},
       {},
       {{53, "dnstcp"}},
       {{53, "dns"}}},
      {"UDP in capitals is a TCP type", {svc("x", "UDP", 53)}, {}, {{53, "x"}}, {}},
      {"a shared udp port goes to the first name",
       {svc("b", "udp", 53), svc("a", "udp", 53)},
       {},
       {},
       {{53, "a"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto maps = service_port_maps(c.services, c.policy);
    EXPECT_EQ(maps.tcp, c.tcp);
    EXPECT_EQ(maps.udp, c.udp);
  }
}

// Order follows unsigned bytes, not letters: "W" is 0x57, "_" is 0x5f, "d" is 0x64, "w" is 0x77,
// and the accented name starts with 0xc3, so it comes last. The disabled service "off" is dropped,
// and db, which has no port, gets 5432 from its type.
TEST(EffectiveServices, SortedByNameBytes) {
  const auto list = effective_services(
      {svc("web", "http", 80), svc("Web", "http", 81), svc("\xc3\xa9t\xc3\xa9", "ssh", 22),
       svc("off", "ssh", 23, false)},
      {rule("db", "postgres", true), rule("_x", "redis", true, "10.0.0.2", 7000)});
  const std::vector<EffectiveService> expected{{"Web", "http", 81},
                                               {"_x", "redis", 7000},
                                               {"db", "postgres", 5432},
                                               {"web", "http", 80},
                                               {"\xc3\xa9t\xc3\xa9", "ssh", 22}};
  EXPECT_EQ(list, expected);
}
