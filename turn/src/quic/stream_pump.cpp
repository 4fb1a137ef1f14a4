#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <mutex>
#include <vector>

#include "dorv/common/log.hpp"
#include "dorv/runtime/channel.hpp"
#include "dorv/runtime/event.hpp"
#include "dorv/turn/quic.hpp"

namespace dorv_turn::quic {

namespace asio = boost::asio;

namespace {

// Large enough that one read takes what a loopback or LAN peer has queued: 16 KiB reads cost the
// sending side a fifth of its time in socket calls and the acknowledgements they trigger.
constexpr std::size_t kCopyBuffer = 131072;
// Sent with STOP_SENDING when the local side can take no more.
constexpr std::uint64_t kLocalWriteFailed = 1;

// Left uninitialised: a stream that moves little touches only the pages it uses.
struct CopyBuffer {
  std::unique_ptr<std::uint8_t[]> data;
  std::size_t size = kCopyBuffer;
  std::span<std::uint8_t> span() { return {data.get(), size}; }
};
CopyBuffer copy_buffer(std::size_t size = kCopyBuffer) {
  return CopyBuffer{std::unique_ptr<std::uint8_t[]>(new std::uint8_t[size]), size};
}

struct CopierState {
  dorv::rt::Event done;
  asio::cancellation_signal stop;
};

// Local to QUIC: ends at the local end of input (or a local read error) with a FIN, or at a QUIC
// write error without one.
asio::awaitable<void> copy_out(LocalStream* local, QuicStream* quic, std::shared_ptr<CopierState> st) {
  try {
    auto buf = copy_buffer();
    for (;;) {
      auto n = co_await local->read_some(buf.span());
      if (!n.ok() || *n == 0) {
        (void)co_await quic->shutdown_write();
        break;
      }
      if (!(co_await quic->write_all(std::span<const std::uint8_t>(buf.data.get(), *n))).ok()) break;
    }
  } catch (const boost::system::system_error&) {
    // Cancelled: the other direction has ended the stream.
  }
  st->done.set();
}

// Both directions between an open stream and the local stream, all on the stream's home;
// returns when both have ended.
asio::awaitable<void> copy_both_here(QuicStream& quic, LocalStream& local) {
  auto st = std::make_shared<CopierState>();
  asio::co_spawn(co_await asio::this_coro::executor, copy_out(&local, &quic, st),
                 asio::bind_cancellation_slot(st->stop.slot(), asio::detached));
  auto buf = copy_buffer();
  for (;;) {
    auto n = co_await quic.read_some(buf.span());
    if (!n.ok()) {
      // Reset, or the connection ended: nothing more will come either way, and what came is not
      // the whole of it, so the local side is reset rather than ended as if it were.
      local.abort_on_close();
      local.cancel();
      quic.cancel();
      if (!st->done.is_set()) st->stop.emit(asio::cancellation_type::terminal);
      break;
    }
    if (*n == 0) {
      // The peer finished its side: half-close toward the local client, which may still send.
      (void)co_await local.shutdown_write();
      break;
    }
    if (!(co_await local.write_all(std::span<const std::uint8_t>(buf.data.get(), *n))).ok()) {
      quic.stop_sending(kLocalWriteFailed);
      break;
    }
  }
  co_await st->done.wait();
}

// The same with the local stream on another thread than the connection: the local side's system
// calls run there while the connection's thread seals and opens packets. Each direction hands
// whole buffers over a short queue, so neither thread waits for the other one per buffer.
//
// Buffers go back the way they came once they are spent, so that a busy stream fills the same few
// again instead of allocating each one on one thread and freeing it on the other (which cost the
// connection's thread frees, unmapped pages and the page faults of fresh ones, and the local
// thread a copy). A stream keeps at most four spent buffers of up to 256 KiB toward the peer and
// two of up to 2 MiB from it (a receive buffer grows to the stream window when its reader falls
// behind): 5 MiB at most beside the queues and the connection's buffers, and only on a stream
// that has moved that much.
using Chunk = Bytes;
constexpr std::size_t kQueuedChunks = 8;
// A read of the local side toward the peer: a busy loopback or LAN client has this much queued,
// and each read is also a hand-off to the connection's thread, so half as many reads halve those.
constexpr std::size_t kLocalRead = 2 * kCopyBuffer;
constexpr std::size_t kSpareChunks = 4, kSpareChunkBytes = kLocalRead, kSpareReceiveBytes = 2 << 20;
// Turns of the connection's thread a short buffer from the peer waits for more to join it.
constexpr std::size_t kGatherTurns = 4;

// Spent buffers on their way back to the thread that fills them: at most `count`, each of a
// capacity from kCopyBuffer up to `max_bytes`.
class SpareChunks {
 public:
  SpareChunks(std::size_t count, std::size_t max_bytes) : count_(count), max_bytes_(max_bytes) {}
  void give(Chunk&& c) {
    if (c.capacity() < kCopyBuffer || c.capacity() > max_bytes_) return;
    std::lock_guard lock(mu_);
    if (chunks_.size() < count_) chunks_.push_back(std::move(c));
  }
  // A spent buffer (stale contents), or an empty one.
  Chunk take() {
    std::lock_guard lock(mu_);
    if (chunks_.empty()) return {};
    Chunk c = std::move(chunks_.back());
    chunks_.pop_back();
    return c;
  }
  bool full() {
    std::lock_guard lock(mu_);
    return chunks_.size() >= count_;
  }

