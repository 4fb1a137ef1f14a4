// The offer values computed from a gather result (address classes, candidate priorities and
// kinds, the peer environment and its NAT class) and the local-address rules over a given
// interface list.
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include "dorv/turn/gather.hpp"

namespace {

using namespace dorv_turn;
using dorv::platform::InterfaceAddr;
using dorv_protocol::control::CandidateKind;
using dorv_protocol::control::CandidateTransport;

// Throws on malformed text, so a typo in a test address fails loudly.
IpAddr ip(const char* s) { return boost::asio::ip::make_address(s); }
SocketAddr sa(const char* s) { return parse_socket_addr(s).value(); }

// A null addr gives an interface without an address. An IPv4 address fills only the first four
// bytes of the ip array.
InterfaceAddr entry(const char* name, const char* addr) {
  InterfaceAddr e;
  e.name = name;
  if (!addr) return e;
  IpAddr a = ip(addr);
  if (a.is_v4()) {
    e.family = InterfaceAddr::Family::V4;
    auto b = a.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), e.ip.begin());
  } else {
    e.family = InterfaceAddr::Family::V6;
    auto b = a.to_v6().to_bytes();
    std::copy(b.begin(), b.end(), e.ip.begin());
  }
  return e;
}

// Builds a gather result with the direct addresses in the given order and a fixed relay address.
// Fields not set here keep their defaults, and tests change them afterwards.
GatherResult result(std::vector<const char*> direct, std::optional<const char*> srflx4 = {},
                    std::optional<const char*> srflx6 = {}) {
  GatherResult g;
  for (auto* d : direct) g.direct_addrs.push_back(sa(d));
  if (srflx4) g.srflx4 = sa(*srflx4);
  if (srflx6) g.srflx6 = sa(*srflx6);
  g.relayed_addr = sa("198.51.100.9:50000");
  return g;
}

