// The data-plane offer exchange with the device agent: `dp_offer` sent up to three times, 2.5 s
// apart, over the relay WebSocket; the agent's `dp_answer` reduced to the addresses the punch and
// the relay path use; refusals (an `error` for the offer, `dp_close`, `agent_offline`) turned into
// errors that carry their reason code for `dp_path`.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "dorv/common/error.hpp"
#include "dorv/protocol/control/messages.hpp"
#include "dorv/runtime/channel.hpp"
#include "dorv/runtime/clock.hpp"
#include "dorv/turn/gather.hpp"
#include "dorv/turn/path.hpp"
#include "dorv/turn/turn_config.hpp"
#include "dorv/session/relay_ws.hpp"

namespace dorv_session {

inline constexpr std::chrono::milliseconds kAnswerWait{2500};
inline constexpr int kOfferAttempts = 3;

// What the session keeps of a `dp_answer`.
struct TurnAnswer {
  std::vector<dorv_turn::SocketAddr> peer_candidates;  // usable UDP candidates, in the answer's order
  std::optional<dorv_turn::SocketAddr> peer_srflx_v4;
  std::optional<dorv_turn::SocketAddr> peer_srflx_v6;
  dorv_turn::SocketAddr relay;  // the agent's relayed address
  bool relay_tls = false;       // that relay candidate runs over TLS
  dorv_protocol::control::NatClass peer_nat = dorv_protocol::control::NatClass::Unknown;
};

// The candidates of an answer, reduced: host names and unknown kinds skipped, exactly one relay
// candidate (any transport), other candidates only over UDP. Errors: "no relay candidate", "more
// than one relay candidate".
dorv::Result<TurnAnswer> reduce_answer(const dorv_protocol::control::ControlMessage::DpAnswer& answer);

// A refusal of the offer: the reason code `dp_path` reports and the text for people.
struct Refusal {
  std::string code;
  std::string text;
};

// What one control message means to the answer wait of offer (`sid`, `gen`): nothing (discard
// it), the reduced answer, a refusal, or an error that ends the exchange.
using SignalStep = std::variant<TurnAnswer, Refusal, dorv::Error>;
std::optional<SignalStep> judge_signal(const dorv_protocol::control::ControlMessage& m, const std::string& sid,
                                       std::uint32_t gen);

// Reads the relay WebSocket for the set-up steps, with deadlines that do not cut a message in two:
// a read that outlives its deadline stays pending and its message goes to the next read.
class RelayInbox {
 public:
  RelayInbox(std::shared_ptr<RelaySocket> socket, dorv::rt::Clock& clock);
  ~RelayInbox();
  RelayInbox(const RelayInbox&) = delete;
  RelayInbox& operator=(const RelayInbox&) = delete;

  struct Elapsed {};
  // The next message, nullopt once the connection has ended, or Elapsed at `deadline`.
  using Next = std::variant<std::optional<WsMessage>, Elapsed>;
  boost::asio::awaitable<Next> recv_until(dorv::rt::Clock::time_point deadline);
  // The next message without a deadline.
  boost::asio::awaitable<std::optional<WsMessage>> recv();
  boost::asio::awaitable<dorv::Result<void>> send_binary(std::vector<std::uint8_t> data);
  dorv::rt::Clock& clock() { return clock_; }
  // True while a read that outlived its deadline is still out.
  bool read_pending() const { return pending_; }

 private:
  std::shared_ptr<RelaySocket> socket_;
  dorv::rt::Clock& clock_;
  std::shared_ptr<dorv::rt::Channel<std::optional<WsMessage>>> arrived_;
  bool pending_ = false;
};

// What the exchange needs of the relay connection (the inbox; tests stand in their own).
class SignalLink {
 public:
  virtual ~SignalLink() = default;
  virtual boost::asio::awaitable<dorv::Result<void>> send(std::vector<std::uint8_t> data) = 0;
  virtual boost::asio::awaitable<RelayInbox::Next> recv_until(dorv::rt::Clock::time_point deadline) = 0;
  virtual dorv::rt::Clock& clock() = 0;
};
class InboxLink final : public SignalLink {
 public:
  explicit InboxLink(RelayInbox& inbox) : inbox_(inbox) {}
  boost::asio::awaitable<dorv::Result<void>> send(std::vector<std::uint8_t> data) override {
    return inbox_.send_binary(std::move(data));
  }
  boost::asio::awaitable<RelayInbox::Next> recv_until(dorv::rt::Clock::time_point deadline) override {
    return inbox_.recv_until(deadline);
  }
  dorv::rt::Clock& clock() override { return inbox_.clock(); }

 private:
  RelayInbox& inbox_;
};

// The session values an offer carries besides the gathering.
struct OfferContext {
  std::string sid;
  dorv_turn::DpSecret secret{};
  std::string service;
  std::string operator_key;  // base64url
  std::optional<dorv_protocol::control::OperatorGrant> grant;
};

dorv_protocol::control::ControlMessage::DpOffer build_dp_offer(const OfferContext& ctx, std::uint32_t gen,
                                                             const dorv_turn::TurnSettings& turn,
                                                             const dorv_turn::GatherResult& gather);

// One answer wait: decisive messages waiting when the deadline passes still count.
using SignalOutcome = std::variant<TurnAnswer, Refusal, dorv::Error, RelayInbox::Elapsed>;
boost::asio::awaitable<SignalOutcome> turn_signaling(SignalLink& link, const std::string& sid, std::uint32_t gen);

// Sends the same offer up to three times and waits 2.5 s after each. Errors: the WebSocket's on a
// failed send, "data-plane offer refused: <text>" caused by the refusal's code, "no dp_answer
// after retries" caused by "no_answer", or the answer wait's.
boost::asio::awaitable<dorv::Result<TurnAnswer>> exchange_dp_offer(SignalLink& link,
                                                                   dorv_protocol::control::ControlMessage::DpOffer offer,
                                                                   bool relay_tls);

}  // namespace dorv_session
