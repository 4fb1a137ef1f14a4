#include "dorv/turn/turn_tls.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <mutex>

#include "dorv/common/log.hpp"
#include "dorv/runtime/channel.hpp"
#include "dorv/runtime/task.hpp"
#include "dorv/turn/gather.hpp"
#include "dorv/http/roots.hpp"

namespace dorv_turn {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::awaitable;
using asio::ip::tcp;

namespace turn_tls {

std::size_t frame_total(std::span<const std::uint8_t, 4> h) {
  std::size_t length = (std::size_t(h[2]) << 8) | h[3];
  return ((h[0] & 0xC0) == 0x40 ? 4 : 20) + length;
}

std::size_t frame_padding(std::uint8_t first, std::size_t total) {
  if ((first & 0xC0) != 0x40) return 0;  // STUN lengths are multiples of 4 already
  return (4 - total % 4) % 4;
}

namespace {
std::mutex g_roots_mu;
std::vector<std::string> g_extra_roots;

// Received bytes wait here until they make a whole frame: room for the largest frame and one more read.
constexpr std::size_t kRxCapacity = 2 * 65536 + 64;

// A DNS name (labels of letters, digits and hyphens, no hyphen at either end) or an IP literal.
bool valid_server_name(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  if (!ec) return true;
  if (host.empty() || host.size() > 253) return false;
  std::size_t start = 0;
  std::string_view h(host);
  if (h.back() == '.') h.remove_suffix(1);
  while (start <= h.size()) {
    std::size_t dot = h.find('.', start);
    std::string_view label = h.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) return false;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return true;
}
}  // namespace

void set_extra_roots(std::vector<std::string> pem) {
  std::lock_guard lk(g_roots_mu);
  g_extra_roots = std::move(pem);
}

// Frames read off the stream wait here for their receiver: the one reader runs on the stream's
// executor, so a receive that is cancelled (its task aborted) loses nothing and never leaves the
// TLS session half-read.
inline constexpr std::size_t kFrameQueue = 1024;
inline constexpr std::size_t kMaxFrame = 20 + 65535;

struct Stream {
  Stream(const asio::any_io_executor& ex, ssl::context c) : ctx(std::move(c)), tls(ex, ctx) {}
  ssl::context ctx;
  ssl::stream<tcp::socket> tls;
  std::vector<std::uint8_t> rx = std::vector<std::uint8_t>(kRxCapacity);
  std::size_t begin = 0, end = 0;
  std::shared_ptr<dorv::rt::Channel<std::vector<std::uint8_t>>> frames =
      dorv::rt::Channel<std::vector<std::uint8_t>>::bounded(kFrameQueue);
  std::mutex mu;
  std::optional<dorv::Error> read_error;  // why the stream ended, set before `frames` closes
};

namespace {

dorv::Error end_of_stream() { return io_error("unexpected end of stream from the TURN server", kConnClosed); }

// Runs on the stream's executor; the caller holds the reader lock.
awaitable<dorv::Result<std::size_t>> read_frame_body(std::shared_ptr<Stream> s, std::span<std::uint8_t> buf) {
  for (;;) {
    std::size_t avail = s->end - s->begin;
    if (avail >= 4) {
      const std::uint8_t* p = s->rx.data() + s->begin;
      std::size_t total = frame_total(std::span<const std::uint8_t, 4>(p, 4));
      if (total > buf.size()) co_return io_error("TURN message exceeds buffer");  // never with kMaxFrame
      std::size_t pad = frame_padding(p[0], total);
      if (avail >= total + pad) {
        std::memcpy(buf.data(), p, total);
        s->begin += total + pad;
        if (s->begin == s->end) s->begin = s->end = 0;
        co_return total;
      }
    }
    if (s->end == s->rx.size()) {  // make room: move the partial frame to the front
      std::memmove(s->rx.data(), s->rx.data() + s->begin, avail);
      s->begin = 0, s->end = avail;
    }
    auto [ec, n] = co_await s->tls.async_read_some(asio::buffer(s->rx.data() + s->end, s->rx.size() - s->end),
                                                   asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof || ec == ssl::error::stream_truncated) co_return end_of_stream();
    if (ec) co_return io_error(ec, "TURN over TLS receive");
    s->end += n;
  }
}

// Runs on the stream's executor; the caller holds the writer lock.
template <class Buffers>
awaitable<dorv::Result<void>> write_buffers(std::shared_ptr<Stream> s, const Buffers& bufs) {
  auto [ec, n] = co_await asio::async_write(s->tls, bufs, asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  if (ec) co_return io_error(ec, "TURN over TLS send");
  co_return dorv::Ok{};  // each write leaves in TLS records at once: nothing to flush
}

awaitable<dorv::Result<std::size_t>> write_frame_body(std::shared_ptr<Stream> s, std::span<const std::uint8_t> data) {
  // The frame and its padding in one buffer: the TLS stream writes each buffer of a sequence as
  // records of its own, so a padded frame written as two took two records and two system calls.
  std::size_t pad = data.empty() ? 0 : frame_padding(data[0], data.size());
  dorv::Result<void> r = dorv::Ok{};
  if (pad == 0) {
    r = co_await write_buffers(s, asio::buffer(data.data(), data.size()));
  } else {
    std::vector<std::uint8_t> padded(data.size() + pad, 0);
    std::memcpy(padded.data(), data.data(), data.size());
    r = co_await write_buffers(s, asio::buffer(padded.data(), padded.size()));
  }
  if (!r) co_return std::move(r).error();
  co_return data.size();
}

// Whether the next read can be had without waiting for the network: a whole frame in the receive
// buffer, bytes the TLS session has opened and not handed out, a whole TLS record read from the
// socket and not yet opened, or bytes waiting in the socket. A record only partly read with
// nothing more in the socket does not count: its rest may be a round trip away, and the frames
// at hand would wait for it.
bool more_at_hand(Stream& s) {
  const std::size_t avail = s.end - s.begin;
  if (avail >= 4) {
    const std::uint8_t* p = s.rx.data() + s.begin;
    const std::size_t total = frame_total(std::span<const std::uint8_t, 4>(p, 4));
    if (avail >= total + frame_padding(p[0], total)) return true;
  }
  SSL* ssl = s.tls.native_handle();
  if (SSL_pending(ssl) > 0) return true;
  // The ciphertext waiting in the session's read buffer, looked at in place; a record that wraps
  // around its end counts as partial.
  char* waiting = nullptr;
  const int n = BIO_nread0(SSL_get_rbio(ssl), &waiting);
  if (n >= 5 && waiting) {
    const auto* h = reinterpret_cast<const std::uint8_t*>(waiting);
    if (static_cast<std::size_t>(n) >= 5 + ((std::size_t(h[3]) << 8) | h[4])) return true;
  }
  boost::system::error_code ec;
  return s.tls.next_layer().available(ec) > 0 && !ec;
}

// Reads frames until the stream ends or nobody takes them any more. The frames of one read from
// the socket go to the receivers together: handed over one by one, each woke the receiver for one
// datagram, and QUIC above answered nearly every other one with an acknowledgement of its own.
awaitable<void> reader_loop(std::shared_ptr<Stream> s) {
  std::vector<std::uint8_t> scratch(kMaxFrame);
  std::vector<std::vector<std::uint8_t>> burst;
  for (;;) {
    auto r = co_await read_frame_body(s, scratch);
    if (!r) {
      // What came before the end still reaches the receivers.
      for (std::size_t i = s->frames->try_send_many(burst); i < burst.size(); ++i)
        if (!co_await s->frames->send(std::move(burst[i]))) break;
      {
        // The stream is over for good however it ended. A reset here is no passing ICMP report
        // like a datagram socket's, which readers skip: kept as one, it had the TURN client
        // re-read the closed queue without end (a worker thread lost to a spin, the session
        // stalled) once a killed TURN server reset the connection.
        std::lock_guard lk(s->mu);
        s->read_error = io_error(std::move(r).error().joined(), kConnClosed);
      }
      s->frames->close();
      co_return;
    }
    burst.push_back(take_payload(std::span<const std::uint8_t>(scratch.data(), *r)));
    if (burst.size() < kFrameQueue && more_at_hand(*s)) continue;
    // All that fits under one lock; the rest waits for room one at a time.
    for (std::size_t i = s->frames->try_send_many(burst); i < burst.size(); ++i)
      if (!co_await s->frames->send(std::move(burst[i]))) co_return;
    burst.clear();
  }
}

// co_spawn hands back a default-constructible value.
using Outcome = std::optional<dorv::Result<std::size_t>>;
awaitable<Outcome> write_frame(std::shared_ptr<Stream> s, std::span<const std::uint8_t> data) {
  auto r = co_await write_frame_body(std::move(s), data);
  co_return Outcome(std::move(r));
}

// Frames laid back to back with their padding already, written as one run of TLS records.
awaitable<Outcome> write_frames(std::shared_ptr<Stream> s, std::span<const std::uint8_t> data) {
  auto r = co_await write_buffers(std::move(s), asio::buffer(data.data(), data.size()));
  if (!r) co_return Outcome(std::move(r).error());
  co_return Outcome(data.size());
}

SocketAddr to_socket_addr(const tcp::endpoint& ep) { return SocketAddr(ep.address(), ep.port()); }

}  // namespace

namespace {

using ConnResult = dorv::Result<std::shared_ptr<TurnTlsConn>>;

awaitable<ConnResult> open_stream(std::string host, std::uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto [rec, results] =
      co_await resolver.async_resolve(host, std::to_string(port), asio::as_tuple(asio::use_awaitable));
  if (rec) co_return io_error(rec, "resolve " + host);
  std::optional<tcp::endpoint> target;
  for (const auto& e : results)
    if (e.endpoint().address().is_v4()) {
      target = e.endpoint();
      break;
    }
  if (!target) co_return dorv::Error("no A record for " + host);

  ssl::context ctx(ssl::context::tls_client);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx.native_handle());
  if (dorv_http::add_builtin_roots(store) == 0) co_return dorv::Error("the built-in root certificates could not be read");
  {
    std::lock_guard lk(g_roots_mu);
    for (const auto& pem : g_extra_roots)
      if (dorv_http::add_pem_roots(store, pem) == 0) co_return dorv::Error("an extra root certificate could not be read");
  }
  ctx.set_verify_mode(ssl::verify_peer);
  auto stream = std::make_shared<Stream>(ex, std::move(ctx));
  auto& sock = stream->tls.next_layer();
  auto [cec] = co_await sock.async_connect(*target, asio::as_tuple(asio::use_awaitable));
  if (cec) co_return io_error(cec, "connect to TURN server " + target->address().to_string() + ":" + std::to_string(port));
  boost::system::error_code ec;
  sock.set_option(tcp::no_delay(true), ec);  // a failure only costs latency
  auto local = sock.local_endpoint(ec);
  if (ec) co_return io_error(ec, "local address of the TURN over TLS connection");

