// How this side reaches its TURN relay for one session (UDP, UDP over IPv6, or TLS on port 443),
// with the UDP-blocked verdict kept in `udp-state.json` between runs, then the offer exchange; and
// the move of our relay onto TLS when the agent's relay runs there.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "dorv/common/error.hpp"
#include "dorv/turn/gather.hpp"
#include "dorv/turn/path.hpp"
#include "dorv/turn/turn_config.hpp"
#include "dorv/session/dp_offer.hpp"

namespace dorv_session {

// The road chosen before any gathering.
enum class TurnRoad {
  Udp,         // gather over UDP (falls back to TLS by itself when no server answers)
  TlsCached,   // UDP was found blocked recently: TLS at once, a background re-probe records the verdict
  TlsForced,   // DORV_FORCE_TLS
};

// Reads (and, after a synchronous re-probe, writes) the verdict at `state_path`. `probe` asks the
// TURN host for one STUN answer; it runs only for a blocked verdict younger than 120 s. `now` is
// Unix seconds.
boost::asio::awaitable<TurnRoad> choose_turn_road(std::filesystem::path state_path, std::uint64_t now,
                                                  bool force_tls,
                                                  std::function<boost::asio::awaitable<bool>()> probe);

// One STUN probe of `target`, then the verdict saved. A detached task body.
boost::asio::awaitable<void> reprobe_udp(std::string target, std::filesystem::path state_path);

struct TurnChoice {
  dorv_turn::GatherResult gather;
  TurnAnswer answer;
  dorv_turn::DpSecret secret{};
};

struct ChooseInputs {
  OfferContext offer;  // its secret is drawn here
  dorv_turn::TurnSettings turn;
  std::filesystem::path state_path;  // udp-state.json
};

// The road, the gathering, the first offer and, when the agent's relay is on TLS and ours is not,
// a TLS allocation and the second offer (`gen` 1).
boost::asio::awaitable<dorv::Result<TurnChoice>> choose_turn_transport(ChooseInputs in, SignalLink& link);

// Test builds only: DORV_TEST_TURN_TLS ("host:port") points TURN over TLS at a lab server and
// DORV_TEST_TURN_ROOTS (a PEM file) adds the roots it is checked against.
void apply_turn_test_seams();

}  // namespace dorv_session