 private:
  const std::size_t count_, max_bytes_;
  std::mutex mu_;
  std::vector<Chunk> chunks_;
};

struct Handoff {
  std::shared_ptr<dorv::rt::Channel<Chunk>> up = dorv::rt::Channel<Chunk>::bounded(kQueuedChunks);    // local → QUIC
  std::shared_ptr<dorv::rt::Channel<Chunk>> down = dorv::rt::Channel<Chunk>::bounded(kQueuedChunks);  // QUIC → local
  // Acknowledged by the peer, for the local reader to fill again.
  SpareChunks up_spare{kSpareChunks, kSpareChunkBytes};
  // Written to the local side, for the next read from the stream. A receive buffer grows to the
  // stream window when the reader falls behind, so these may be that large; two keep a busy
  // stream from allocating.
  SpareChunks down_spare{2, kSpareReceiveBytes};
  std::atomic<bool> local_ended{false};  // the local side reached its end of input
  std::atomic<bool> peer_failed{false};  // the QUIC stream was reset or its connection ended
  dorv::rt::Event quic_reader_done, quic_writer_done, local_reader_done;
};

// On the connection's thread: what the peer sends, handed down to the local side.
asio::awaitable<void> quic_reader(std::shared_ptr<QuicStream> quic, std::shared_ptr<Handoff> h) {
  // Room for what arrives while a buffer waits as the stream's receive buffer.
  auto room = [&h] {
    Chunk buf = h->down_spare.take();
    buf.clear();
    buf.reserve(kCopyBuffer);
    return buf;
  };
  std::vector<Chunk> going;
  for (;;) {
    Chunk buf = room();
    auto n = co_await quic->read_chunk(buf);
    if (!n.ok() || *n == 0) {
      if (!n.ok()) h->peer_failed.store(true);
      h->down->close();
      break;
    }
    going.clear();
    going.push_back(std::move(buf));
    // A short buffer waits a few turns of this thread first: what the endpoint takes in meanwhile
    // (on a download the next burst is often at the socket already) goes down with it, and the
    // local side's thread wakes once for both instead of once each. An idle stream loses only
    // those turns; an end or a reset is left for the next read.
    if (going.back().size() < kCopyBuffer) {
      Chunk more = room();
      for (std::size_t turn = 0; turn < kGatherTurns; ++turn) {
        co_await asio::post(quic->home(), asio::use_awaitable);
        auto m = quic->try_read_chunk(more);
        if (!m || *m != 0) break;
      }
      if (!more.empty()) going.push_back(std::move(more));
      else h->down_spare.give(std::move(more));
    }
    bool sent = true;
    for (std::size_t i = h->down->try_send_many(going); sent && i < going.size(); ++i)
      sent = co_await h->down->send(std::move(going[i]));
    if (!sent) {
      // The local side can take no more.
      quic->stop_sending(kLocalWriteFailed);
      break;
    }
  }
  quic.reset();
  h->quic_reader_done.set();
}

// On the connection's thread: what the local side read, written to the stream; its end becomes a
// FIN.
asio::awaitable<void> quic_writer(std::shared_ptr<QuicStream> quic, std::shared_ptr<Handoff> h) {
  for (;;) {
    auto chunk = co_await h->up->recv();
    if (!chunk) {
      if (h->local_ended.load()) (void)co_await quic->shutdown_write();
      break;
    }
    if (!(co_await quic->write_chunk(std::move(*chunk))).ok()) {
      h->up->close();
      break;
    }
    // What the peer has acknowledged meanwhile goes back to be filled again.
    while (!h->up_spare.full()) {
      Chunk spent = quic->take_spare_chunk();
      if (spent.capacity() == 0) break;
      h->up_spare.give(std::move(spent));
    }
  }
  quic.reset();
  h->quic_writer_done.set();
}

// On the local side's thread: local input handed up to the connection's thread.
asio::awaitable<void> local_reader(LocalStream* local, std::shared_ptr<Handoff> h) {
  try {
    // Without a spent buffer at hand, read into one whose pages only what arrives touches and
    // hand that up at its size: an idle stream keeps little memory. With one, read straight into
    // it (a buffer that came back full, as at full speed, is reused as it stands).
    auto buf = copy_buffer(kLocalRead);
    for (;;) {
      Chunk spent = h->up_spare.take();
      if (spent.capacity() != 0) {
        spent.resize(std::min(spent.capacity(), kLocalRead));
        auto n = co_await local->read_some(spent);
        if (!n.ok() || *n == 0) {
          h->local_ended.store(true);
          break;
        }
        spent.resize(*n);
        if (!co_await h->up->send(std::move(spent))) break;
        continue;
      }
      auto n = co_await local->read_some(buf.span());
      if (!n.ok() || *n == 0) {
        h->local_ended.store(true);
        break;
      }
      if (!co_await h->up->send(Chunk(buf.data.get(), buf.data.get() + *n))) break;
    }
  } catch (const boost::system::system_error&) {
    // Cancelled: the other direction has ended the stream.
  }
  h->up->close();
  h->local_reader_done.set();
}

asio::awaitable<void> copy_both_apart(std::shared_ptr<QuicStream> quic, LocalStream& local) {
  auto h = std::make_shared<Handoff>();
  asio::co_spawn(quic->home(), quic_reader(quic, h), asio::detached);
  asio::co_spawn(quic->home(), quic_writer(quic, h), asio::detached);
  asio::cancellation_signal stop;
  asio::co_spawn(co_await asio::this_coro::executor, local_reader(&local, h),
                 asio::bind_cancellation_slot(stop.slot(), asio::detached));
  for (;;) {
    auto chunk = co_await h->down->recv();
    if (!chunk) {
      if (h->peer_failed.load()) {
        // As on one thread: what came is not the whole of it, so the local side is reset.
        local.abort_on_close();
        local.cancel();
        quic->cancel();
        h->up->close();
        if (!h->local_reader_done.is_set()) stop.emit(asio::cancellation_type::terminal);
      } else {
        (void)co_await local.shutdown_write();
      }
      break;
    }
    if (!(co_await local.write_all(*chunk)).ok()) {
      h->down->close();
      quic->stop_sending(kLocalWriteFailed);
      quic->cancel_read();
      break;
    }
    h->down_spare.give(std::move(*chunk));
  }
  co_await h->local_reader_done.wait();
  co_await h->quic_writer_done.wait();
  co_await h->quic_reader_done.wait();
}

asio::awaitable<void> copy_both(std::shared_ptr<QuicStream> quic, LocalStream& local) {
  if (quic->at_home())
    co_await copy_both_here(*quic, local);
  else
    co_await copy_both_apart(std::move(quic), local);
}

}  // namespace

std::vector<std::uint8_t> stream_preamble(std::span<const std::uint8_t, 16> secret, std::string_view service) {
  const std::size_t n = std::min<std::size_t>(service.size(), 255);
  std::vector<std::uint8_t> out;
  out.reserve(n + 18);
  out.insert(out.end(), secret.begin(), secret.end());
  out.push_back(0x01);
  out.push_back(static_cast<std::uint8_t>(n));
  out.insert(out.end(), service.begin(), service.begin() + static_cast<std::ptrdiff_t>(n));
  return out;
}

asio::awaitable<void> stream_pump(std::shared_ptr<QuicConnection> conn,
                                  std::shared_ptr<const std::vector<std::uint8_t>> preamble, LocalStreamPtr local,
                                  OpenStreamGuard guard) {
  auto opened = co_await conn->open_bi();
  if (!opened.ok()) {
    DORV_LOG_DEBUG("dorv_turn", "open_bi failed: {}", opened.error().joined());
    co_return;
  }
  std::shared_ptr<QuicStream> quic = std::move(*opened);
  if (!(co_await quic->write_all(*preamble)).ok()) co_return;
  co_await copy_both(quic, *local);
  // The stream goes before the guard: the count drops only once the pump has let go of it.
  quic.reset();
  local.reset();
  (void)guard;
}

asio::awaitable<void> stream_splice(std::unique_ptr<QuicStream> stream, LocalStreamPtr local) {
  co_await copy_both(std::move(stream), *local);
}

}  // namespace dorv_turn::quic