  if (!valid_server_name(host)) co_return dorv::Error("invalid TURN server name");
  SSL* ssl_handle = stream->tls.native_handle();
  boost::system::error_code ipec;
  asio::ip::make_address(host, ipec);
  if (ipec) {
    SSL_set_tlsext_host_name(ssl_handle, host.c_str());
    SSL_set1_host(ssl_handle, host.c_str());
  } else {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_handle), host.c_str());
  }
  auto [hec] = co_await stream->tls.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  if (hec == asio::error::eof || hec == ssl::error::stream_truncated)
    co_return dorv::Error("TLS handshake with the TURN server: the server closed the connection");
  if (hec) co_return dorv::Error("TLS handshake with the TURN server: " + hec.message());
  co_return std::make_shared<TurnTlsConn>(stream, to_socket_addr(local), to_socket_addr(*target));
}

// The task that owns the stream: it connects, hands the connection over, then reads frames. The
// stream lives on this task's executor, and the runtime can end the task like any other.
awaitable<void> connect_and_read(std::string host, std::uint16_t port, std::shared_ptr<dorv::rt::Channel<ConnResult>> out) {
  auto conn = co_await open_stream(std::move(host), port);
  std::shared_ptr<Stream> stream = conn ? (*conn)->stream() : nullptr;
  (void)out->try_send(conn);
  conn = dorv::Error("handed over");  // only the receiver holds the connection now
  out.reset();
  if (stream) co_await reader_loop(std::move(stream));
}

}  // namespace

