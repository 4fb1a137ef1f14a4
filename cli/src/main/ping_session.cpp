/*
 * Measures round trips to a device over the relay socket, one ping at a time. A spawned reader
 * turns incoming frames into items on a channel, and the main loop sends a ping, then waits for
 * the next item or a timeout. The device's identity is checked before the first ping goes out.
 * Answered pings add their time to a list that the summary sorts and condenses; unanswered ones
 * show up there only as the difference to the number sent.
 */
#include "main/ping_session.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cstdio>
#include <numeric>
#include <variant>

#include "dorv/protocol/control/frame.hpp"
#include "dorv/runtime/channel.hpp"
#include "dorv/runtime/clock.hpp"
#include "dorv/runtime/task.hpp"
#include "dorv/session/identity.hpp"
#include "dorv/session/relay.hpp"

namespace dorv::main {

namespace asio = boost::asio;
namespace op = dorv_session;
namespace pc = dorv_protocol::control;
namespace rt = dorv::rt;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// Relay pings carry stream id 1 and no payload; a device's pong carries nothing to match, so the
// first pong after a ping is its answer.
constexpr std::uint32_t kPingFrameId = 1;

// What the reader passes on: a pong's payload, or the end of the relay connection (none).
using Pongs = rt::Channel<std::optional<pc::Bytes>>;

// Runs until the connection ends or the channel takes no more. The end is reported once, as an
// empty optional, so ping_session must not discard that item unseen. Messages that are not binary,
// do not decode or are not pongs are skipped.
asio::awaitable<void> read_pongs(std::shared_ptr<op::RelaySocket> socket, std::shared_ptr<Pongs> out) {
  for (;;) {
    auto m = co_await socket->recv();
    if (!m) {
      (void)co_await out->send(std::nullopt);
      co_return;
    }
    if (m->kind != op::WsMessage::Kind::binary) continue;
    auto f = pc::decode_frame(m->data);
    if (f.ok() && f->kind == pc::FrameKind::Pong) {
      if (!co_await out->send(std::optional<pc::Bytes>(std::move(f->payload)))) co_return;
    }
  }
}

}  // namespace

// Takes the times by value because it sorts them. The empty case has to return first: front(), n -
// 1 and the division by n all need at least one value.
std::string ping_summary(std::uint32_t sent, std::vector<double> rtts) {
  if (rtts.empty()) return fmt::format("no replies ({} lost) — is the device online?", sent);
  std::sort(rtts.begin(), rtts.end());
  const std::size_t n = rtts.size();
  // The rank is n * q rounded down and capped at the last index. With 10, 20, 30 and 40 ms, p50
  // takes index 2 (30 ms) and p95 takes index 3 (3.8 rounded down, 40 ms).
  auto at = [&](double q) { return rtts[std::min(n - 1, static_cast<std::size_t>(static_cast<double>(n) * q))]; };
  const double avg = std::accumulate(rtts.begin(), rtts.end(), 0.0) / static_cast<double>(n);
  return fmt::format("--- {} pings, {} lost --- min {:.1f} / p50 {:.1f} / avg {:.1f} / p95 {:.1f} / max {:.1f} ms", sent,
                     sent - n, rtts.front(), at(0.5), avg, at(0.95), rtts.back());
}

asio::awaitable<dorv::Result<void>> ping_session(PreparedSession prepared, std::string device, std::uint32_t count,
                                                 std::chrono::milliseconds pause) {
  using Out = dorv::Result<void>;
  auto socket = prepared.socket;
  auto ready = co_await op::await_agent_ready(socket, stderr);
  if (!ready.ok()) co_return Out(std::move(ready).error());
  // Uses the key and vouch from the ready answer, so it can only follow it; a failure here ends
  // the session before any ping is sent.
  auto pinned = co_await op::pin_device_identity(prepared.context, device, ready->device_key, ready->vouch);
  if (!pinned.ok()) co_return Out(std::move(pinned).error());
  std::printf("data plane: DO relay\n");
  std::fflush(stdout);

  auto pongs = Pongs::bounded(16);
  // The reader shares ownership of socket and channel. Each return below aborts it first, as it
  // would otherwise go on waiting on the socket.
  auto reader = rt::spawn("ping reader", read_pongs(socket, pongs));
  auto& clock = rt::system_clock();
  std::vector<double> rtts;
  for (std::uint32_t seq = 1; seq <= count; ++seq) {
    if (seq > 1) co_await clock.sleep_for(pause);
    // A pong that came after its ping timed out must not count as the answer to this one.
    bool relay_gone = false;
    // Leftovers are inspected, not just dropped: the reader's end marker may be among them.
    while (auto stale = pongs->try_recv())
      if (!*stale) relay_gone = true;
    if (relay_gone) {
      reader.abort();
      co_return Out(dorv::Error("connection closed by relay"));
    }
    const auto sent_at = std::chrono::steady_clock::now();
    auto sent = co_await socket->send_binary(pc::encode_frame(pc::FrameKind::Ping, kPingFrameId, {}));
    if (!sent.ok()) {
      reader.abort();
      co_return Out(dorv::Error("websocket error: " + sent.error().message()));
    }
    bool answered = false;
    // Whichever finishes first cancels the other; index 0 is the channel, index 1 the timer.
    auto r = co_await (pongs->recv() || clock.sleep_for(kPingAnswerWait));
    if (r.index() == 0) {
      auto item = std::get<0>(std::move(r));
      // Either no item came at all or the item is the reader's end marker; both end the session.
      if (!item || !*item) {
        reader.abort();
        co_return Out(dorv::Error("connection closed by relay"));
      }
      answered = true;
    }
    if (answered) {
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent_at).count();
      rtts.push_back(ms);
      std::printf("seq=%u rtt=%.1f ms\n", seq, ms);
    } else {
      std::printf("seq=%u timeout\n", seq);
    }
    std::fflush(stdout);
  }
  reader.abort();
  std::printf("\n%s\n", ping_summary(count, rtts).c_str());
  std::fflush(stdout);
  // Lost pings are not an error: even with no replies the result is success.
  co_return Out();
}

}  // namespace dorv::main
