#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "dorv/common/log.hpp"
#include "dorv/runtime/event.hpp"
#include "dorv/turn/quic.hpp"

namespace dorv_turn::quic {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kCopyBuffer = 16384;
// Sent with STOP_SENDING when the local side can take no more.
constexpr std::uint64_t kLocalWriteFailed = 1;

struct CopierState {
  dorv::rt::Event done;
  asio::cancellation_signal stop;
};

// Local to QUIC: ends at the local end of input (or a local read error) with a FIN, or at a QUIC
// write error without one.
asio::awaitable<void> copy_out(LocalStream* local, QuicStream* quic, std::shared_ptr<CopierState> st) {
  try {
    std::vector<std::uint8_t> buf(kCopyBuffer);
    for (;;) {
      auto n = co_await local->read_some(buf);
      if (!n.ok() || *n == 0) {
        (void)co_await quic->shutdown_write();
        break;
      }
      if (!(co_await quic->write_all(std::span<const std::uint8_t>(buf.data(), *n))).ok()) break;
    }
  } catch (const boost::system::system_error&) {
    // Cancelled: the other direction has ended the stream.
  }
  st->done.set();
}

// Both directions between an open stream and the local stream; returns when both have ended.
asio::awaitable<void> copy_both(QuicStream& quic, LocalStream& local) {
  auto st = std::make_shared<CopierState>();
  asio::co_spawn(co_await asio::this_coro::executor, copy_out(&local, &quic, st),
                 asio::bind_cancellation_slot(st->stop.slot(), asio::detached));
  std::vector<std::uint8_t> buf(kCopyBuffer);
  for (;;) {
    auto n = co_await quic.read_some(buf);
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
    if (!(co_await local.write_all(std::span<const std::uint8_t>(buf.data(), *n))).ok()) {
      quic.stop_sending(kLocalWriteFailed);
      break;
    }
  }
  co_await st->done.wait();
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
  auto quic = std::move(*opened);
  if (!(co_await quic->write_all(*preamble)).ok()) co_return;
  co_await copy_both(*quic, *local);
  // The stream goes before the guard: the count drops only once the pump has let go of it.
  quic.reset();
  local.reset();
  (void)guard;
}

asio::awaitable<void> stream_splice(std::unique_ptr<QuicStream> stream, LocalStreamPtr local) {
  co_await copy_both(*stream, *local);
}

}  // namespace dorv_turn::quic