awaitable<dorv::Result<std::shared_ptr<TurnTlsConn>>> connect(std::string host, std::uint16_t port) {
  auto out = dorv::rt::Channel<ConnResult>::bounded(1);
  auto task = dorv::rt::spawn("turn tls stream", connect_and_read(std::move(host), port, out));
  auto conn = co_await out->recv();
  if (!conn) co_return dorv::Error("the TURN over TLS connection ended before it was ready");
  co_return std::move(*conn);
}

}  // namespace turn_tls

TurnTlsConn::TurnTlsConn(std::shared_ptr<turn_tls::Stream> stream, SocketAddr local, SocketAddr remote)
    : stream_(std::move(stream)), local_(local), remote_(remote) {}

TurnTlsConn::~TurnTlsConn() {
  // Ends the reader (it holds the stream until then); the socket closes on the stream's executor.
  stream_->frames->close();
  asio::post(stream_->tls.get_executor(), [s = stream_] {
    boost::system::error_code ec;
    s->tls.next_layer().close(ec);
  });
}

awaitable<dorv::Result<void>> TurnTlsConn::connect(SocketAddr) { co_return dorv::Ok{}; }

awaitable<dorv::Result<std::size_t>> TurnTlsConn::recv(std::span<std::uint8_t> buf) {
  auto r = co_await recv_from(buf);
  if (!r) co_return std::move(r).error();
  co_return r->size;
}

