#include "dorv/session/streams.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/system/system_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <optional>

#include "dorv/protocol/control/frame.hpp"
#include "dorv/protocol/control/messages.hpp"
#include "dorv/common/log.hpp"
#include "dorv/runtime/buffers.hpp"
#include "dorv/runtime/event.hpp"
#include "dorv/runtime/inbox.hpp"
#include "dorv/runtime/task.hpp"
#include "dorv/session/bounds.hpp"
#include "dorv/session/relay.hpp"
#include "dorv/common/text.hpp"

namespace dorv_session {

namespace asio = boost::asio;
namespace pc = dorv_protocol::control;
namespace ch = dorv_turn::channel;
namespace rt = dorv::rt;

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) dorv::text::append_utf8(out, dorv::text::next_char(bytes, pos));
  return out;
}

asio::awaitable<void> ws_writer_task(std::shared_ptr<RelaySocket> socket, std::shared_ptr<OutQueue> rx,
                                     std::shared_ptr<std::atomic<std::uint64_t>> sent) {
  std::uint16_t code = 1000;
  for (;;) {
    auto m = co_await rx->recv();
    if (!m) break;
    if (m->kind == WsOut::Kind::close) {
      code = m->close_code;
      break;
    }
    if (m->kind == WsOut::Kind::ping) {
      if (!(co_await socket->ping(std::string(m->data.begin(), m->data.end()))).ok()) break;
      continue;
    }
    const bool counted = m->kind == WsOut::Kind::binary;
    WsMessage msg{m->kind == WsOut::Kind::text ? WsMessage::Kind::text : WsMessage::Kind::binary, std::move(m->data)};
    auto ok = co_await socket->send(std::move(msg), rx->size() > 0);
    if (!ok.ok()) break;
    if (counted && sent) sent->fetch_add(1, std::memory_order_relaxed);
  }
  // Later sends fail at once, so the pumps wind down.
  rx->close();
  // The Close frame is sent and flushed, and the end of the stream follows it; the relay's answering
  // Close is not waited for, which would hold the end of every command up by a round trip.
  (void)co_await socket->close_now(code, kCloseWait);
}

