// The DNS reader and writer on hand-made messages, and the responder's answers as the bytes a
// resolver would decode.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dorv/net/dns.hpp"
#include "dorv/net/dns_answer.hpp"

namespace {

namespace dns = dorv_net::dns;
namespace stack = dorv_net::stack;
using Bytes = std::vector<std::uint8_t>;

// The parse result is dereferenced unchecked, so the text must be a valid name; the tests for bad
// names call dns::parse_name themselves.
dns::Name name(const char* text) { return *dns::parse_name(text); }

// Gives wire bytes rather than a Message, so a query passes through the decoder in answer() before
// the responder sees it. The id is fixed because the header check on the reply compares against
// 0x4242.
Bytes query_bytes(const char* qname, std::uint16_t type, bool rd = true, std::uint16_t klass = dns::kClassIn) {
  dns::Message q;
  q.header.id = 0x4242;
  q.header.rd = rd;
  q.questions.push_back({name(qname), type, klass});
  return *dns::encode(q);
}

TEST(DnsCodec, RoundTripsEveryRecordKind) {
  dns::Message m;
  // Each flag is set and the numbers are nonzero, so a field that encode or decode loses comes
  // back as its default and breaks the final comparison.
  m.header = {.id = 7, .qr = true, .opcode = 2, .aa = true, .tc = true, .rd = true, .ra = true, .ad = true, .cd = true, .rcode = 3};
  m.questions.push_back({name("Pi5.dorv.example"), dns::kTypeA, dns::kClassCh});
  m.answers.push_back({name("a.b"), dns::kTypeA, dns::kClassIn, 60, dns::Ipv4Bytes{198, 18, 1, 1}});
  m.answers.push_back({name("a.b"), dns::kTypeAaaa, dns::kClassIn, 60, dns::Ipv6Bytes{0xfd, 0x64}});
  m.authority.push_back(stack::soa_record("b", name("b")));
  // OPT reuses the class field for a UDP payload size, so 4096 must survive there although it is
  // no real class.
  m.additional.push_back({name("."), dns::kTypeOpt, 4096, 0, dns::RawData{}});
  // TXT data stays raw, including its own length byte: 3, then the three letters.
  m.additional.push_back({name("x"), dns::kTypeTxt, dns::kClassIn, 1, dns::RawData{3, 'a', 'b', 'c'}});
  auto bytes = dns::encode(m);
  ASSERT_TRUE(bytes.ok()) << bytes.error().joined();
  auto back = dns::decode(*bytes);
  ASSERT_TRUE(back.ok()) << back.error().joined();
  EXPECT_EQ(*back, m);
}

// The header takes 12 bytes, so the question name starts at offset 12: "ab" fills 12 to 14, "c"
// starts at 15 and the end byte is at 17. A pointer to 12 therefore reads "ab.c", and one to 15
// lands inside the name and reads just "c".
TEST(DnsCodec, FollowsBackwardCompressionPointers) {
  // Question "ab.c", then an A answer whose owner is a pointer to offset 12, and a SOA whose
  // names are pointers into the question.
  Bytes b = {0, 1, 0x81, 0x80, 0, 1, 0, 1, 0, 1, 0, 0,
             2, 'a', 'b', 1, 'c', 0, 0, 1, 0, 1,
             0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 10, 0, 0, 1,
             0xC0, 15, 0, 6, 0, 1, 0, 0, 0, 5, 0, 27, 2, 'n', 's', 0xC0, 15, 0xC0, 12,
             0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0, 5};
  auto m = dns::decode(b);
  ASSERT_TRUE(m.ok()) << m.error().joined();
  EXPECT_EQ(m->answers.at(0).name, name("ab.c"));
  EXPECT_EQ(std::get<dns::Ipv4Bytes>(m->answers[0].data), (dns::Ipv4Bytes{10, 0, 0, 1}));
  // The record data length of 27 counts the compressed form: 5 bytes for "ns" plus a pointer, 2
  // for the bare pointer, and 20 for the five 32-bit numbers. The names expand to more than that,
  // so the length can't be checked against the decoded text.
  const auto& soa = std::get<dns::Soa>(m->authority.at(0).data);
  EXPECT_EQ(m->authority[0].name, name("c"));
  EXPECT_EQ(soa.mname, name("ns.c"));
  EXPECT_EQ(soa.rname, name("ab.c"));
  EXPECT_EQ(soa.minimum, 5u);
}

TEST(DnsCodec, RefusesMalformedMessages) {
  const Bytes hdr1q = {0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  // Places the tail right behind a 12-byte header, so its first byte is offset 12, which the
  // pointers in the cases rely on. Without a head, the header announces one question and no
  // records.
  auto with = [&](Bytes tail, Bytes head = {}) {
    Bytes b = head.empty() ? hdr1q : head;
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
  };
  // Five labels of 60 bytes stay under the 63-byte label limit, but with their length bytes and
  // the end byte they make 5 * 61 + 1 = 306 bytes, so the limit on the whole name is what refuses
  // them.
  Bytes long_name;
  for (int i = 0; i < 5; ++i) {
    long_name.push_back(60);
    long_name.insert(long_name.end(), 60, 'x');
  }
  long_name.insert(long_name.end(), {0, 0, 1, 0, 1});
  // Each entry breaks one rule. The forward pointer aims at 18, just past its own question (12 + 2
  // + 2 + 2), where a well-formed name waits, so its direction is the reason to refuse it. The
  // length byte 0x41 has top bits 01, neither a plain label (00) nor a pointer (11). The short SOA
  // has two root names and then 2 bytes where 20 are needed.
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"short header", {0, 1, 0, 0}},
      {"pointer to itself", with({0xC0, 12, 0, 1, 0, 1})},
      {"forward pointer", with({0xC0, 18, 0, 1, 0, 1, 1, 'a', 0})},
      {"label type 0x40", with({0x41, 'a', 0, 0, 1, 0, 1})},
      {"label past the end", with({9, 'a', 'b'})},
      {"name without its end", with({1, 'a'})},
      {"question without type", with({1, 'a', 0, 0})},
      {"name over 255 bytes", with(long_name)},
      {"counts beyond the message", with({0, 0, 1, 0, 1}, {0, 1, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0})},
      {"trailing bytes", with({1, 'a', 0, 0, 1, 0, 1, 0xAA})},
      {"record data past the end",
       with({1, 'a', 0, 0, 1, 0, 1, 0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 1, 0, 9, 1}, {0, 1, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0})},
      {"SOA with short tail",
       with({1, 'a', 0, 0, 1, 0, 1, 0xC0, 12, 0, 6, 0, 1, 0, 0, 0, 1, 0, 4, 0, 0, 0, 0}, {0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0})},
  };
  for (const auto& [what, bytes] : cases) EXPECT_FALSE(dns::decode(bytes).ok()) << what;
}

