// The NAT probe: the mapped address that a second destination sees for the gather socket, left in
// a shared slot, and the NAT class that compares it with the server-reflexive address.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dorv/protocol/control/messages.hpp"
#include "dorv/turn/demux.hpp"
#include "dorv/turn/local_addrs.hpp"

#ifndef DORV_STUN_PROVIDER_SUFFIX
#define DORV_STUN_PROVIDER_SUFFIX ".dorv.invalid"
#endif
#ifndef DORV_STUN_PROVIDER_HOST
#define DORV_STUN_PROVIDER_HOST "stun.dorv.invalid"
#endif

namespace dorv_turn {

using dorv_protocol::control::NatClass;

// TURN hosts under this suffix have the provider's STUN host as an alternative destination.
inline constexpr std::string_view stun_provider_suffix = DORV_STUN_PROVIDER_SUFFIX;
inline constexpr std::string_view stun_provider_host = DORV_STUN_PROVIDER_HOST;

// What the probe found; written at most once.
struct NatResult {
  bool written = false;
  std::optional<SocketAddr> mapped;  // written without a mapping: nothing
};

class NatSlot {
 public:
  NatResult read() const {
    std::lock_guard lk(mu_);
    return value_;
  }
  void write(std::optional<SocketAddr> mapped) {
    std::lock_guard lk(mu_);
    value_ = {true, mapped};
  }

 private:
  mutable std::mutex mu_;
  NatResult value_;
};

// The first rule that applies: no reflexive address "unknown"; its IP a host IP "none"; no mapping
// "cgnat" with a host IP in 100.64/10, else "unknown"; another mapped IP "sym_rand"; a port
// difference of 0 "nat", 1 to 16 "sym_seq", more "sym_rand".
NatClass classify_nat(const std::optional<SocketAddr>& reflexive, const std::vector<IpAddr>& host_ips,
                      const NatResult& probe);

namespace natprobe {

struct Dest {
  SocketAddr addr;
  std::string mode;  // "lab", "other_ip", "other_port"
};

// The second destination. `env` is DORV_NAT_PROBE (null when unset): when set it alone decides.
// `provider` holds the provider's STUN host addresses when it was looked up in time (only for a
// TURN host under the provider's suffix).
std::optional<Dest> choose_dest(const char* env, std::string_view turn_host, const std::vector<std::uint16_t>& ports,
                                const SocketAddr& turn_server, const std::vector<SocketAddr>* provider);

struct ProbeInput {
  std::string turn_host;
  std::vector<std::uint16_t> ports;
  SocketAddr turn_server;
  std::shared_ptr<UdpSocket> socket;
  std::shared_ptr<demux::WaiterSlot> waiters;
  std::shared_ptr<NatSlot> slot;
};

// The probe task: chooses the destination, runs one Binding transaction (500 ms, one resend at a
// third of it) through the demultiplexer's waiter slot and writes the outcome into the slot.
boost::asio::awaitable<void> nat_probe(ProbeInput in);

}  // namespace natprobe
}  // namespace dorv_turn