namespace {

WsOut binary(std::vector<std::uint8_t> bytes) { return WsOut{WsOut::Kind::binary, std::move(bytes), 1000}; }
WsOut keepalive_message() { return WsOut{WsOut::Kind::text, {'p', 'i', 'n', 'g'}, 1000}; }

struct PumpShared {
  dorv_turn::LocalStream* local = nullptr;
  rt::Event reader_done;
  bool reader_failed = false;  // the reader ended without a clean local end (read error, sealing, queue)
  bool end_sent = false;       // an end frame went to the peer: never a second one
  bool stopping = false;       // set by the pump before it stops the reader
  // Stops the reader wherever it waits: in a local read, or for room in the outgoing queue with a
  // sealed chunk in hand, which must not be queued once the pump ends from the device's side.
  boost::asio::cancellation_signal stop;
};

// A data frame's buffer: frame header, record counter and kind, up to kPumpBuffer bytes of data
// (read there directly), the tag.
constexpr std::size_t kDataStart = pc::kFrameHeader + ch::kRecordDataOffset;
constexpr std::size_t kFrameRoom = kDataStart + kPumpBuffer + ch::kRecordTag;
// The most frames' worth one read of the local side takes.
constexpr std::size_t kReadFrames = 4;

// Seals the `n` bytes read into `buf` at kDataStart as one record of `kind` and frames it, where
// it lies.
dorv::Result<void> seal_frame(std::uint32_t stream, ch::E2eSealer& sealer, std::uint8_t kind,
                              std::vector<std::uint8_t>& buf, std::size_t n) {
  buf.resize(kDataStart + n + ch::kRecordTag);
  DORV_TRY(ch::seal_in_place(sealer, kind, std::span<std::uint8_t>(buf).subspan(pc::kFrameHeader)));
  pc::write_frame_header(pc::FrameKind::Data, stream, std::span<std::uint8_t, pc::kFrameHeader>(buf.data(), pc::kFrameHeader));
  return {};
}

WsOut end_frame(std::uint32_t stream) { return binary(pc::encode_frame(pc::FrameKind::End, stream, {})); }

// Local side → peer. Ends at the local end of input (after the sealed end record and the end
// frame); on a local read error (an abort: the peer gets the end frame alone, so it does not take
// the stream for complete), a sealing failure or a closed outgoing queue it ends the pump as a
// whole too (the inbound queue is closed to wake it).
asio::awaitable<void> pump_reader(std::uint32_t stream, std::shared_ptr<PumpShared> sh, ch::E2eSealer sealer,
                                  OutSender out, std::shared_ptr<StreamInbound> inbound) {
  // A read that fills every buffer it had says more is waiting: the next one is offered one more
  // frame's room, up to kReadFrames; a short read offers what it took, so a quiet stream holds one.
  std::array<std::vector<std::uint8_t>, kReadFrames> bufs;
  std::size_t held = 0, offer = 1;
  try {
    for (;;) {
      for (; held < offer; ++held) bufs[held] = rt::take_buffer(kFrameRoom);
      std::array<std::span<std::uint8_t>, kReadFrames> room;
      for (std::size_t i = 0; i < offer; ++i) room[i] = std::span<std::uint8_t>(bufs[i].data() + kDataStart, kPumpBuffer);
      auto n = co_await sh->local->read_some_scattered(std::span<const std::span<std::uint8_t>>(room.data(), offer));
      if (sh->stopping) break;  // the pump is ending from the device's side
      if (!n.ok()) {
        DORV_LOG_DEBUG(kTarget, "stream {}: local connection failed: {}", stream, n.error().joined());
        sh->reader_failed = true;
        sh->end_sent = true;
        (void)co_await out.send(end_frame(stream));
        inbound->ch->close();
        break;
      }
      if (*n == 0) {
        sh->end_sent = true;
        if (seal_frame(stream, sealer, ch::kKindEnd, bufs[0], 0).ok()) {
          auto end = binary(std::move(bufs[0]));
          (void)co_await out.send(std::move(end));
        }
        (void)co_await out.send(end_frame(stream));
        break;
      }
      const std::size_t got = *n;
      std::size_t used = 0;
      bool failed = false;
      for (std::size_t left = got; left > 0 && !failed; ++used) {
        if (sh->stopping) break;  // ending from the device's side while earlier frames waited
        const std::size_t part = std::min(left, kPumpBuffer);
        left -= part;
        auto sealed = seal_frame(stream, sealer, ch::kKindData, bufs[used], part);
        if (!sealed.ok()) {
          DORV_LOG_WARN(kTarget, "stream {}: sealing failed: {}", stream, sealed.error().joined());
          failed = true;
          break;
        }
        auto frame = binary(std::move(bufs[used]));
        if (!co_await out.send(std::move(frame))) failed = true;
      }
      if (failed) {
        sh->reader_failed = true;
        inbound->ch->close();
        break;
      }
      if (sh->stopping) break;
      offer = got == offer * kPumpBuffer ? std::min(offer + 1, kReadFrames) : used;
      for (std::size_t i = used; i < held; ++i) bufs[i - used] = std::move(bufs[i]);
      held -= used;
      for (std::size_t i = offer; i < held; ++i) rt::give_buffer(std::move(bufs[i]));
      held = std::min(held, offer);
    }
  } catch (const boost::system::system_error&) {
    // Stopped by the pump: nothing more goes out for this stream.
  }
  sh->reader_done.set();
}

}  // namespace

