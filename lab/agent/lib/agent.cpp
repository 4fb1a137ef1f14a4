#include "agent.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>

#include "dorv/protocol/control/frame.hpp"
#include "dorv/runtime/runtime.hpp"
#include "dorv/runtime/task.hpp"
#include "dorv/session/relay.hpp"

namespace dorv_lab_agent {

namespace asio = boost::asio;
namespace pc = dorv_protocol::control;
namespace op = dorv_session;

pc::ControlMessage agent_ready_message(const AgentOptions& options) {
  pc::ControlMessage::AgentReady r;
  r.agent_version = options.version;
  r.agent_features = options.features;
  r.device_key = dorv_session::opkey::public_key_b64(options.seed);
  r.platform = options.platform;
  r.vouch = options.vouch;
  return pc::ControlMessage(std::move(r));
}

namespace {

// One paired connection: with services, the device side of the streams; without, everything after
// the answer is read and dropped (relay pings are answered) until the operator goes.
asio::awaitable<void> serve_session(std::shared_ptr<op::RelaySocket> socket, DeviceStreamsOptions streams) {
  if (!streams.services.empty()) {
    co_await serve_device_streams(socket, std::move(streams));
    co_return;
  }
  for (;;) {
    auto m = co_await socket->recv();
    if (!m) break;
    if (m->kind != op::WsMessage::Kind::binary) continue;
    auto f = pc::decode_frame(m->data);
    if (f.ok() && f->kind == pc::FrameKind::Ping) {
      auto pong = pong_frame(*f);
      if (!(co_await socket->send_binary(std::move(pong))).ok()) break;
    }
  }
}

asio::awaitable<void> sleep_ms(int ms) {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await t.async_wait(asio::use_awaitable);
}

std::vector<std::uint8_t> from_hex(std::string_view h) {
  std::vector<std::uint8_t> out;
  auto nib = [](char c) { return c <= '9' ? c - '0' : (c | 32) - 'a' + 10; };
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<std::uint8_t>(nib(h[i]) * 16 + nib(h[i + 1])));
  return out;
}

asio::awaitable<bool> send_answer(op::RelaySocket& socket, const std::vector<std::string>& lines) {
  for (const auto& line : lines) {
    dorv::Result<void> r;
    if (line.starts_with("hex:")) {
      auto bytes = from_hex(std::string_view(line).substr(4));
      r = co_await socket.send_binary(std::move(bytes));
    } else if (line.starts_with("control:")) {
      const auto json = std::string_view(line).substr(8);
      auto bytes = pc::encode_frame(pc::FrameKind::Control, 0, pc::as_bytes(json));
      r = co_await socket.send_binary(std::move(bytes));
    } else if (line.starts_with("text:")) {
      auto text = line.substr(5);
      r = co_await socket.send_text(std::move(text));
    } else if (line == "close") {
      (void)co_await socket.close(1000, std::chrono::milliseconds(500));
      co_return false;
    }
    if (!r.ok()) co_return false;
  }
  co_return true;
}

// Opens one idle connection and waits for the operator that takes it, then answers and leaves the
// session to a task of its own. Runs on the home the session will live on, so the socket is made
// there. True once an operator took the connection (the session is numbered `number`).
asio::awaitable<bool> take_one_connection(AgentOptions options, op::WsTarget target, int number,
                                          std::function<void(std::string_view)> status) {
  op::WsConnectRequest req;
  req.target = std::move(target);
  req.headers.emplace_back("authorization", "Bearer " + options.token);
  auto outcome = co_await op::ws_connect(std::move(req));
  if (auto* f = std::get_if<op::WsConnectFailure>(&outcome)) {
    status("relay unreachable: " + f->error.joined());
    co_await sleep_ms(300);
    co_return false;
  }
  auto socket = std::get<std::shared_ptr<op::RelaySocket>>(std::move(outcome));
  status("waiting");
  // The first control message on an idle connection is the operator's hello.
  auto first = co_await op::decode_relay_message(*socket);
  if (!first) co_return false;
  if (!first->is<pc::ControlMessage::Hello>()) co_return false;
  if (!options.answer.empty()) {
    status("session " + std::to_string(number));
    if (co_await send_answer(*socket, options.answer)) {
      DeviceStreamsOptions none;
      auto t = dorv::rt::spawn("agent session", serve_session(socket, std::move(none)));
      (void)t;
    }
    co_return true;
  }
  auto ready = pc::encode_message(agent_ready_message(options));
  auto sent = co_await socket->send_binary(std::move(ready));
  if (!sent.ok()) co_return false;
  status("session " + std::to_string(number));
  DeviceStreamsOptions streams;
  streams.seed = options.seed;
  streams.services = options.services;
  streams.data_plane = options.data_plane;
  streams.status = status;
  auto t = dorv::rt::spawn("agent session", serve_session(socket, std::move(streams)));
  (void)t;
  co_return true;
}

}  // namespace

asio::awaitable<void> run_agent(AgentOptions options, std::function<void(std::string_view)> status) {
  const std::string url = op::relay_ws_url(options.relay_url, "/agent?device=" + op::encode_query_value(options.device_id));
  auto target = op::parse_ws_url(url);
  if (!target.ok()) {
    status("bad relay URL: " + target.error().joined());
    co_return;
  }
  int session = 0;
  for (;;) {
    // Sessions take turns over the homes: each lives, with its streams, on one thread.
    auto home = dorv::rt::Runtime::current()->next_home();
    auto taking = dorv::rt::spawn_on(home, "agent connection", take_one_connection(options, *target, session + 1, status));
    auto taken = co_await taking.join();
    if (taken.ok() && *taken) ++session;
  }
}

}  // namespace dorv_lab_agent
