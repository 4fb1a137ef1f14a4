// Virtual-network settings and the --domain/--range check, with their exact messages.
#include <gtest/gtest.h>

#include "main/dispatch.hpp"
#include "main/settings.hpp"
#include "dorv/net/netconfig.hpp"

using namespace dorv_net::config;

namespace {

// Follows a range's text through parse_range, which yields a network and prefix, into new_config,
// which builds the full settings or refuses them. Both steps return a result that must be tested
// before it is read, and error_of_settings folds them into one message for the table of refusals.
// Further tests cover the reserved addresses, the mapping between IPv4 and IPv6, and check_domain,
// which puts a domain check on top of the range check. The v4 and v6 helpers turn literals into
// address values, and Boost throws on a malformed literal, so a typo in a table fails the test.
Ipv4 v4(const char* s) { return boost::asio::ip::make_address_v4(s); }
Ipv6 v6(const char* s) { return boost::asio::ip::make_address_v6(s); }

// Gives the error of whichever step refuses first, or an empty string when both accept. A range
// accepted by mistake therefore shows up as a mismatch with its expected message.
std::string error_of_settings(std::string_view range) {
  auto r = parse_range(range);
  if (!r.ok()) return r.error().message();
  auto c = new_config(r->network, r->prefix);
  return c.ok() ? std::string() : c.error().message();
}

}  // namespace

TEST(NetConfig, DerivedAddressesOfABlock) {
  struct Case {
    const char* range;
    const char* iface;
    const char* dns;
    const char* first;
    const char* broadcast;
  };
  for (const Case& c : {Case{"198.18.0.0/15", "198.18.0.1", "198.18.0.53", "198.18.1.1", "198.19.255.255"},
                        Case{"198.19.0.0/16", "198.19.0.1", "198.19.0.53", "198.19.1.1", "198.19.255.255"},
                        Case{"10.0.0.0/22", "10.0.0.1", "10.0.0.53", "10.0.1.1", "10.0.3.255"},
                        Case{" 10.0.0.0/+8\t", "10.0.0.1", "10.0.0.53", "10.0.1.1", "10.255.255.255"},
                        // Unicode white space (no-break space, em space) around the whole text.
                        Case{"\xc2\xa0" "10.0.0.0/8" "\xe2\x80\x83", "10.0.0.1", "10.0.0.53", "10.0.1.1",
                             "10.255.255.255"}}) {
    auto r = parse_range(c.range);
    ASSERT_TRUE(r.ok()) << c.range;
    auto cfg = new_config(r->network, r->prefix);
    ASSERT_TRUE(cfg.ok()) << c.range;
    EXPECT_EQ(cfg->interface_addr, v4(c.iface)) << c.range;
    EXPECT_EQ(cfg->dns_addr, v4(c.dns));
    EXPECT_EQ(cfg->first_device_addr, v4(c.first));
    EXPECT_EQ(cfg->broadcast_addr(), v4(c.broadcast));
    // new_config is given only the network and prefix, so these fields must come out at their
    // defaults.
    EXPECT_EQ(cfg->mtu, 1500);
    EXPECT_FALSE(cfg->ipv6);
    EXPECT_TRUE(cfg->upstream.empty());
    EXPECT_EQ(cfg->domain, dorv::main::settings::kDefaultDeviceDomain);
  }
  auto parsed = parse_range(kDefaultRange);
  // Compares whole records, so the default range's text and default_config() cannot drift apart
  // unnoticed.
  EXPECT_EQ(*new_config(parsed->network, parsed->prefix), default_config());
  EXPECT_EQ(default_config().prefix, 15);
}

TEST(NetConfig, RangeMessages) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"10.0.0.0", "`10.0.0.0`: expected a.b.c.d/prefix"},
      {" 10.0.0.0 ", "` 10.0.0.0 `: expected a.b.c.d/prefix"},
      {"10.0.0/8", "`10.0.0`: not an IPv4 address"},
      {"10.0.0.0 /8", "`10.0.0.0 `: not an IPv4 address"},
      {"256.0.0.0/8", "`256.0.0.0`: not an IPv4 address"},
      {"x/y", "`x`: not an IPv4 address"},  // the address is reported before the prefix
      {"10.0.0.0/", "``: not a prefix length"},
      {"10.0.0.0/8/9", "`8/9`: not a prefix length"},
      {"10.0.0.0/300", "`300`: not a prefix length"},
      {"10.0.0.0/+", "`+`: not a prefix length"},
      {"10.0.0.0/-8", "`-8`: not a prefix length"},
      {"10.0.0.0/40", "/40: prefix length over 32"},
      {"10.0.0.0/23", "/23: use /8 to /22 (at least 1024 addresses)"},
      {"10.0.0.0/7", "/7: use /8 to /22 (at least 1024 addresses)"},
      {"10.0.0.1/8", "10.0.0.1/8 is not a network address (host bits set)"},
      {"198.18.0.1/15", "198.18.0.1/15 is not a network address (host bits set)"},
  };
  for (const auto& [range, message] : cases) EXPECT_EQ(error_of_settings(range), message) << range;
}