asio::awaitable<void> relay_stream_pump(std::uint32_t stream, LocalStreamPtr local, ch::E2eSealer sealer,
                                        std::shared_ptr<StreamInbound> inbound, OutSender out, DoneSender done,
                                        PumpOptions options) {
  auto sh = std::make_shared<PumpShared>();
  sh->local = local.get();
  // Both directions run on this task's home thread, so the local stream sees one reader and one writer
  // from one thread at a time.
  asio::co_spawn(co_await asio::this_coro::executor, pump_reader(stream, sh, std::move(sealer), out, inbound),
                 asio::bind_cancellation_slot(sh->stop.slot(), asio::detached));
  bool write_failed = false;
  for (;;) {
    auto chunk = co_await inbound->ch->recv();
    if (!chunk) break;
    auto data = std::span<const std::uint8_t>(chunk->buf).subspan(chunk->offset);
    if (!(co_await local->write_all(data)).ok()) {
      write_failed = true;
      break;
    }
    rt::give_buffer(std::move(chunk->buf));
  }
  inbound->ch->close();
  const bool clean = !inbound->aborted.load() && !write_failed && !sh->reader_failed;
  if (clean) {
    (void)co_await local->shutdown_write();
    if (options.read_after_peer_end) co_await sh->reader_done.wait();
  } else {
    // Reset, never a FIN: whoever reads the local side must not take a cut stream for a whole one.
    local->abort_on_close();
    const bool peer_knows = inbound->aborted.load() && !inbound->tell_peer.load() && !write_failed &&
                            !sh->reader_failed;
    if (!sh->end_sent && !peer_knows) {
      sh->end_sent = true;
      // Stop the reader first, so it cannot queue a sealed chunk after the end frame.
      sh->stopping = true;
      local->cancel();
      if (!sh->reader_done.is_set()) sh->stop.emit(asio::cancellation_type::terminal);
      co_await sh->reader_done.wait();
      (void)co_await out.send(end_frame(stream));
    }
  }
  sh->stopping = true;
  local->cancel();
  if (!sh->reader_done.is_set()) sh->stop.emit(asio::cancellation_type::terminal);
  co_await sh->reader_done.wait();
  out.reset();
  (void)co_await done.send(stream);
  local.reset();
}

asio::awaitable<bool> deliver_opened(StreamInbound& inbound, std::vector<std::uint8_t> message,
                                     std::span<const std::uint8_t> data) {
  const auto offset = static_cast<std::size_t>(data.data() - message.data());
  message.resize(offset + data.size());  // drops the tag; never grows
  // A named value: g++ 12 mishandles temporaries passed to coroutines.
  InboundChunk chunk{std::move(message), offset};
  co_return co_await inbound.ch->send(std::move(chunk));
}

namespace {

struct LoopEvent {
  enum class Kind { local, local_end, ws, done, tick, closed };
  Kind kind = Kind::tick;
  LocalStreamPtr stream;
  std::optional<WsMessage> msg;
  std::uint32_t number = 0;
};

// The loop's inbox: a slot per source, taken in turn (the kind after the one served last goes
// first), so a burst of one kind, such as the relay's data, cannot keep the others waiting.
struct LoopSlots {
  rt::Inbox inbox;
  rt::Inbox::Slot<std::optional<LocalStreamPtr>> local = inbox.slot<std::optional<LocalStreamPtr>>(1);  // nullopt: end
  rt::Inbox::Slot<std::optional<WsMessage>> ws = inbox.slot<std::optional<WsMessage>>(1);  // nullopt: end
  rt::Inbox::Slot<std::uint32_t> done = inbox.slot<std::uint32_t>(1);
  rt::Inbox::Flag tick = inbox.flag();
  rt::Inbox::Flag closed = inbox.flag();
  std::size_t turn = 0;