TEST(DnsCodec, ParsesNamesStrictly) {
  // Parsing keeps the letter case, and one final dot adds no empty label.
  EXPECT_EQ(name("Example.TEST.").labels, (std::vector<std::string>{"Example", "TEST"}));
  EXPECT_TRUE(name(".").labels.empty());
  // An empty label is refused wherever it stands, and 64 bytes is one over the label limit.
  for (const std::string& bad : {std::string(), std::string("a..b"), std::string(".a"), std::string("a.."),
                                 std::string(64, 'x')})
    EXPECT_FALSE(dns::parse_name(bad).ok()) << bad;
  EXPECT_TRUE(dns::names_equal(name("PI5.Dorv"), name("pi5.dorv")));
  // Containment compares whole labels without regard to case; a plain text suffix match would
  // wrongly put "xdorv" inside "dorv".
  EXPECT_TRUE(dns::is_within(name("a.b.dorv"), name("DORV")));
  EXPECT_FALSE(dns::is_within(name("xdorv"), name("dorv")));
}

TEST(DnsAnswer, DeviceLabelIsOneLabelBelowTheZone) {
  const dns::Name zone = name("dorv.example.");
  EXPECT_EQ(stack::device_label(name("Pi5.DORV.example"), zone), "pi5");
  EXPECT_EQ(stack::device_label(name("dorv.example"), zone), std::nullopt);
  EXPECT_EQ(stack::device_label(name("a.pi5.dorv.example"), zone), std::nullopt);
  EXPECT_EQ(stack::device_label(name("pi5.other.example"), zone), std::nullopt);
  dns::Name odd = zone;
  // The label goes straight into the list as raw bytes: an upper-case A, a byte that is invalid in
  // UTF-8, and a valid two-byte character. The result has the A in lower case, U+FFFD (EF BF BD)
  // for the invalid byte, and the valid pair unchanged.
  odd.labels.insert(odd.labels.begin(), std::string("A\xff\xc3\xa9", 4));
  EXPECT_EQ(stack::device_label(odd, zone), "a\xEF\xBF\xBD\xC3\xA9");
}

