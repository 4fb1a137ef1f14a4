// The live half of `org lock status`, for relays without the lock query: one relay control
// connection per device, the signed question sent as a control frame, and at most 10 s for the
// device's signed answer.
#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <memory>

#include "dorv/protocol/control/frame.hpp"
#include "dorv/protocol/control/messages.hpp"
#include "dorv/session/relay.hpp"
#include "org/sweep.hpp"

namespace dorv_cli::org {

namespace control = dorv_protocol::control;

namespace {

// Counts from the moment the question has been sent; connecting and waiting for the agent to be
// ready come before it.
constexpr std::chrono::seconds kAnswerWait{10};

// Once the socket exists, each way out shuts it down first. `trust`, `config_path`, `cfg` and
// `device_id` are references, so the caller must keep them alive until this coroutine ends.
boost::asio::awaitable<dorv::Result<std::optional<std::string>>> ask_device(const OrgTrust& trust,
                                                                            const std::filesystem::path& config_path,
                                                                            const Config& cfg,
                                                                            const std::string& device_id) {
  DORV_CO_TRY_AS(std::shared_ptr<dorv_session::RelaySocket> socket,
                 co_await dorv_session::connect_relay(cfg.relay_url, cfg.api_token, device_id));
  auto ready = co_await dorv_session::relay_close_message(*socket);
  if (!ready.ok()) {
    socket->shutdown();
    co_return std::move(ready).error();
  }
  if (!ready->has_value()) {
    socket->shutdown();
    // `live_lock_answer` recognises this case by the words "agent is offline", so changing the
    // text changes the verdict.
    co_return dorv::Error("the device agent is offline");
  }
  const dorv_session::AgentReady agent = std::move(**ready);
  // The key has to pass before it is used: the report at the end is checked against this same key,
  // and an unvouched, unpinned one would prove nothing about the device.
  auto known = check_reported_device_key(trust, config_path, cfg.relay_url, device_id, agent.device_key, agent.vouch);
  if (!known.ok()) {
    socket->shutdown();
    co_return std::move(known).error();
  }

  const std::string nonce = random_nonce();
  control::ControlMessage query = control::ControlMessage::OrgLockQuery{nonce, std::nullopt};
  auto sent = co_await socket->send_binary(control::encode_message(query));
  if (!sent.ok()) {
    socket->shutdown();
    co_return std::move(sent).error();
  }

  // The deadline closes the transport, which ends the wait below.
  auto timed_out = std::make_shared<std::atomic<bool>>(false);
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, kAnswerWait);
  // The handler owns the socket and the flag jointly with the coroutine, so it may still run after
  // the coroutine has ended. The flag is set before the shutdown so that the woken reader can tell
  // a timeout from a closed connection.
  timer.async_wait([socket, timed_out](const boost::system::error_code& ec) {
    if (ec) return;
    timed_out->store(true);
    socket->shutdown();
  });
  std::optional<control::ControlMessage::OrgLockReport> report;
  // Messages of other types are dropped and do not extend the deadline.
  while (!report) {
    auto msg = co_await dorv_session::decode_relay_message(*socket);
    if (!msg) break;
    if (auto* r = msg->get<control::ControlMessage::OrgLockReport>()) report = *r;
  }
  timer.cancel();
  socket->shutdown();
  if (!report) {
    if (timed_out->load()) co_return dorv::Error("the device did not answer in time");
    co_return dorv::Error("the relay closed the connection");
  }
  co_return verify_lock_report(agent.device_key, nonce, report->nonce, report->org_key, report->sig);
}

}  // namespace

boost::asio::awaitable<LockAnswer> live_lock_answer(const OrgTrust& trust, std::filesystem::path config_path,
                                                    Config cfg, api::DeviceSummary device) {
  // `ask_device` holds a reference to `device.id`, so `device` may be moved only after this await.
  auto got = co_await ask_device(trust, config_path, cfg, device.id);
  LockAnswer a;
  a.device = std::move(device);
  if (got.ok()) {
    a.kind = LockAnswer::Kind::Report;
    // An empty key under Report means the device answered without naming an org key.
    a.org_key = std::move(got).value();
  } else if (got.error().message().find("agent is offline") != std::string::npos) {
    a.kind = LockAnswer::Kind::Offline;
  } else {
    a.kind = LockAnswer::Kind::Unknown;
    a.detail = got.error().message();
  }
  co_return a;
}

}  // namespace dorv_cli::org