  static constexpr std::size_t kKinds = 5;
  std::optional<LoopEvent> take(std::size_t kind) {
    switch (kind) {
      case 0:
        if (auto s = local.take()) {
          if (!*s) return LoopEvent{LoopEvent::Kind::local_end, nullptr, std::nullopt, 0};
          return LoopEvent{LoopEvent::Kind::local, std::move(**s), std::nullopt, 0};
        }
        break;
      case 1:
        if (auto m = ws.take()) return LoopEvent{LoopEvent::Kind::ws, nullptr, std::move(*m), 0};
        break;
      case 2:
        if (auto n = done.take()) return LoopEvent{LoopEvent::Kind::done, nullptr, std::nullopt, *n};
        break;
      case 3:
        if (tick.take()) return LoopEvent{LoopEvent::Kind::tick, nullptr, std::nullopt, 0};
        break;
      default:
        if (closed.take()) return LoopEvent{LoopEvent::Kind::closed, nullptr, std::nullopt, 0};
        break;
    }
    return std::nullopt;
  }
  asio::awaitable<LoopEvent> next() {
    for (;;) {
      for (std::size_t i = 0; i < kKinds; ++i) {
        const std::size_t kind = (turn + i) % kKinds;
        if (auto e = take(kind)) {
          turn = kind + 1;
          co_return std::move(*e);
        }
      }
      co_await inbox.wait();
    }
  }
};

asio::awaitable<void> feed_local(std::shared_ptr<LocalStreamQueue> q, rt::Inbox::Slot<std::optional<LocalStreamPtr>> slot) {
  for (;;) {
    auto s = co_await q->recv();
    const bool end = !s;
    if (!co_await slot.put(std::move(s)) || end) co_return;
  }
}

// What the silence watch needs to know of the loop's side: whether a read of the socket is
// pending (time spent holding messages back for a slow local reader is not the relay's silence),
// how many binary messages the writer got out, and whether the watch gave up on the relay.
struct Liveness {
  std::atomic<bool> reading{false};
  std::shared_ptr<std::atomic<std::uint64_t>> sent = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::atomic<bool> silent{false};
};

asio::awaitable<void> feed_socket(std::shared_ptr<RelaySocket> socket, rt::Inbox::Slot<std::optional<WsMessage>> slot,
                                  std::shared_ptr<Liveness> live) {
  for (;;) {
    live->reading = true;
    auto m = co_await socket->recv();
    live->reading = false;
    const bool end = !m;
    if (!co_await slot.put(std::move(m)) || end) co_return;
  }
}

// After each keepalive ping the relay has `silence` to show it is alive: any frame from it (the
// Pong included) or a data message it takes. When nothing comes the connection counts as lost:
// the socket is shut down, which ends every wait on it (a writer stuck on a paused peer too).
asio::awaitable<void> watch_silence(rt::Clock* clock, std::shared_ptr<RelaySocket> socket,
                                    std::shared_ptr<Liveness> live, rt::Clock::duration period,
                                    rt::Clock::duration silence) {
  const rt::Clock::duration step = std::min<rt::Clock::duration>(std::chrono::seconds(1), silence / 4);
  auto next = clock->now() + period;
  for (;;) {
    co_await clock->sleep_until(next);
    const auto frames = socket->frames_received();
    const auto sent = live->sent->load();
    rt::Clock::duration quiet{0};
    while (quiet < silence) {
      co_await clock->sleep_for(step);
      if (socket->frames_received() != frames || live->sent->load() != sent) break;
      if (live->reading.load()) quiet += step;
    }
    if (quiet >= silence) {
      live->silent = true;
      socket->shutdown();
      co_return;
    }
    const auto now = clock->now();
    next += period;
    while (next <= now) next += period;
  }
}

asio::awaitable<void> feed_done(std::shared_ptr<rt::Channel<std::uint32_t>> q, rt::Inbox::Slot<std::uint32_t> slot) {
  for (;;) {
    auto n = co_await q->recv();
    if (!n || !co_await slot.put(*n)) co_return;
  }
}

asio::awaitable<void> feed_ticks(rt::Clock* clock, rt::Inbox::Flag tick, rt::Clock::duration period) {
  auto next = clock->now() + period;
  for (;;) {
    co_await clock->sleep_until(next);
    tick.raise();
    // A tick missed while the loop was busy is skipped, not made up.
    const auto now = clock->now();
    next += period;
    while (next <= now) next += period;
  }
}

asio::awaitable<void> feed_closed(std::shared_ptr<dorv_turn::DataPlane> dp, rt::Inbox::Flag closed) {
  co_await dorv_turn::wait_data_plane_closed(dp);
  closed.raise();
}

struct StreamEntry {
  std::shared_ptr<StreamInbound> inbound;
};

}  // namespace