struct Reply {
  dns::Message m;
};

// Takes a query the full way: decode, build the reply for the zone, decode the reply. The query
// must decode and the domain must form a zone. The caller supplies addr, so no device lookup takes
// part and std::nullopt stands for an unknown name.
dns::Message answer(const Bytes& query, bool ipv6, std::optional<dns::Ipv4Bytes> addr, const char* domain = "dorv.example") {
  auto q = dns::decode(query);
  EXPECT_TRUE(q.ok());
  auto zone = stack::zone_of(domain);
  EXPECT_TRUE(zone.has_value());
  auto bytes = stack::build_answer(*q, domain, *zone, ipv6, addr);
  EXPECT_TRUE(bytes.has_value());
  auto m = dns::decode(*bytes);
  EXPECT_TRUE(m.ok());
  return *m;
}

TEST(DnsAnswer, AddressRecordsKeepTheQueryCase) {
  const dns::Ipv4Bytes ip{198, 18, 1, 1};
  // The query asks in class CH: the echoed question keeps that class, while the answer record is
  // still IN.
  auto a = answer(query_bytes("PI5.Dorv.Example", dns::kTypeA, true, dns::kClassCh), false, ip);
  EXPECT_EQ(a.header, (dns::Header{.id = 0x4242, .qr = true, .aa = true, .rd = true}));
  ASSERT_EQ(a.answers.size(), 1u);
  EXPECT_EQ(a.answers[0], (dns::Record{name("PI5.Dorv.Example"), dns::kTypeA, dns::kClassIn, 60, ip}));
  EXPECT_TRUE(a.authority.empty());
  EXPECT_EQ(a.questions.at(0).klass, dns::kClassCh);

  // With rd off in the query, the reply must have it off too, so the flag is copied and not set.
  auto v6 = answer(query_bytes("pi5.dorv.example", dns::kTypeAaaa, false), true, ip);
  EXPECT_FALSE(v6.header.rd);
  ASSERT_EQ(v6.answers.size(), 1u);
  EXPECT_EQ(std::get<dns::Ipv6Bytes>(v6.answers[0].data),
            (dns::Ipv6Bytes{0xfd, 0x64, 0x6f, 0x72, 0x76, 0, 0, 0, 0, 0, 0, 0, 198, 18, 1, 1}));
}