awaitable<dorv::Result<void>> TurnTlsConn::await_frame() {
  if (pending_) co_return dorv::Ok{};
  auto frame = co_await stream_->frames->recv();
  if (!frame) {
    std::lock_guard lk(stream_->mu);
    co_return stream_->read_error ? *stream_->read_error : io_error("TURN over TLS connection closed", kConnClosed);
  }
  pending_ = std::move(*frame);
  co_return dorv::Ok{};
}

awaitable<dorv::Result<Received>> TurnTlsConn::recv_from(std::span<std::uint8_t> buf) {
  auto guard = co_await reader_.lock();
  DORV_CO_TRY(co_await await_frame());
  // A frame too big for the buffer stays for the next receive.
  if (pending_->size() > buf.size()) co_return io_error("TURN message exceeds buffer");
  std::size_t n = pending_->size();
  std::memcpy(buf.data(), pending_->data(), n);
  pending_.reset();
  co_return Received{n, remote_};
}

awaitable<dorv::Result<std::size_t>> TurnTlsConn::send(std::span<const std::uint8_t> data) {
  auto r = co_await send_to(data, remote_);
  co_return r;
}

awaitable<dorv::Result<std::size_t>> TurnTlsConn::send_to(std::span<const std::uint8_t> data, SocketAddr) {
  auto guard = co_await writer_.lock();
  // The stream is only ever touched from its own executor, whichever thread the caller runs on. A
  // write is not cancelled half-way: a frame goes out whole or the stream fails.
  auto r = co_await asio::co_spawn(stream_->tls.get_executor(), turn_tls::write_frame(stream_, data),
                                   asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  co_return std::move(*r);
}

awaitable<dorv::Result<void>> TurnTlsConn::recv_batch(std::vector<Datagram>& out, std::size_t max) {
  if (max == 0) co_return dorv::Ok{};
  auto guard = co_await reader_.lock();
  DORV_CO_TRY(co_await await_frame());
  out.push_back(Datagram{std::move(*pending_), remote_});
  pending_.reset();
  burst_.clear();
  stream_->frames->try_recv_many(burst_, max - 1);
  for (auto& f : burst_) out.push_back(Datagram{std::move(f), remote_});
  co_return dorv::Ok{};
}

awaitable<void> TurnTlsConn::send_batch_to(std::span<const std::uint8_t> data, std::span<const std::size_t> sizes,
                                           SocketAddr) {
  // One write for the whole batch: a write per frame cost a system call and a hop to the stream's
  // thread for every 1200-byte datagram.
  std::size_t padding = 0, off = 0;
  for (auto n : sizes) {
    if (n) padding += turn_tls::frame_padding(data[off], n);
    off += n;
  }
  std::vector<std::uint8_t> padded;
  std::span<const std::uint8_t> bytes = data.first(off);
  if (padding) {
    padded.reserve(off + padding);
    off = 0;
    for (auto n : sizes) {
      padded.insert(padded.end(), data.begin() + static_cast<std::ptrdiff_t>(off),
                    data.begin() + static_cast<std::ptrdiff_t>(off + n));
      if (n) padded.resize(padded.size() + turn_tls::frame_padding(data[off], n), 0);
      off += n;
    }
    bytes = padded;
  }
  auto guard = co_await writer_.lock();
  auto r = co_await asio::co_spawn(stream_->tls.get_executor(), turn_tls::write_frames(stream_, bytes),
                                   asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  // A batch that cannot be written is lost, as on a network; the stream has failed, and its reader
  // tells the receivers.
  if (r && !*r) DORV_LOG_DEBUG("turn::tls", "batch send failed: {}", r->error().joined());
}

awaitable<dorv::Result<void>> TurnTlsConn::close() { co_return dorv::Ok{}; }

}  // namespace dorv_turn
