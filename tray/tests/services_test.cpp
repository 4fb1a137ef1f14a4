/*
 * Checks how a device's service catalog and its policy entries merge into the list of services on
 * offer. Each result is flattened to a string of name/kind/port items, so one comparison covers
 * content and order. Catalog services come first, by port, and services known only from the policy
 * fill in ports still free.
 */
#include <gtest/gtest.h>

#include "dorv/tray/display.hpp"

using namespace dorv_cli::display;

namespace {

ServiceInfo svc(std::string name, std::string type, uint16_t port, bool enabled = true) {
  return ServiceInfo{std::move(name), std::move(type), port, enabled};
}
ServicePolicyEntry pol(std::string name, std::string type, bool enabled, std::optional<std::string> host,
                       std::optional<uint16_t> port) {
  return ServicePolicyEntry{std::move(name), std::move(type), enabled, std::move(host), port};
}
std::string show(const std::vector<OfferedService>& v) {
  std::string out;
  // Each item ends in a space, so the expected strings do too, and an empty list gives an empty
  // string.
  for (const auto& s : v) out += s.name + "/" + s.kind + "/" + std::to_string(s.port) + " ";
  return out;
}

}  // namespace

TEST(OfferedServices, Cases) {
  // The built-ins appear only when catalog and policy are both empty; a single udp or disabled
  // entry is enough to suppress them. In the row with two services on port 8080, "admin" sorts
  // before "web" and takes the port. In the last row the catalog's port 22 comes before the
  // policy's port 80.
  struct Case {
    const char* what;
    std::vector<ServiceInfo> catalog;
    std::vector<ServicePolicyEntry> policy;
    std::string want;
  } cases[] = {
      {"both empty: built-ins by port", {}, {},
       "ssh/ssh/22 http/http/80 https/https/443 rdp/rdp/3389 postgres/postgres/5432 vnc/vnc/5900 redis/redis/6379 "},
      {"only udp: nothing, no built-ins", {svc("dns", "udp", 53)}, {}, ""},
      {"only disabled", {svc("a", "ssh", 22, false), svc("b", "http", 80, false)}, {}, ""},
      {"same port: bytewise first name wins", {svc("web", "http", 8080), svc("admin", "http", 8080)}, {},
       "admin/http/8080 "},
      {"catalog beats policy-only on a port", {svc("zz", "http", 9000)}, {pol("aa", "http", true, {}, 9000)},
       "zz/http/9000 "},
      {"policy disables a catalog service", {svc("db", "postgres", 5432)}, {pol("db", "postgres", false, {}, {})}, ""},
      {"policy never changes catalog kind or port", {svc("db", "postgres", 5432)},
       {pol("db", "redis", true, {}, 7000)}, "db/postgres/5432 "},
      {"policy never enables a disabled catalog service", {svc("db", "postgres", 5432, false)},
       {pol("db", "postgres", true, {}, {})}, ""},
      {"policy-only, loopback default", {}, {pol("metrics", "http", true, {}, 9100)}, "metrics/http/9100 "},
      {"policy-only disabled", {}, {pol("metrics", "http", false, {}, 9100)}, ""},
      {"policy-only port 0", {}, {pol("x", "http", true, {}, 0)}, ""},
      {"policy-only without port: default port, host ignored", {}, {pol("box", "ssh", true, "8.8.8.8", {})},
       "box/ssh/22 "},
      {"policy-only without port, unknown type", {}, {pol("box", "gopher", true, {}, {})}, ""},
      {"policy-only udp dropped and does not hold the port", {svc("web", "http", 53)},
       {pol("a-dns", "udp", true, "10.0.0.1", 53)}, "web/http/53 "},
      {"later policy-only record replaces earlier", {},
       {pol("m", "http", true, {}, 9100), pol("m", "https", true, {}, 9200)}, "m/http/9200 "},
      {"catalog first in port order, policy-only after", {svc("b", "ssh", 22)},
       {pol("a", "http", true, {}, 80)}, "b/ssh/22 a/http/80 "},
  };
  for (const auto& c : cases) EXPECT_EQ(show(offered_services(c.catalog, c.policy)), c.want) << c.what;
}

TEST(OfferedServices, KindComesFromFirstCatalogEntryOfAName) {
  // The index holds the later duplicate (port 2222), the kind the first entry's type.
  auto out = offered_services({svc("x", "ssh", 22), svc("x", "http", 2222)}, {});
  EXPECT_EQ(show(out), "x/ssh/2222 ");
  // The kind of a policy-only name is the type of the first policy entry with that name.
  out = offered_services({}, {pol("m", "http", true, {}, 9100), pol("m", "https", true, {}, 9200)});
  // The later entry supplies the port, 9200, while the kind still comes from the earlier one.
  EXPECT_EQ(out.at(0).kind, "http");
}

TEST(OfferedServices, PolicyHostMustBeLocal) {
  for (const char* host : {"192.168.1.20", "100.64.0.5", "172.31.255.1", "127.0.0.2", "10.1.2.3", "::1"})
    EXPECT_EQ(offered_services({}, {pol("m", "http", true, host, 9100)}).size(), 1u) << host;
  for (const char* host : {"8.8.8.8", "localhost", "100.100.100.200", "010.0.0.1", "", " 10.0.0.1", "10.0.0.1 ",
                           "172.32.0.1", "172.15.0.1", "100.128.0.1", "192.169.0.1", "10.0.0", "10.0.0.1.2",
                           "10.0.0.256", "1000.0.0.1", "::2", "fe80::1", "10.0.0.+1"})
    EXPECT_TRUE(offered_services({}, {pol("m", "http", true, host, 9100)}).empty()) << host;
}
