// The answers of the virtual network's DNS responder, without I/O: the device label a question
// names, the zone's SOA record, and the reply to a query once the label's address is known.
// Device names directly under the zone get A (and, with IPv6, AAAA) records; every other name
// under the zone is NXDOMAIN with an SOA record of a 5-second negative TTL; names outside the zone
// are NXDOMAIN without one.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dorv/net/dns.hpp"

namespace dorv_net::stack {

inline constexpr std::uint32_t kAddressTtl = 60;
inline constexpr std::uint32_t kSoaTtl = 5;

// The zone of a device domain: the domain followed by a final dot; none when that is no valid name.
std::optional<dns::Name> zone_of(std::string_view domain);

// The lower-cased first label of a name exactly one label below the zone (bytes that are not
// UTF-8 become U+FFFD); none for the zone itself, deeper names and names outside it.
std::optional<std::string> device_label(const dns::Name& name, const dns::Name& zone);

// The SOA record of the zone (owner the zone, TTL 5, ns. and hostmaster. in front of the zone).
dns::Record soa_record(std::string_view domain, const dns::Name& zone);

// The reply to `query` (which holds at least one question): `address` is what the device label of
// its first question resolved to, if anything. None when the reply cannot be encoded.
std::optional<std::vector<std::uint8_t>> build_answer(const dns::Message& query, std::string_view domain,
                                                      const dns::Name& zone, bool ipv6,
                                                      std::optional<std::array<std::uint8_t, 4>> address);

}  // namespace dorv_net::stack
