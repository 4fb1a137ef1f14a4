/*
 * Picks how a session reaches its TURN server, UDP or TLS on port 443, gathers addresses that way
 * and trades offers with the agent. A state file remembers whether UDP was blocked, which lets
 * later sessions skip a UDP attempt; probes and UDP gatherings update it. If the agent's answer
 * shows a TLS relay while ours is UDP, ours is moved to TLS and a second offer, generation 1,
 * replaces the first. Both offers carry the same secret.
 */
#include "dorv/session/dp_transport.hpp"

#include <cstdlib>

#include "dorv/common/log.hpp"
#include "dorv/platform/test_seams.hpp"
#include "dorv/runtime/task.hpp"
#include "dorv/turn/dual.hpp"
#include "dorv/turn/pinning.hpp"
#include "dorv/turn/turn_tls.hpp"
#include "dorv/turn/udp_socket.hpp"
#include "dorv/session/relay.hpp"
#include "dorv/session/udp_state.hpp"
#include "dorv/session/clock.hpp"
#include "dorv/session/files.hpp"

namespace dorv_session {

namespace asio = boost::asio;
namespace rt = dorv::rt;
using dorv_turn::GatherResult;

namespace {

constexpr std::string_view kTurnTarget = "dorv_turn";

// The first IPv6 UDP gathering that succeeds, one driver per server.
asio::awaitable<std::optional<std::pair<dorv_turn::UdpGather, bool>>> gather_v6(const dorv_turn::TurnSettings& turn) {
  auto servers = dorv_turn::turn_udp_servers(turn);
  // One slot per server lets drivers that finish after the first success deliver their outcome
  // with nobody reading. The minimum of 1 covers an empty server list.
  auto queue = dorv_turn::DriverQueue::bounded(std::max<std::size_t>(servers.size(), 1));
  for (const auto& s : servers) {
    auto t = rt::spawn("gather driver v6",
                       dorv_turn::gather_driver(s.server, s.is443, dorv_turn::GatherMode::V6, turn, queue));
    (void)t;
  }
  for (std::size_t i = 0; i < servers.size(); ++i) {
    auto outcome = co_await queue->recv();
    if (!outcome) break;
    if (outcome->gather.ok()) co_return std::make_pair(std::move(*outcome->gather), outcome->is443);
  }
  co_return std::nullopt;
}

// Tries the roads in order: UDP over IPv4, then a relay over IPv6 UDP, then TLS. An error is
// returned only when a step of the TLS road fails.
asio::awaitable<dorv::Result<GatherResult>> gather_udp_road(const dorv_turn::TurnSettings& turn) {
  auto outcome = co_await dorv_turn::gather(dorv_turn::turn_udp_servers(turn), turn);
  if (outcome.udp) {
    auto g = dorv_turn::gather_result_udp(std::move(outcome.udp->first), outcome.udp->second);
    g = dorv_turn::dual::attach_ipv6_side(std::move(g), std::move(outcome.ipv6));
    co_return dorv_turn::finish_gather(std::move(g));
  }
  // The IPv6 attempt is made only if the first gathering found a reflexive IPv6 address, as
  // without one there is no sign that IPv6 works here.
  if (outcome.ipv6 && outcome.ipv6->reflexive) {
    if (auto v6 = co_await gather_v6(turn)) {
      DORV_LOG_INFO(kTurnTarget, "UDP TURN unreachable over IPv4; the relay rides IPv6 (v6-only network)");
      co_return dorv_turn::finish_gather(dorv_turn::gather_result_udp(std::move(v6->first), v6->second));
    }
  }
  DORV_LOG_INFO(kTurnTarget, "UDP TURN unreachable on every port; using TURN over TLS/443 (firewall fallback)");
  auto alloc = co_await dorv_turn::turn_tls_allocate(turn);
  if (!alloc.ok()) co_return std::move(alloc).error();
  auto g = co_await dorv_turn::tls_path_direct_socket(std::move(*alloc));
  if (!g.ok()) co_return std::move(g).error();
  auto joined = dorv_turn::dual::attach_ipv6_side(std::move(*g), std::move(outcome.ipv6));
  co_return dorv_turn::finish_gather(std::move(joined));
}

}  // namespace

// A blocked verdict under 120 s old is probed again before deciding; one between 120 and 600 s old
// is taken as it stands. With a verdict saved at 1000, now = 1100 probes, now = 1300 returns
// TlsCached without probing, and now = 1700 ignores it. A cached block wins over force_tls.
asio::awaitable<TurnRoad> choose_turn_road(std::filesystem::path state_path, std::uint64_t now, bool force_tls,
                                           std::function<asio::awaitable<bool>()> probe) {
  bool blocked = dorv_session::udp_state::blocked_recently(state_path, now);
  if (blocked && dorv_session::udp_state::checked_recently(state_path, now)) {
    const bool answered = co_await probe();
    // Either result is saved, so a failed probe restarts both windows from the present.
    dorv_session::udp_state::save_udp_state(state_path, answered);
    if (answered) {
      DORV_LOG_INFO(kTarget, "UDP to TURN is back (re-probed); keeping the UDP path");
      blocked = false;
    }
  }
  if (blocked) co_return TurnRoad::TlsCached;
  if (force_tls) co_return TurnRoad::TlsForced;
  co_return TurnRoad::Udp;
}

// Takes its arguments by value because it runs as a spawned task, which may outlive the strings
// and paths of its caller.
asio::awaitable<void> reprobe_udp(std::string target, std::filesystem::path state_path) {
  const bool answered = co_await dorv_turn::stun_probe(std::move(target));
  dorv_session::udp_state::save_udp_state(state_path, answered);
}

asio::awaitable<dorv::Result<TurnChoice>> choose_turn_transport(ChooseInputs in, SignalLink& link) {
  TurnChoice out;
  out.secret = dorv_turn::random_secret();
  // The secret must be set before any offer is built, since build_dp_offer copies it from this
  // context.
  in.offer.secret = out.secret;
  const auto& turn = in.turn;
  const std::string host = turn.host;
  std::function<asio::awaitable<bool>()> probe = [host]() { return dorv_turn::stun_probe(host); };
  const bool force_tls = std::getenv("DORV_FORCE_TLS") != nullptr;
  const std::uint64_t now = dorv_session::util::unix_now_secs();
  const auto road = co_await choose_turn_road(in.state_path, now, force_tls, std::move(probe));

  if (road == TurnRoad::TlsCached) {
    // The probe runs in the background and this session goes on over TLS; the result only helps
    // later sessions that read the state file.
    if (dorv_session::udp_state::blocked_recently(in.state_path)) {
      DORV_LOG_INFO(kTarget, "UDP blocked (cached); using TLS/443 directly");
      auto body = reprobe_udp(host, in.state_path);
      auto t = rt::spawn("udp re-probe", std::move(body));
      (void)t;
    }
    auto g = co_await dorv_turn::gather_tls(turn);
    if (!g.ok()) co_return std::move(g).error();
    out.gather = std::move(*g);
  } else {
    dorv_turn::install_crypto_provider();
    if (road == TurnRoad::TlsForced) {
      DORV_LOG_INFO(kTurnTarget, "DORV_FORCE_TLS set; using TURN over TLS/443");
      auto g = co_await dorv_turn::gather_tls(turn);
      if (!g.ok()) co_return std::move(g).error();
      out.gather = std::move(*g);
    } else {
      auto g = co_await gather_udp_road(turn);
      if (!g.ok()) co_return std::move(g).error();
      out.gather = std::move(*g);
      // Only the UDP road records a verdict here. The TLS roads never tried UDP while gathering,
      // so they have nothing to report.
      dorv_session::udp_state::save_udp_state(in.state_path, out.gather.udp != dorv_protocol::control::UdpReach::Blocked);
    }
  }

  const bool ours_tls = out.gather.transport == dorv_turn::RelayTransport::Tls;
  auto offer0 = build_dp_offer(in.offer, 0, turn, out.gather);
  auto first = co_await exchange_dp_offer(link, std::move(offer0), ours_tls);
  if (!first.ok()) co_return std::move(first).error();
  out.answer = std::move(*first);

  // Example: we gathered over UDP and the agent answers with a TLS relay. A TLS allocation is then
  // joined to the earlier gathering and offered as generation 1, and the second answer replaces
  // the first. When ours is already TLS, the first answer stands.
  if (out.answer.relay_tls && !ours_tls) {
    DORV_LOG_INFO(kTarget, "agent's relay is TLS/443; moving ours to match (direct path kept)");
    auto alloc = co_await dorv_turn::turn_tls_allocate(turn);
    if (!alloc.ok()) co_return std::move(alloc).error();
    out.gather = dorv_turn::gather_result_tls(std::move(out.gather), std::move(*alloc));
    auto offer1 = build_dp_offer(in.offer, 1, turn, out.gather);
    auto second = co_await exchange_dp_offer(link, std::move(offer1), true);
    if (!second.ok()) co_return std::move(second).error();
    out.answer = std::move(*second);
  }
  co_return out;
}

void apply_turn_test_seams() {
  if (auto server = dorv::platform::test_seam("DORV_TEST_TURN_TLS")) {
    // Splits at the last colon, so "localhost:8443" gives the host "localhost" and port 8443. A
    // value with no colon or with a port outside 1 to 65535 is ignored.
    const auto colon = server->rfind(':');
    if (colon != std::string::npos) {
      const auto port = std::strtoul(server->c_str() + colon + 1, nullptr, 10);
      if (port > 0 && port <= 65535)
        dorv_turn::set_tls_turn_server({server->substr(0, colon), static_cast<std::uint16_t>(port)});
    }
  }
  if (auto roots = dorv::platform::test_seam("DORV_TEST_TURN_ROOTS")) {
    auto pem = dorv_session::util::read_text_file(*roots, 1 << 20);
    // A roots file that can't be read, or is over 1 MiB, leaves the roots unchanged.
    if (pem.ok()) dorv_turn::turn_tls::set_extra_roots({std::move(*pem)});
  }
}

}  // namespace dorv_session