namespace {

std::string seconds_text(rt::Clock::duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return fmt::format("{:.1f} s", static_cast<double>(ms) / 1000.0);
}

std::string device_words(const std::string& device) { return device.empty() ? "<device>" : device; }

// The session's error when the relay connection ends under it.
dorv::Error relay_gone(const RelaySocket& socket, const Liveness& live, rt::Clock::duration silence,
                       const std::string& device) {
  if (live.silent.load())
    return dorv::Error("the relay connection was lost: the relay stopped answering (nothing heard within " +
                       seconds_text(silence) +
                       " of a keepalive ping); check your network and run the command again");
  const auto end = socket.end();
  if (end && end->kind == WsEnd::Kind::closed) {
    std::string code = end->close_code ? " (close code " + std::to_string(*end->close_code) +
                                             (end->detail.empty() ? "" : ": " + end->detail) + ")"
                                       : "";
    return dorv::Error("the relay closed the connection" + code +
                       "; the device agent may have gone offline or the relay restarted — check it with `dorv "
                       "status " +
                       device_words(device) + "` and run the command again");
  }
  std::string detail = end && !end->detail.empty() ? " (" + end->detail + ")" : "";
  return dorv::Error("the relay connection was lost" + detail + "; check your network and run the command again");
}

}  // namespace

