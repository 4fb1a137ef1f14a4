// libFuzzer target for the DNS reader: any input either fails to decode or decodes to a message
// that the writer reproduces exactly, and the responder's answer to it decodes again.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "dorv/net/dns.hpp"
#include "dorv/net/dns_answer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace dns = dorv_net::dns;
  auto m = dns::decode(std::span<const std::uint8_t>(data, size));
  if (!m.ok()) return 0;
  if (auto bytes = dns::encode(*m); bytes.ok()) {
    auto again = dns::decode(*bytes);
    if (!again.ok() || !(*again == *m)) std::abort();
  }
  if (!m->questions.empty()) {
    static const dns::Name zone = *dorv_net::stack::zone_of("dorv.example");
    auto reply = dorv_net::stack::build_answer(*m, "dorv.example", zone, true, dns::Ipv4Bytes{198, 18, 1, 1});
    if (reply && !dns::decode(*reply).ok()) std::abort();
  }
  return 0;
}