TEST(NetConfig, ReservedAddressesAndIpv6Mapping) {
  NetConfig cfg = default_config();
  for (const char* a : {"198.18.0.0", "198.18.0.1", "198.18.0.53", "198.19.255.255"}) EXPECT_TRUE(is_reserved(cfg, v4(a))) << a;
  for (const char* a : {"198.18.0.2", "198.18.1.1"}) EXPECT_FALSE(is_reserved(cfg, v4(a))) << a;

  EXPECT_FALSE(v6_in_range(cfg, v6("fd64:6f72:7600::c612:101")));  // IPv6 off
  cfg.ipv6 = true;
  EXPECT_EQ(v6_in_range(cfg, v6("fd64:6f72:7600::c612:101")), v4("198.18.1.1"));
  // The fifth group is 1 here; the bits between the prefix and the embedded address must be zero.
  EXPECT_FALSE(v6_in_range(cfg, v6("fd64:6f72:7600:0:1::c612:101")));
  EXPECT_FALSE(v6_in_range(cfg, v6("fd64:6f72:7600::a00:1")));
  EXPECT_FALSE(v6_in_range(cfg, v6("fd64:6f72:7601::c612:101")));
  EXPECT_EQ(v6_device_addr(v4("198.18.1.1")), v6("fd64:6f72:7600::c612:101"));
  EXPECT_EQ(v6_interface_addr(), v6("fd64:6f72:7600::1"));
}

TEST(NetConfig, TrimDots) {
  EXPECT_EQ(dorv_net::trim_dots("..a.b..."), "a.b");
  // Only the ends are trimmed; an empty label in the middle stays.
  EXPECT_EQ(dorv_net::trim_dots("a..b"), "a..b");
  EXPECT_EQ(dorv_net::trim_dots("..."), "");
}

TEST(CheckDomain, CleansTheDomainAndNamesTheOptionAtFault) {
  using dorv::main::check_domain;
  // White space goes first and then the outer dots, while letter case is kept.
  auto ok = check_domain(" .Example.Test. ", "198.18.0.0/15", true);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->domain, "Example.Test");
  EXPECT_TRUE(ok->ipv6);
  EXPECT_EQ(ok->first_device_addr, v4("198.18.1.1"));
  for (const char* accepted : {"a..b", "under_score", "\xe2\x80\x83x.y\xc2\xa0"})
    EXPECT_TRUE(check_domain(accepted, "198.18.0.0/15", false).ok()) << accepted;
  EXPECT_EQ(check_domain("\xe2\x80\x83x.y\xc2\xa0", "198.18.0.0/15", false)->domain, "x.y");

  // Messages quote the domain as it was given, before any trimming. In `. x .` the dots are
  // outermost, so removing them leaves blanks around the x, and those are not trimmed a second
  // time.
  const std::vector<std::tuple<std::string, std::string, std::string>> refused = {
      {"...", "198.18.0.0/15", "--domain `...`: not a domain name"},
      {"   ", "198.18.0.0/15", "--domain `   `: not a domain name"},
      {"my domain", "198.18.0.0/15", "--domain `my domain`: not a domain name"},
      {". x .", "198.18.0.0/15", "--domain `. x .`: not a domain name"},
      // Not UTF-8 (a cut-off sequence), as it can arrive from outside the parser.
      {"x\xe2\x85", "198.18.0.0/15", "--domain `x\xe2\x85`: not a domain name"},
      {"ok.test", "10.0.0.0", "--range `10.0.0.0`: expected a.b.c.d/prefix"},
      {"ok.test", "10.0.0.0/40", "--range /40: prefix length over 32"},
      // The range is checked first; the domain is then not looked at.
      {"my domain", "198.18.0.1/15", "--range 198.18.0.1/15 is not a network address (host bits set)"},
  };
  for (const auto& [domain, range, message] : refused) {
    auto r = check_domain(domain, range, false);
    ASSERT_FALSE(r.ok()) << domain << " " << range;
    EXPECT_EQ(r.error().message(), message);
    // The option's name and the reason form one message, with no chain of causes behind it.
    EXPECT_TRUE(r.error().causes().empty());
  }
}
