// The device dial: everything an operator session needs that `connect` would prepare on the
// command line, then the session as a task of its own.
#include <cstdio>

#include "dorv/common/log.hpp"
#include "net/net_state.hpp"
#include "dorv/session/identity.hpp"
#include "dorv/session/relay.hpp"
#include "dorv/session/session.hpp"
#include "org/ensure_grant.hpp"
#include "turn_creds/turn_creds.hpp"

namespace dorv_cli::net {

using boost::asio::awaitable;
namespace op = dorv_session;

namespace {

// Runs one session to its end; a failure becomes the device's problem, a clean end clears it.
// Whatever still waits in the queue is dropped, so its flows see their streams fail.
awaitable<void> device_session_task(op::SessionInputs in, std::string device_id, std::shared_ptr<Problems> problems,
                                    Clock* clock) {
  auto queue = in.local_streams;
  auto ended = co_await op::operator_session(std::move(in));
  if (!ended.ok()) {
    const std::string text = ended.error().joined(": ");
    DORV_LOG_WARN(kTarget, "net session refused: {}", text);
    record_session_problem(*problems, device_id, text, clock->now());
  } else {
    std::lock_guard lk(problems->mu);
    problems->entries.erase(device_id);
  }
  problems.reset();
  queue->close();
  while (auto waiting = queue->try_recv()) (*waiting)->abort_on_close();  // never carried: reset
}

// Cached TURN credentials that are still good, else fresh ones (stored); none on any failure.
awaitable<std::optional<dorv_turn::TurnSettings>> turn_credentials(const turn_creds::TurnCredsCache& cache,
                                                                  std::string relay_url, std::string api_token) {
  if (auto cached = turn_creds::cached_for(cache)) co_return cached;
  auto fetched = co_await api::turn_credentials(std::move(relay_url), std::move(api_token));
  if (!fetched.ok()) co_return std::nullopt;
  turn_creds::store(cache, *fetched);
  co_return std::move(fetched).value();
}

class RelayDialer final : public DeviceDialer {
 public:
  RelayDialer(std::string relay_url, std::string api_token, std::filesystem::path config_path,
              std::shared_ptr<Problems> problems, Clock& clock)
      : relay_url_(std::move(relay_url)),
        api_token_(std::move(api_token)),
        config_path_(std::move(config_path)),
        turn_cache_(turn_creds::for_relay(config_path_, relay_url_)),
        problems_(std::move(problems)),
        clock_(clock) {}

  awaitable<std::variant<DialResult, ConnectError>> dial(std::string device_id, std::string service) override {
    auto socket = co_await op::connect_relay(relay_url_, api_token_, device_id);
    if (!socket.ok()) co_return ConnectError::other("relay connect failed: " + socket.error().message());
    // With TURN credentials the session negotiates a data plane first, as `connect` does.
    auto turn = co_await turn_credentials(turn_cache_, relay_url_, api_token_);
    auto context = op::session_context(relay_url_, device_id, api_token_, config_path_);
    if (!context.ok()) co_return ConnectError::other(context.error().message());

    auto queue = op::make_queue<op::LocalStreamPtr>(op::kLocalQueueCapacity);
    auto shared = std::make_shared<dorv_turn::DataPlane>();
    op::SessionInputs in;
    in.socket = std::move(*socket);
    in.service = service;
    in.device_name = device_id;
    in.context = std::move(*context);
    in.ensure_grant = dorv_cli::org::ensure_grant;
    in.local_streams = queue.rx;
    in.data_plane = shared;
    in.err = stderr;
    auto ready = [](std::optional<dorv_turn::TurnSettings> t) -> awaitable<std::optional<dorv_turn::TurnSettings>> {
      co_return t;
    };
    auto turn_body = ready(std::move(turn));
    in.turn.emplace(dorv::rt::spawn("turn credentials", std::move(turn_body)));
    in.forget_turn_creds = [cache = turn_cache_] { turn_creds::forget(cache); };
    auto task = dorv::rt::spawn("net session", device_session_task(std::move(in), device_id, problems_, &clock_));
    co_return DialResult{std::move(queue.tx), std::move(task), std::move(shared)};
  }

 private:
  std::string relay_url_;
  std::string api_token_;
  std::filesystem::path config_path_;
  turn_creds::TurnCredsCache turn_cache_;
  std::shared_ptr<Problems> problems_;
  Clock& clock_;
};

}  // namespace

std::shared_ptr<DeviceDialer> relay_dialer(std::string relay_url, std::string api_token,
                                           std::filesystem::path config_path, std::shared_ptr<Problems> problems,
                                           Clock& clock) {
  return std::make_shared<RelayDialer>(std::move(relay_url), std::move(api_token), std::move(config_path),
                                       std::move(problems), clock);
}

}  // namespace dorv_cli::net