TEST(DnsAnswer, NoDataAndNxDomainCarryTheSoaInsideTheZone) {
  const dns::Ipv4Bytes ip{198, 18, 1, 1};
  const dns::Record soa = stack::soa_record("dorv.example", name("dorv.example"));
  struct Case {
    const char* what;
    const char* qname;
    std::uint16_t type;
    std::optional<dns::Ipv4Bytes> addr;
    std::uint8_t rcode;
    bool with_soa;
  };
  // The address decides the code: a known device asked for a type it can't serve gets NOERROR with
  // no answers, and a missing address gives NXDOMAIN. A name outside the zone gets no SOA, since
  // the zone can't speak for it.
  const Case cases[] = {
      {"AAAA with IPv6 off", "pi5.dorv.example", dns::kTypeAaaa, ip, dns::kRcodeNoError, true},
      {"MX of a device", "pi5.dorv.example", dns::kTypeMx, ip, dns::kRcodeNoError, true},
      {"TXT of a device", "pi5.dorv.example", dns::kTypeTxt, ip, dns::kRcodeNoError, true},
      {"the zone itself", "dorv.example", dns::kTypeA, std::nullopt, dns::kRcodeNxDomain, true},
      {"two labels below", "a.pi5.dorv.example", dns::kTypeA, std::nullopt, dns::kRcodeNxDomain, true},
      {"unknown device", "nope.dorv.example", dns::kTypeA, std::nullopt, dns::kRcodeNxDomain, true},
      {"outside the zone", "pi5.example.org", dns::kTypeA, std::nullopt, dns::kRcodeNxDomain, false},
  };
  for (const auto& c : cases) {
    auto m = answer(query_bytes(c.qname, c.type), false, c.addr);
    EXPECT_EQ(m.header.rcode, c.rcode) << c.what;
    EXPECT_TRUE(m.answers.empty()) << c.what;
    EXPECT_TRUE(m.additional.empty()) << c.what;
    if (c.with_soa) {
      ASSERT_EQ(m.authority.size(), 1u) << c.what;
      EXPECT_EQ(m.authority[0], soa) << c.what;
    } else {
      EXPECT_TRUE(m.authority.empty()) << c.what;
    }
  }
  EXPECT_EQ(std::get<dns::Soa>(soa.data),
            (dns::Soa{name("ns.dorv.example"), name("hostmaster.dorv.example"), 1, 3600, 600, 86400, 5}));
  // The TTL equals the SOA minimum of 5. Resolvers cache a negative answer for the smaller of the
  // two, so a device that appears later is found within seconds.
  EXPECT_EQ(soa.ttl, 5u);
}

TEST(DnsAnswer, FirstQuestionOnlyOpcodeZeroNoOpt) {
  dns::Message q;
  // Opcode 2, ad and cd must not reach the reply; of these header fields, just the id and rd carry
  // over.
  q.header = {.id = 9, .opcode = 2, .rd = true, .ad = true, .cd = true};
  q.questions.push_back({name("pi5.dorv.example"), dns::kTypeA, dns::kClassIn});
  q.questions.push_back({name("other.dorv.example"), dns::kTypeA, dns::kClassIn});
  // The query offers EDNS, yet the reply must come back without an OPT record.
  q.additional.push_back({name("."), dns::kTypeOpt, 1232, 0, dns::RawData{}});
  auto m = answer(*dns::encode(q), false, dns::Ipv4Bytes{198, 18, 1, 2});
  EXPECT_EQ(m.header, (dns::Header{.id = 9, .qr = true, .aa = true, .rd = true}));
  ASSERT_EQ(m.questions.size(), 1u);
  EXPECT_EQ(m.questions[0].name, name("pi5.dorv.example"));
  EXPECT_EQ(m.answers.size(), 1u);
  EXPECT_TRUE(m.additional.empty());
}

TEST(DnsAnswer, BadDomainOrEmptyQueryGivesNothing) {
  EXPECT_EQ(stack::zone_of("a..b"), std::nullopt);
  EXPECT_EQ(stack::zone_of(""), std::nullopt);
  dns::Message empty;
  // A message with no question leaves nothing to answer, so the result is empty and not an error
  // reply.
  EXPECT_EQ(stack::build_answer(empty, "dorv", name("dorv"), false, std::nullopt), std::nullopt);
}

}  // namespace
