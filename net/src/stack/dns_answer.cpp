/*
 * Answers DNS queries for one zone whose direct children are device names. zone_of parses the
 * domain into the zone, device_label pulls the single label in front of the zone out of a queried
 * name, and the caller passes the address it found for it, or none, to build_answer. That turns
 * the query into encoded reply bytes, with an SOA record where a zone name has no matching address
 * record.
 */
#include "dorv/net/dns_answer.hpp"

namespace dorv_net::stack {
namespace {

// Valid UTF-8 sequences are kept, every other byte becomes U+FFFD; ASCII letters are lower-cased.
std::string lossy_lower(std::string_view in) {
  std::string out;
  std::size_t i = 0;
  auto cont = [&](std::size_t k) { return k < in.size() && (static_cast<unsigned char>(in[k]) & 0xC0) == 0x80; };
  while (i < in.size()) {
    const auto c = static_cast<unsigned char>(in[i]);
    std::size_t len = 0;
    if (c < 0x80) {
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
      ++i;
      continue;
    }
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c >= 0xE0 && c <= 0xEF) len = 3;
    else if (c >= 0xF0 && c <= 0xF4) len = 4;
    bool ok = len != 0;
    for (std::size_t k = 1; ok && k < len; ++k) ok = cont(i + k);
    if (ok && len >= 3) {
      const auto c1 = static_cast<unsigned char>(in[i + 1]);
      if (c == 0xE0 && c1 < 0xA0) ok = false;  // overlong
      if (c == 0xED && c1 > 0x9F) ok = false;  // surrogate
      if (c == 0xF0 && c1 < 0x90) ok = false;  // overlong
      if (c == 0xF4 && c1 > 0x8F) ok = false;  // past U+10FFFF
    }
    if (ok) {
      out.append(in.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // One byte is skipped, not the length the lead byte promised, so what follows is read
      // afresh: E2 41 gives U+FFFD and then "a".
      ++i;
    }
  }
  return out;
}

dns::Name with_label(std::string label, const dns::Name& zone) {
  dns::Name n;
  n.labels.push_back(std::move(label));
  n.labels.insert(n.labels.end(), zone.labels.begin(), zone.labels.end());
  return n;
}

}  // namespace

std::optional<dns::Name> zone_of(std::string_view domain) {
  if (domain.empty()) return std::nullopt;  // the root is no device zone
  // parse_name strips exactly one final dot, so a domain that already ends in one keeps an empty
  // last label and gives nullopt.
  auto n = dns::parse_name(std::string(domain) + ".");
  if (!n.ok()) return std::nullopt;
  return std::move(*n);
}

std::optional<std::string> device_label(const dns::Name& name, const dns::Name& zone) {
  // Exactly one extra label is wanted: the zone itself and deeper names give nullopt.
  if (name.labels.size() != zone.labels.size() + 1 || !dns::is_within(name, zone)) return std::nullopt;
  return lossy_lower(name.labels.front());
}

dns::Record soa_record(std::string_view /*domain*/, const dns::Name& zone) {
  dns::Soa soa;
  soa.mname = with_label("ns", zone);
  soa.rname = with_label("hostmaster", zone);
  soa.serial = 1;
  soa.refresh = 3600;
  soa.retry = 600;
  soa.expire = 86400;
  // Resolvers keep a negative answer for at most this many seconds, so a device that appears later
  // is soon found.
  soa.minimum = 5;
  return dns::Record{zone, dns::kTypeSoa, dns::kClassIn, kSoaTtl, std::move(soa)};
}

std::optional<std::vector<std::uint8_t>> build_answer(const dns::Message& query, std::string_view domain,
                                                      const dns::Name& zone, bool ipv6,
                                                      std::optional<std::array<std::uint8_t, 4>> address) {
  if (query.questions.empty()) return std::nullopt;
  const dns::Question& q = query.questions.front();
  dns::Message reply;
  reply.header.id = query.header.id;
  reply.header.qr = true;
  reply.header.aa = true;
  reply.header.rd = query.header.rd;
  reply.header.rcode = dns::kRcodeNoError;
  reply.questions.push_back(q);
  if (address) {
    if (q.type == dns::kTypeA) {
      reply.answers.push_back(dns::Record{q.name, dns::kTypeA, dns::kClassIn, kAddressTtl, *address});
    } else if (q.type == dns::kTypeAaaa && ipv6) {
      dns::Ipv6Bytes v6{0xfd, 0x64, 0x6f, 0x72, 0x76, 0x00, 0, 0, 0, 0, 0, 0};
      for (int i = 0; i < 4; ++i) v6[12 + i] = (*address)[i];
      reply.answers.push_back(dns::Record{q.name, dns::kTypeAaaa, dns::kClassIn, kAddressTtl, v6});
    } else {
      // The name exists but not with this type, so the code stays NoError and the SOA marks the
      // empty answer.
      reply.authority.push_back(soa_record(domain, zone));
    }
  } else {
    reply.header.rcode = dns::kRcodeNxDomain;
    if (dns::is_within(q.name, zone)) reply.authority.push_back(soa_record(domain, zone));
  }
  auto bytes = dns::encode(reply);
  if (!bytes.ok()) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace dorv_net::stack
