// Hole punching on the direct path: both sides send small probes carrying the data plane's secret
// so that their NATs open mappings toward each other, and each side learns which of the peer's
// candidate addresses really answers.
//
// `Punch` is the whole decision without I/O: the driver asks it what to do next, does it, and tells
// it what happened. `hole_punch` drives it over a datagram connection.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "dorv/platform/interfaces.hpp"
#include "dorv/runtime/clock.hpp"
#include "dorv/turn/datagram_conn.hpp"

namespace dorv_turn {

using PunchToken = std::array<std::uint8_t, 16>;

inline constexpr std::size_t kProbeSize = 26;
inline constexpr std::size_t kAckSize = 24;
// "DORV-PUNCH" and "DORV-ACK", each followed by the token.
std::array<std::uint8_t, kProbeSize> punch_probe(const PunchToken& token);
std::array<std::uint8_t, kAckSize> punch_ack(const PunchToken& token);

// This machine's networks: IPv4 (address, netmask) pairs without 127/8 and 169.254/16, and the
// unique-local and global IPv6 addresses.
struct LocalNetworks {
  std::vector<std::pair<boost::asio::ip::address_v4, boost::asio::ip::address_v4>> v4;
  std::vector<boost::asio::ip::address_v6> v6;
};
LocalNetworks local_networks(const std::vector<dorv::platform::InterfaceAddr>& ifaces);
// From the live system; an interface listing that fails gives no networks.
LocalNetworks local_networks();

// 6 on one of this machine's networks, else 1 outside `candidates`, else by the address class
// (5 private IPv4 / unique-local IPv6 ... 1).
std::uint8_t punch_addr_rank(const SocketAddr& addr, std::span<const SocketAddr> candidates, const LocalNetworks& nets);

// The first datagram of the peer's QUIC, caught by a punch that hands over to it (see
// `hand_over_on_traffic`), with the address it came from.
struct PunchHandover {
  SocketAddr from;
  std::vector<std::uint8_t> datagram;
};

class Punch {
 public:
  using Clock = dorv::rt::Clock;
  using time_point = Clock::time_point;
  static constexpr std::chrono::milliseconds kWait{120};
  static constexpr std::chrono::milliseconds kSameNetworkMin{400};

  // What the driver does next.
  struct Action {
    enum class Kind {
      SendProbes,  // the probe to every candidate, in order, each send awaited; then probes_sent
      SendAck,     // the acknowledgement to `to`, awaited; then ack_sent
      Receive,     // one datagram until `until`; then datagram, silence or recv_error
      Pause,       // nothing until `until`; then silence
      Done,        // give `best`
    };
    Kind kind;
    SocketAddr to{};
    time_point until{};
    std::optional<SocketAddr> best;
  };

  Punch(time_point start, std::chrono::milliseconds timeout, std::vector<SocketAddr> candidates,
        const PunchToken& token, LocalNetworks nets);

  // The device's side: a datagram that is neither probe nor acknowledgement, from an address whose
  // probe or acknowledgement was already heard, is the peer's QUIC starting — the peer has stopped
  // punching. The punch then ends at once with that address as `best` and keeps the datagram for
  // QUIC (`handover`), instead of dropping it and leaving the peer to resend its first flight.
  void hand_over_on_traffic() { hand_over_ = true; }

  // The first action: Done at once for an empty candidate list, else the first round.
  Action start();
  Action probes_sent(time_point now);
  Action ack_sent(time_point now);
  Action datagram(time_point now, std::span<const std::uint8_t> data, const SocketAddr& from);
  Action silence(time_point now);
  // A failed receive waits out the rest of its window before the next round, so that a receive
  // error that repeats at once cannot turn the punch into back-to-back rounds of probes.
  Action recv_error(time_point now);

  const std::vector<SocketAddr>& candidates() const { return candidates_; }
  std::span<const std::uint8_t> probe() const { return probe_; }
  std::span<const std::uint8_t> ack() const { return ack_; }
  std::optional<SocketAddr> best() const { return best_; }
  std::uint8_t rank() const { return rank_; }
  time_point started() const { return start_; }
  std::optional<PunchHandover>& handover() { return handover_; }

 private:
  Action receive(time_point now);
  Action round(time_point now);
  Action done();
  void authenticated(const SocketAddr& from);

  time_point start_, deadline_, wait_until_{};
  std::vector<SocketAddr> candidates_;
  std::array<std::uint8_t, kProbeSize> probe_;
  std::array<std::uint8_t, kAckSize> ack_;
  LocalNetworks nets_;
  std::optional<SocketAddr> best_;
  std::uint8_t rank_ = 0;
  bool done_ = false;
  bool hand_over_ = false;
  std::vector<SocketAddr> heard_;
  std::optional<PunchHandover> handover_;
};

// Probes every candidate, answers the peer's probes, and gives the best-ranked address from which
// an authenticated probe or acknowledgement came back, or nothing when `timeout` is up. Never
// fails: send and receive errors are absorbed. Reads `conn` for its whole run.
boost::asio::awaitable<std::optional<SocketAddr>> hole_punch(std::chrono::milliseconds timeout,
                                                             std::shared_ptr<DatagramConn> conn,
                                                             std::vector<SocketAddr> candidates, PunchToken token,
                                                             dorv::rt::Clock& clock = dorv::rt::system_clock());
// The same with the networks given (tests).
boost::asio::awaitable<std::optional<SocketAddr>> hole_punch(std::chrono::milliseconds timeout,
                                                             std::shared_ptr<DatagramConn> conn,
                                                             std::vector<SocketAddr> candidates, PunchToken token,
                                                             LocalNetworks nets, dorv::rt::Clock& clock);

// The device's punch: `hole_punch` with `Punch::hand_over_on_traffic`, reading through a reader
// task of its own so that no datagram is lost when a wait ends on its timer just as one arrives
// (the peer's first QUIC flight comes right at the end of the punch; lost, it costs the peer a
// resend a second later). Gives the address and every datagram read but not used by the punch,
// in order of arrival (the one that ended the punch first), for QUIC to take before the socket.
struct DevicePunch {
  std::optional<SocketAddr> best;
  std::vector<PunchHandover> unread;
};
boost::asio::awaitable<DevicePunch> hole_punch_until_traffic(std::chrono::milliseconds timeout,
                                                             std::shared_ptr<DatagramConn> conn,
                                                             std::vector<SocketAddr> candidates, PunchToken token,
                                                             dorv::rt::Clock& clock = dorv::rt::system_clock());

}  // namespace dorv_turn