TEST(Candidates, IpClassTable) {
  struct Case {
    const char* ip;
    int cls;
  } cases[] = {
      {"10.1.2.3", 5},      {"172.16.0.1", 5},   {"172.31.255.255", 5}, {"172.32.0.1", 2},  {"192.168.1.20", 5},
      {"100.64.0.1", 3},    {"100.127.255.1", 3}, {"100.128.0.1", 2},   {"100.63.0.1", 2},  {"127.0.0.1", 1},
      {"0.0.0.0", 1},       {"169.254.3.4", 1},  {"203.0.113.7", 2},    {"fc00::1", 5},     {"fdff::1", 5},
      {"2001:db8::1", 4},   {"3fff::1", 4},      {"4000::1", 1},        {"fe80::1", 1},     {"::1", 1},
      {"::", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(ip_class(ip(c.ip)), c.cls) << c.ip;
}

// A direct candidate's priority is its class times 65536 plus 65535 minus its position, so class
// decides first and list order breaks ties. The third address, class 2 at index 2, gets 131072 +
// 65533 = 196605.
TEST(Candidates, PrioritiesKindsAndTheRelayLast) {
  auto g = result({"192.168.1.20:5000", "10.0.0.5:5000", "203.0.113.7:6000"}, "203.0.113.7:6000");
  auto c = local_candidates(g);
  ASSERT_EQ(c.size(), 4u);
  EXPECT_EQ(c[0].p, 5u * 65536 + 65535);
  EXPECT_EQ(c[1].p, 5u * 65536 + 65534);
  EXPECT_EQ(c[2].p, 2u * 65536 + 65533);
  // The address equals srflx4, so it is listed as server-reflexive, not as host.
  EXPECT_EQ(c[2].k, CandidateKind::Srflx);
  EXPECT_EQ(c[0].k, CandidateKind::Host);
  EXPECT_EQ(c[3].a, "198.51.100.9:50000");
  EXPECT_EQ(c[3].k, CandidateKind::Relay);
  EXPECT_EQ(c[3].tp, CandidateTransport::Udp);
  // Zero puts the relay below every direct candidate, whatever their class.
  EXPECT_EQ(c[3].p, 0u);

  auto v6 = local_candidates(result({"[2001:db8::5]:7000", "100.64.1.2:7000"}));
  EXPECT_EQ(v6[0].p, 4u * 65536 + 65535);
  EXPECT_EQ(v6[0].a, "[2001:db8::5]:7000");
  EXPECT_EQ(local_candidates(result({"100.64.1.2:7000"}))[0].p, 3u * 65536 + 65535);

  auto tls = result({"192.168.1.20:5000"});
  // The relay's TLS transport must change only the relay candidate; the direct one stays UDP.
  tls.relay_tls = true;
  auto tc = local_candidates(tls);
  EXPECT_EQ(tc[0].tp, CandidateTransport::Udp);
  EXPECT_EQ(tc[1].tp, CandidateTransport::Tls);
}

// Without NAT the reflexive address equals an interface address, so it appears twice. The kind
// cannot come from the value alone: the first entry must stay Host and the second becomes Srflx.
TEST(Candidates, NoNatListsTheAddressTwiceHostFirst) {
  auto g = result({"203.0.113.7:6000", "203.0.113.7:6000"}, "203.0.113.7:6000");
  auto c = local_candidates(g);
  EXPECT_EQ(c[0].k, CandidateKind::Host);
  EXPECT_EQ(c[1].k, CandidateKind::Srflx);
  EXPECT_EQ(peer_env(g).nat, NatClass::None);
}

// The checks have an order. Without a reflexive address the class is Unknown whatever the probe
// says, and a reflexive address found on an own interface gives None. After that the probe's
// mapping is compared with the reflexive one, and only without a mapping does a 100.64/10 host
// address decide for Cgnat.
TEST(PeerEnvNat, ClassTable) {
  // The port rows pin the limit between sequential and random: 40016 is 16 above 40000 and counts
  // as sequential, while 40017 and 39983, each 17 away, count as random. A different IP is random
  // even with an equal port.
  struct Case {
    const char* name;
    std::vector<const char*> direct;
    std::optional<const char*> srflx4;
    std::optional<const char*> mapped;  // written by the probe; "-" written without mapping
    NatClass want;
  } cases[] = {
      {"no reflexive address", {"192.168.1.20:5000"}, {}, "203.0.113.7:6000", NatClass::Unknown},
      {"same mapping", {"192.168.1.20:5000", "203.0.113.7:6000"}, "203.0.113.7:6000", "203.0.113.7:6000", NatClass::Nat},
      {"port 7 above", {"192.168.1.20:5000", "203.0.113.7:6000"}, "203.0.113.7:6000", "203.0.113.7:6007", NatClass::SymSeq},
      {"port 16 above", {"192.168.1.20:5000", "203.0.113.7:40000"}, "203.0.113.7:40000", "203.0.113.7:40016", NatClass::SymSeq},
      {"port 17 above", {"192.168.1.20:5000", "203.0.113.7:40000"}, "203.0.113.7:40000", "203.0.113.7:40017", NatClass::SymRand},
      {"port 17 below", {"192.168.1.20:5000", "203.0.113.7:40000"}, "203.0.113.7:40000", "203.0.113.7:39983", NatClass::SymRand},
      {"another IP", {"192.168.1.20:5000", "203.0.113.7:6000"}, "203.0.113.7:6000", "203.0.113.8:6000", NatClass::SymRand},
      {"no answer, 100.64/10 host", {"100.72.3.4:5000", "203.0.113.7:6000"}, "203.0.113.7:6000", {}, NatClass::Cgnat},
      {"answer without mapping, 100.64/10 host", {"100.72.3.4:5000", "203.0.113.7:6000"}, "203.0.113.7:6000", "-", NatClass::Cgnat},
      {"no answer, 100.128 host", {"100.128.0.1:5000", "203.0.113.7:6000"}, "203.0.113.7:6000", {}, NatClass::Unknown},
      {"reflexive on an own interface beats the probe", {"203.0.113.7:5000", "203.0.113.7:6000"}, "203.0.113.7:6000",
       "198.51.100.1:1", NatClass::None},
      {"the reflexive entry itself does not count as local", {"192.168.1.20:5000", "203.0.113.7:6000"},
       "203.0.113.7:6000", {}, NatClass::Unknown},
  };
  for (const auto& c : cases) {
    auto g = result(c.direct, c.srflx4);
    // A missing value leaves the slot unwritten, as when the probe has not answered; "-" writes an
    // empty answer. Both must lead to the same class.
    if (c.mapped) g.nat_slot->write(std::string_view(*c.mapped) == "-" ? std::nullopt : std::optional(sa(*c.mapped)));
    EXPECT_EQ(peer_env(g).nat, c.want) << c.name;
  }
}

// The reflexive IPv6 address makes IPv6 reachable, but the NAT class looks at IPv4 only and stays
// Unknown. The count of 2 includes the entry that is also the reflexive address.
TEST(PeerEnvNat, Ipv6OnlyGatherIsReachableWithEveryV6Counted) {
  auto g = result({"[2001:db8::5]:7000", "[2001:db8::9]:7000"}, {}, "[2001:db8::9]:7000");
  g.udp = UdpReach::P443;
  auto env = peer_env(g);
  EXPECT_EQ(env.v6, V6Reach::Reachable);
  EXPECT_EQ(env.nat, NatClass::Unknown);
  EXPECT_EQ(env.c6, 2u);
  EXPECT_EQ(env.udp, UdpReach::P443);
  auto plain = result({"192.168.1.20:5000"});
  // Without a reflexive IPv6 address the value found earlier is kept.
  plain.v6 = V6Reach::Addr;
  EXPECT_EQ(peer_env(plain).v6, V6Reach::Addr);
}

// The match is on a case-sensitive prefix, wg or utun, with nothing required after it. That is why
// "wg" and "utunx" count but "WG0" and "xwg0" do not.
TEST(LocalAddrs, IfaceNetKind) {
  for (auto* n : {"wg0", "utun3", "wg", "utunx"}) EXPECT_EQ(iface_net_kind(n), NetKind::Vpn) << n;
  for (auto* n : {"WG0", "Ethernet", "eth0", "", "xwg0", "UTUN3"}) EXPECT_EQ(iface_net_kind(n), NetKind::Unknown) << n;
}

// The outbound address leads, then the others follow in interface order. Loopback, link-local,
// unspecified, IPv6 and address-less entries are skipped.
TEST(LocalAddrs, Ipv4RulesOutboundFirstNoRepeatsAtMostSix) {
  std::vector<InterfaceAddr> ifaces = {entry("lo", "127.0.0.1"),      entry("eth0", nullptr),
                                       entry("eth0", "192.168.1.20"), entry("eth0", "169.254.3.4"),
                                       entry("eth0", "fe80::1"),      entry("eth1", "10.0.0.5"),
                                       entry("eth2", "0.0.0.0")};
  auto got = select_ipv4_addrs(ip("192.168.1.20"), ifaces);
  EXPECT_EQ(got, (std::vector<IpAddr>{ip("192.168.1.20"), ip("10.0.0.5")}));
  EXPECT_EQ(select_ipv4_addrs(std::nullopt, ifaces), (std::vector<IpAddr>{ip("192.168.1.20"), ip("10.0.0.5")}));

  std::vector<InterfaceAddr> many;
  for (auto* a : {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5", "10.0.0.6", "10.0.0.7"})
    many.push_back(entry("eth0", a));
  auto cut = select_ipv4_addrs(ip("192.168.9.9"), many);
  ASSERT_EQ(cut.size(), 6u);
  EXPECT_EQ(cut[0], ip("192.168.9.9"));
  EXPECT_EQ(cut[5], ip("10.0.0.5"));
}

// Global addresses come before unique-local ones, each group in list order. The limit covers both
// together: two globals leave room for fd00::1 and fd00::2, and fd00::3 is cut. The repeated
// 2001:db8::1 must not use up a place.
TEST(LocalAddrs, Ipv6RulesGlobalFirstNoRepeatsAtMostFour) {
  std::vector<InterfaceAddr> mixed = {entry("a", "fd00::1"), entry("a", "fe80::1"), entry("a", "fd00::2"),
                                      entry("b", "2001:db8::1"), entry("b", "fd00::3"), entry("c", "2001:db8::2"),
                                      entry("c", "::1"), entry("d", "2001:db8::1"), entry("d", "10.0.0.1")};
  EXPECT_EQ(select_ipv6_addrs(mixed),
            (std::vector<IpAddr>{ip("2001:db8::1"), ip("2001:db8::2"), ip("fd00::1"), ip("fd00::2")}));
  std::vector<InterfaceAddr> five;
  for (auto* a : {"2001:db8::1", "2001:db8::2", "2001:db8::3", "2001:db8::4", "2001:db8::5"})
    five.push_back(entry("e", a));
  // Five globals already exceed the limit, so neither the fifth nor this unique-local address gets
  // in.
  five.push_back(entry("e", "fd00::1"));
  EXPECT_EQ(select_ipv6_addrs(five).size(), 4u);
  EXPECT_EQ(select_ipv6_addrs(five).back(), ip("2001:db8::4"));
  EXPECT_TRUE(select_ipv6_addrs({entry("lo", "::1"), entry("e", "fe80::2")}).empty());
}

// The network kind comes from the name of the interface that holds the outbound address, not from
// the other interfaces present.
TEST(LocalAddrs, InterfaceEnvironment) {
  std::vector<InterfaceAddr> ifaces = {entry("eth0", "192.168.1.20"), entry("wg0", "10.8.0.2"),
                                       entry("wg0", "fd00::2")};
  auto env = iface_env(ip("10.8.0.2"), ifaces);
  EXPECT_EQ(env.net, NetKind::Vpn);
  EXPECT_EQ(env.v6, V6Reach::None);  // unique-local only
  ifaces.push_back(entry("eth0", "2001:db8::7"));
  env = iface_env(ip("192.168.1.20"), ifaces);
  EXPECT_EQ(env.net, NetKind::Unknown);
  EXPECT_EQ(env.v6, V6Reach::Addr);
  // The list still contains wg0, yet without an outbound address, or with one that no interface
  // holds, the kind must stay Unknown.
  EXPECT_EQ(iface_env(std::nullopt, ifaces).net, NetKind::Unknown);
  EXPECT_EQ(iface_env(ip("10.9.9.9"), ifaces).net, NetKind::Unknown);
  // A failed interface listing must give the neutral values, even for an address that was on wg0
  // above.
  auto failed = iface_env(ip("10.8.0.2"), dorv::Result<std::vector<InterfaceAddr>>(dorv::Error("no list")));
  EXPECT_EQ(failed.v6, V6Reach::None);
  EXPECT_EQ(failed.net, NetKind::Unknown);
}

TEST(FinishGather, DirectFamilyFilter) {
  // The filter edits its argument in place, so each check starts from a fresh mixed result.
  auto mixed = [] {
    return result({"192.168.1.20:5000", "[2001:db8::5]:7000", "203.0.113.7:6000", "[2001:db8::9]:7000"},
                  "203.0.113.7:6000", "[2001:db8::9]:7000");
  };
  auto g = mixed();
  apply_direct_family(g, "4");
  EXPECT_EQ(g.direct_addrs, (std::vector<SocketAddr>{sa("192.168.1.20:5000"), sa("203.0.113.7:6000")}));
  EXPECT_TRUE(g.srflx4 && !g.srflx6);
  g = mixed();
  apply_direct_family(g, "6");
  EXPECT_EQ(g.direct_addrs, (std::vector<SocketAddr>{sa("[2001:db8::5]:7000"), sa("[2001:db8::9]:7000")}));
  EXPECT_TRUE(!g.srflx4 && g.srflx6);
  // Only the exact texts "4" and "6" filter. Anything else, even with a stray space, must leave
  // both families untouched.
  for (const char* v : {"v4", " 4", "4 ", "", "46"}) {
    g = mixed();
    apply_direct_family(g, v);
    EXPECT_EQ(g.direct_addrs.size(), 4u) << v;
    EXPECT_TRUE(g.srflx4 && g.srflx6) << v;
  }
  // Filtering for a family that was not gathered leaves no direct address at all; there is no
  // fallback to the other family.
  auto v4only = result({"192.168.1.20:5000", "203.0.113.7:6000"}, "203.0.113.7:6000");
  apply_direct_family(v4only, "6");
  EXPECT_TRUE(v4only.direct_addrs.empty());
  EXPECT_FALSE(v4only.srflx4);
}

// An override address wins and is used as given. Otherwise the probe needs a destination that
// differs from the TURN server in port or, for hosts of the known provider, in IP.
TEST(NatProbe, SecondDestination) {
  auto turn = sa("192.0.2.1:3478");
  std::vector<std::uint16_t> ports = {3478, 443};
  auto lab = natprobe::choose_dest("127.0.0.1:9999", "turn.example.test", ports, turn, nullptr);
  ASSERT_TRUE(lab);
  EXPECT_EQ(lab->mode, "lab");
  EXPECT_EQ(lab->addr, sa("127.0.0.1:9999"));
  // A host name instead of an address: no destination at all, though another port exists.
  EXPECT_FALSE(natprobe::choose_dest("stun.example.test:3478", "turn.example.test", ports, turn, nullptr));
  // Port 3478 is the TURN server's own, so 443 on the same IP is the first port that differs.
  auto other_port = natprobe::choose_dest(nullptr, "turn.example.test", ports, turn, nullptr);
  ASSERT_TRUE(other_port);
  EXPECT_EQ(other_port->mode, "other_port");
  EXPECT_EQ(other_port->addr, sa("192.0.2.1:443"));
  // A repeated own port, or no ports, offers no second destination.
  EXPECT_FALSE(natprobe::choose_dest(nullptr, "turn.example.test", {3478, 3478}, turn, nullptr));
  EXPECT_FALSE(natprobe::choose_dest(nullptr, "turn.example.test", {}, turn, nullptr));

  std::string provider_host = "turn" + std::string(stun_provider_suffix);
  // The only IPv4 address here is the TURN server's own, so the choice falls back to another port.
  std::vector<SocketAddr> same_ip = {sa("192.0.2.1:3478"), sa("[2001:db8::1]:3478")};
  auto fallback = natprobe::choose_dest(nullptr, provider_host, ports, turn, &same_ip);
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->mode, "other_port");
  // The IPv6 address and the TURN server's own IP come first and must both be passed over to reach
  // 192.0.2.50.
  std::vector<SocketAddr> other = {sa("[2001:db8::1]:3478"), sa("192.0.2.1:3478"), sa("192.0.2.50:3478")};
  auto other_ip = natprobe::choose_dest(nullptr, provider_host, ports, turn, &other);
  ASSERT_TRUE(other_ip);
  EXPECT_EQ(other_ip->mode, "other_ip");
  EXPECT_EQ(other_ip->addr, sa("192.0.2.50:3478"));
}

}  // namespace