asio::awaitable<dorv::Result<void>> relay_stream_loop(std::shared_ptr<RelaySocket> socket, ch::E2eHandshake handshake,
                                                      std::shared_ptr<LocalStreamQueue> local_streams,
                                                      std::string service_name,
                                                      std::shared_ptr<dorv_turn::DataPlane> dp,
                                                      RelayLoopOptions options) {
  rt::Clock* clock = options.clock ? options.clock : &rt::system_clock();
  const rt::Clock::duration period = options.keepalive.value_or(relay_bounds().keepalive);
  const rt::Clock::duration silence = options.silence.value_or(relay_bounds().silence);
  auto outgoing = make_queue<WsOut>(kOutgoingCapacity);
  auto done_queue = make_queue<std::uint32_t>(kDoneCapacity);
  std::map<std::uint32_t, StreamEntry> streams;
  std::map<std::uint32_t, ch::E2eOpener> openers;
  std::uint32_t next_number = 1;
  // Channel ids whose keys this handshake has already given out: a second channel for one id would
  // repeat keys and record counters, so such a number is never used again in this phase.
  auto derived = std::make_unique<std::bitset<kMaxStreamNumber + 1>>();
  auto live = std::make_shared<Liveness>();
  std::optional<dorv::Error> failure;

  auto writer = rt::spawn("relay writer", ws_writer_task(socket, outgoing.rx, live->sent));
  // When the loop itself is cancelled (its session dropped at Ctrl+C, or a device session of the
  // virtual network closed) the teardown below never runs: what it started must still end, not
  // run on until the relay closes the socket (the inbox aborts its sources when dropped). The
  // streams it carried are cut, so they are reset.
  LoopSlots slots;
  auto& inbox = slots.inbox;
  inbox.add_source("relay loop: local streams", feed_local(local_streams, slots.local));
  inbox.add_source("relay loop: socket", feed_socket(socket, slots.ws, live));
  inbox.add_source("relay loop: done", feed_done(done_queue.rx, slots.done));
  inbox.add_source("relay loop: keepalive", feed_ticks(clock, slots.tick, period));
  inbox.add_source("relay loop: closed", feed_closed(dp, slots.closed));
  inbox.add_source("relay loop: silence", watch_silence(clock, socket, live, period, silence));
  struct StopOnExit {
    std::map<std::uint32_t, StreamEntry>& streams;
    rt::Task<void>& writer;
    ~StopOnExit() {
      for (auto& entry : streams) {
        entry.second.inbound->aborted = true;
        entry.second.inbound->ch->close();
      }
      writer.abort();
    }
  } stop_on_exit{streams, writer};

  // A stream ends cleanly only on its peer's sealed end record; every other way resets it.
  enum class End { clean, peer_knows, tell_peer };
  auto drop_stream = [&](std::uint32_t id, End how) {
    auto it = streams.find(id);
    if (it == streams.end()) return;
    if (how != End::clean) it->second.inbound->aborted = true;
    if (how == End::tell_peer) it->second.inbound->tell_peer = true;
    it->second.inbound->ch->close();
    streams.erase(it);
  };
  auto note = [&](std::string text) {
    if (options.faults) options.faults->note(std::move(text));
  };

  // A relay stream with its keys and OPEN sent, before a pump carries it.
  struct Opened {
    std::uint32_t number = 0;
    ch::E2eSealer sealer;
    std::shared_ptr<StreamInbound> inbound;
  };
  // Numbers the stream, derives its keys and queues its OPEN; nothing when no number is free or
  // no keys come (the caller resets the local connection; nothing was sent).
  auto open_stream = [&]() -> asio::awaitable<std::optional<Opened>> {
    const std::uint32_t number = next_stream_id(streams, next_number);
    if (streams.count(number) || derived->test(number)) {
      DORV_LOG_WARN(kTarget,
                    "refusing a local connection: this session has used all {} relay stream numbers; "
                    "reconnect to open more",
                    kMaxStreamNumber);
      co_return std::nullopt;
    }
    auto chan = ch::derive_channel(handshake, static_cast<std::uint16_t>(number & 0xFFFF));
    if (!chan.ok()) {
      DORV_LOG_WARN(kTarget, "stream {}: no E2E keys ({}); not opening in the clear", number, chan.error().joined());
      co_return std::nullopt;
    }
    derived->set(number);
    auto inbound = std::make_shared<StreamInbound>();
    streams[number] = StreamEntry{inbound};
    auto [sealer, opener] = std::move(*chan).split();
    openers.insert_or_assign(number, std::move(opener));
    auto open = binary(pc::encode_frame(pc::FrameKind::Open, number, pc::as_bytes(service_name)));
    (void)co_await outgoing.tx.send(std::move(open));
    co_return Opened{number, std::move(sealer), std::move(inbound)};
  };
  std::optional<Opened> ahead;  // opened before a local connection, not yet taken by one
  auto start_pump = [&](Opened& opened, LocalStreamPtr local) {
    auto pump = rt::spawn("relay stream", relay_stream_pump(opened.number, std::move(local), std::move(opened.sealer),
                                                            std::move(opened.inbound), outgoing.tx, done_queue.tx));
    (void)pump;
  };
  // Ends the stream opened ahead that no local connection took: cleanly (its sealed end record and
  // the end frame, as a local client that sent nothing and closed would), or, when the session
  // failed, with the end frame alone. Nothing is sent when the device has already ended it.
  auto end_ahead = [&](bool clean) -> asio::awaitable<void> {
    if (!ahead) co_return;
    auto early = std::move(*ahead);
    ahead.reset();
    auto it = streams.find(early.number);
    if (it == streams.end() && early.inbound->aborted.load()) co_return;  // refused or cut by the device
    if (it != streams.end()) {
      it->second.inbound->aborted = true;
      it->second.inbound->ch->close();
      streams.erase(it);
    }
    if (clean) {
      auto buf = rt::take_buffer(kFrameRoom);
      if (seal_frame(early.number, early.sealer, ch::kKindEnd, buf, 0).ok()) {
        auto end = binary(std::move(buf));
        (void)co_await outgoing.tx.send(std::move(end));
      }
    }
    (void)co_await outgoing.tx.send(end_frame(early.number));
  };

  // A client that is known to connect soon (OpenSSH started beside the session) finds its stream
  // already open: the device's service starts while the client does, not after it connects.
  if (options.open_ahead && !dp->closing.load()) {
    ahead = co_await open_stream();
    if (ahead) DORV_LOG_DEBUG(kTarget, "stream {} opened ahead of the first local connection", ahead->number);
  }

  for (bool running = true; running;) {
    LoopEvent event = co_await slots.next();
    LoopEvent* ev = &event;
    switch (ev->kind) {
      case LoopEvent::Kind::local: {
        // The first local connection takes the stream opened ahead for it while that still stands;
        // what the device sent meanwhile waits in its inbound queue and is written to it first.
        if (ahead && streams.count(ahead->number)) {
          auto early = std::move(*ahead);
          ahead.reset();
          DORV_LOG_DEBUG(kTarget, "local connection -> stream {} (opened ahead)", early.number);
          start_pump(early, std::move(ev->stream));
          break;
        }
        // One that failed or ended before anyone connected is closed; this connection opens its own.
        co_await end_ahead(true);
        auto opened = co_await open_stream();
        if (!opened) {
          ev->stream->abort_on_close();
          break;  // the local stream is dropped, which resets it
        }
        DORV_LOG_DEBUG(kTarget, "local connection -> stream {}", opened->number);
        start_pump(*opened, std::move(ev->stream));
        break;
      }
      case LoopEvent::Kind::local_end:
        running = false;
        break;
      case LoopEvent::Kind::ws: {
        if (!ev->msg) {
          failure = relay_gone(*socket, *live, silence, options.device);
          running = false;
          break;
        }
        if (ev->msg->kind != WsMessage::Kind::binary) break;  // text (the relay's "pong") is ignored
        auto frame = pc::peek_frame(ev->msg->data);
        if (!frame.ok()) {
          DORV_LOG_WARN(kTarget, "dropping malformed frame: {}", pc::fmt_relay_frame_error(frame.error()));
          break;
        }
        const std::uint32_t id = frame->stream_id;
        switch (frame->kind.tag()) {
          case pc::FrameKind::Tag::Opened:
            DORV_LOG_DEBUG(kTarget, "stream {} opened on the device", id);
            break;
          case pc::FrameKind::Tag::Reject: {
            if (!streams.count(id)) break;  // a stream already gone has said its last word
            const std::string text =
                utf8_lossy(std::string_view(reinterpret_cast<const char*>(frame->payload.data()), frame->payload.size()));
            if (text == "unauthorized_service") {
              DORV_LOG_WARN(kTarget,
                            "stream {}: your role isn't granted this service on this device — ask an admin to add "
                            "it to your access rule (dashboard → Access → Rules)",
                            id);
              note("the device refused the stream: your role isn't granted this service on this device — ask an "
                   "admin to add it to your access rule");
            } else {
              DORV_LOG_WARN(kTarget, "stream {} rejected by the relay/agent: {}", id, text);
              note("the relay or the device agent refused the stream (" + text +
                   "); check the service name with `dorv services " + device_words(options.device) + "`");
            }
            drop_stream(id, End::peer_knows);
            break;
          }
          case pc::FrameKind::Tag::Data: {
            auto op = openers.find(id);
            if (op == openers.end()) {
              // A stream that has already ended (a failed record, say) stays quiet: one warning
              // per stream, not one per frame the relay still sends for it.
              if (id <= kMaxStreamNumber && derived->test(id)) break;
              DORV_LOG_WARN(kTarget, "stream {}: DATA without an E2E channel; dropping", id);
              break;
            }
            auto record = std::span<std::uint8_t>(ev->msg->data).subspan(pc::kFrameHeader);
            auto rec = ch::open_in_place(op->second, record);
            if (!rec.ok()) {
              DORV_LOG_WARN(kTarget, "stream {}: dropping stream, record failed: {}", id, rec.error().joined());
              drop_stream(id, End::tell_peer);
              openers.erase(op);
              // The relay path dropped, altered or replayed data: nothing more it carries in this
              // session can be taken on trust, so the session ends and every stream is reset.
              failure = dorv::Error(fmt::format(
                  "stream {}: data from the device failed its end-to-end check ({}) — the relay dropped, altered "
                  "or replayed it, so the session was ended to keep your data intact; run the command again, and "
                  "report it to your admin if it happens again",
                  id, rec.error().joined()));
              running = false;
              break;
            }
            if (rec->kind == ch::kKindData) {
              auto it = streams.find(id);
              // Waits while the stream's queue is full: the whole loop waits with it.
              if (it != streams.end() && ahead && ahead->number == id) {
                // Nobody reads the stream opened ahead yet: it may hold what its queue holds, but
                // must never make the loop wait, or the connection meant to take it is not served.
                auto message = std::move(ev->msg->data);
                const auto offset = static_cast<std::size_t>(rec->data.data() - message.data());
                message.resize(offset + rec->data.size());
                InboundChunk chunk{std::move(message), offset};
                if (!it->second.inbound->ch->try_send(chunk)) {
                  DORV_LOG_DEBUG(kTarget, "stream {}: the device sent more than is held before a connection; ending it", id);
                  co_await end_ahead(false);
                }
              } else if (it != streams.end()) {
                auto message = std::move(ev->msg->data);
                (void)co_await deliver_opened(*it->second.inbound, std::move(message), rec->data);
              }
            } else {
              drop_stream(id, End::clean);
              openers.erase(op);
            }
            break;
          }
          case pc::FrameKind::Tag::End: {
            // An end that did not follow the sealed end record is an abort of the device's side.
            if (streams.count(id)) {
              DORV_LOG_DEBUG(kTarget, "stream {}: the device ended it without its end record", id);
              note("the device ended the stream before its end (its service closed or failed)");
            }
            drop_stream(id, End::peer_knows);
            break;
          }
          case pc::FrameKind::Tag::Control: {
            auto msg = pc::decode_message(frame->payload);
            if (msg.ok()) DORV_LOG_INFO(kTarget, "relay: {}", pc::debug_string(*msg));
            break;
          }
          default:
            break;  // OPEN, ping, pong and other types are not for this side
        }
        break;
      }
      case LoopEvent::Kind::done: {
        auto it = streams.find(ev->number);
        if (it != streams.end() && it->second.inbound->ch->is_closed()) {
          streams.erase(it);
          openers.erase(ev->number);
        }
        break;
      }
      case LoopEvent::Kind::tick: {
        // Never waits: with the queue full the writer is busy, and what it gets out shows the
        // relay alive just as well as an answer to the ping would.
        auto keepalive = keepalive_message();
        (void)outgoing.tx.try_send(keepalive);
        WsOut ping{WsOut::Kind::ping, {'k', 'e', 'e', 'p', 'a', 'l', 'i', 'v', 'e'}, 1000};
        (void)outgoing.tx.try_send(ping);
        break;
      }
      case LoopEvent::Kind::closed: {
        co_await end_ahead(true);  // before the close message, after which the writer sends nothing
        WsOut bye{WsOut::Kind::close, {}, 1000};
        (void)co_await outgoing.tx.send(std::move(bye));
        running = false;
        break;
      }
    }
  }

  // Teardown: every pump ends, then the writer (after its Close), then `lost`. Streams still open
  // are cut: reset locally, and told to the device while the relay is still there to carry it.
  const bool relay_there = !socket->end().has_value();
  if (relay_there) {
    co_await end_ahead(!failure);
  }
  if (!relay_there) socket->shutdown();  // a writer stuck on a dead peer gives up at once
  for (auto& [id, e] : streams) {
    e.inbound->aborted = true;
    if (relay_there) e.inbound->tell_peer = true;
    e.inbound->ch->close();
  }
  if (failure && !streams.empty()) DORV_LOG_DEBUG(kTarget, "resetting {} open stream(s)", streams.size());
  streams.clear();
  slots.ws.close();
  inbox.abort();
  outgoing.tx.reset();
  done_queue.tx.reset();
  // Pumps still report their end; nobody listens any more.
  done_queue.rx->close();
  (void)co_await writer.join();
  dorv_turn::signal_lost(*dp);
  openers.clear();
  socket.reset();
  if (failure) co_return std::move(*failure);
  co_return dorv::Result<void>();
}

}  // namespace dorv_session
