// Beast's WebSocket client over TLS or plain TCP. This is the one translation unit of the relay
// control connection that instantiates Beast's templates; keep it small.
#include "dorv/session/relay_ws.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sodium.h>
#include <openssl/x509v3.h>

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <map>
#include <mutex>

#include "dorv/http/roots.hpp"
#include "dorv/runtime/buffers.hpp"
#include "dorv/runtime/channel.hpp"
#include "dorv/runtime/runtime.hpp"
#include "dorv/runtime/sync.hpp"

namespace dorv_session {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::any_io_executor>;
// Where a socket's operations run: a runtime home (one thread), or a strand outside a runtime.
using Home = asio::any_io_executor;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

std::mutex g_roots_mu;
std::vector<std::string> g_extra_roots;
std::uint64_t g_roots_generation = 0;  // under g_roots_mu; counts set_extra_roots calls
std::atomic<std::size_t> g_last_race{0};
std::string g_last_race_winner;  // under g_roots_mu
std::map<std::string, std::vector<std::string>> g_address_override;  // under g_roots_mu

std::optional<std::vector<std::string>> address_override(const std::string& host) {
  std::lock_guard lk(g_roots_mu);
  auto it = g_address_override.find(host);
  if (it == g_address_override.end()) return std::nullopt;
  return it->second;
}

void set_race_winner(std::string text) {
  std::lock_guard lk(g_roots_mu);
  g_last_race_winner = std::move(text);
}

using PlainWs = ws::stream<beast::tcp_stream>;
using TlsWs = ws::stream<beast::ssl_stream<beast::tcp_stream>>;

std::string ec_text(const boost::system::error_code& ec) { return ec.message(); }

// One TLS context for the process: only the built-in roots (and a test's own) are trusted.
std::shared_ptr<ssl::context> tls_context() {
  static std::mutex mu;
  static std::shared_ptr<ssl::context> ctx;
  static std::uint64_t roots_seen = 0;
  std::lock_guard lk(mu);
  std::vector<std::string> extra;
  std::uint64_t roots_now = 0;
  {
    std::lock_guard rk(g_roots_mu);
    extra = g_extra_roots;
    roots_now = g_roots_generation;
  }
  if (ctx && roots_now == roots_seen) return ctx;
  auto c = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX* native = c->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  X509_STORE* store = SSL_CTX_get_cert_store(native);
  dorv_http::add_builtin_roots(store);
  for (const auto& pem : extra) dorv_http::add_pem_roots(store, pem);
  SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
  ctx = c;
  roots_seen = roots_now;
  return ctx;
}

// True when the calling coroutine runs where `home` runs its handlers, so the socket may be used
// directly. A home of the runtime is one thread; outside a runtime the socket has a strand.
bool on_home(const Home& home) {
  if (const auto* ex = home.target<asio::io_context::executor_type>()) return ex->running_in_this_thread();
  if (const auto* strand = home.target<Strand>()) return strand->running_in_this_thread();
  return false;
}

// Runs `op` on `home` and completes the awaiting coroutine on its own executor, passing on a
// cancellation of the awaiting coroutine; a caller already on the home runs `op` itself, which is
// how a session's own tasks use their socket. Asio's own co_spawn(home, op, use_awaitable) is not
// used for the hop: its cancellation handler hands the other executor a plain pointer to a signal
// that the awaiting side destroys as soon as the operation completes, so a cancellation racing
// with the completion (a task aborted while its read ends) emits on freed memory. Here the signal
// lives in shared state that every party holds until it is done with it.
struct HopCancel {
  asio::cancellation_signal signal;
};

template <class T>
asio::awaitable<T> run_on_home(Home home, asio::awaitable<T> op) {
  if (on_home(home)) co_return co_await std::move(op);
  auto state = std::make_shared<HopCancel>();
  auto init = [](auto handler, Home home, std::shared_ptr<HopCancel> state, asio::awaitable<T> op) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      // Called where the awaiting coroutine runs; the signal may only be emitted on the home.
      slot.assign([home, state](asio::cancellation_type type) {
        asio::dispatch(home, [state, type]() { state->signal.emit(type); });
      });
    }
    auto caller = asio::get_associated_executor(handler);
    auto done = [h = std::move(handler), caller, state](std::exception_ptr e, T value) mutable {
      // The awaiting side clears its slot (dropping the handler above) when it resumes, on its
      // own executor, which is where slots may be touched.
      asio::post(caller, [h = std::move(h), e, value = std::move(value)]() mutable { std::move(h)(e, std::move(value)); });
    };
    auto inner_slot = state->signal.slot();
    asio::co_spawn(home, std::move(op), asio::bind_cancellation_slot(inner_slot, std::move(done)));
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, T)>(
      init, asio::use_awaitable, home, state, std::move(op));
}

// "the relay did not answer within 15 s" (or "2.5 s").
std::string no_answer_text(double secs) {
  char buf[64];
  if (secs == static_cast<double>(static_cast<long>(secs)))
    std::snprintf(buf, sizeof buf, "the relay did not answer within %ld s", static_cast<long>(secs));
  else
    std::snprintf(buf, sizeof buf, "the relay did not answer within %.1f s", secs);
  return buf;
}

bool host_is_ip(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

struct RelaySocket::Impl {
  Home home;
  std::shared_ptr<ssl::context> tls;  // kept alive for the TLS stream
  std::unique_ptr<PlainWs> plain;
  std::unique_ptr<TlsWs> secure;
  dorv::rt::Mutex write_mu;
  std::atomic<bool> ended{false};
  std::atomic<std::uint64_t> frames{0};
  mutable std::mutex end_mu;
  std::optional<WsEnd> end_reason;  // under end_mu; the first reason recorded stays

  void record_end(WsEnd e) {
    std::lock_guard lk(end_mu);
    if (!end_reason) end_reason = std::move(e);
  }
  // Counts control frames too, so a Pong proves the peer alive while no message arrives.
  template <class Ws>
  void watch_frames(Ws& s) {
    s.control_callback([this](ws::frame_type, beast::string_view) { frames.fetch_add(1, std::memory_order_relaxed); });
  }

  explicit Impl(Home h) : home(std::move(h)) {}

  template <class F>
  auto with_ws(F&& f) {
    if (secure) return f(*secure);
    return f(*plain);
  }
  // Holds written bytes back in the kernel while more of a burst follows, so that it leaves in as
  // few segments as it can (each segment costs the sender and the relay a pass through the TCP
  // stack); released at the burst's last message. On the home thread only.
  bool held = false;
  void hold_writes(bool on) {
    if (on == held) return;
    held = on;
    const int v = on ? 1 : 0;
    const int fd = with_ws([](auto& s) { return static_cast<int>(beast::get_lowest_layer(s).socket().native_handle()); });
    if (fd >= 0) (void)::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &v, sizeof v);
  }
  void close_transport() {
    boost::system::error_code ec;
    if (secure) beast::get_lowest_layer(*secure).socket().close(ec);
    if (plain) beast::get_lowest_layer(*plain).socket().close(ec);
  }
};

RelaySocket::RelaySocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

RelaySocket::~RelaySocket() {
  auto impl = impl_;
  asio::post(impl->home, [impl]() { impl->close_transport(); });
}

namespace {

// Room a message is first read into: a whole data frame of the relay stream phase.
constexpr std::size_t kReadRoom = 16 * 1024 + 64;

// A dynamic buffer over a byte vector for reading one message straight into the vector it is handed
// on in. Room the vector already has is used as it is (not cleared); it grows only past that.
class MessageBuffer {
 public:
  using const_buffers_type = asio::const_buffer;
  using mutable_buffers_type = asio::mutable_buffer;
  explicit MessageBuffer(std::vector<std::uint8_t>& v) : v_(v) {}
  std::size_t size() const { return size_; }
  std::size_t max_size() const { return v_.max_size(); }
  std::size_t capacity() const { return std::max(v_.size(), v_.capacity()); }
  const_buffers_type data() const { return {v_.data(), size_}; }
  mutable_buffers_type prepare(std::size_t n) {
    if (n > max_size() - size_) throw std::length_error("message buffer too long");
    if (v_.size() < size_ + n) v_.resize(size_ + n);
    return {v_.data() + size_, n};
  }
  void commit(std::size_t n) { size_ += std::min(n, v_.size() - size_); }
  void consume(std::size_t n) {
    n = std::min(n, size_);
    v_.erase(v_.begin(), v_.begin() + static_cast<std::ptrdiff_t>(n));
    size_ -= n;
  }

 private:
  std::vector<std::uint8_t>& v_;
  std::size_t size_ = 0;
};

asio::awaitable<std::optional<WsMessage>> do_recv(std::shared_ptr<RelaySocket::Impl> impl) {
  if (impl->ended) {
    impl->record_end(WsEnd{WsEnd::Kind::local, std::nullopt, {}});
    co_return std::nullopt;
  }
  WsMessage m;
  m.data = dorv::rt::take_buffer(kReadRoom);
  MessageBuffer buf(m.data);
  bool binary = true;
  auto body = [&](auto& s) -> asio::awaitable<boost::system::error_code> {
    auto [e, n] = co_await s.async_read(buf, asio::bind_allocator(dorv::rt::OpAllocator<void>(), kAwait));
    (void)n;
    binary = s.got_binary();
    co_return e;
  };
  auto pending = impl->with_ws(body);
  boost::system::error_code ec = co_await std::move(pending);
  if (ec) {
    // A Close frame that came counts as the peer's close even when tearing down the transport
    // after it failed.
    const auto reason = impl->with_ws([](auto& s) { return s.reason(); });
    if (impl->ended) {
      impl->record_end(WsEnd{WsEnd::Kind::local, std::nullopt, {}});
    } else if (ec == ws::error::closed || reason.code != ws::close_code::none) {
      WsEnd e{WsEnd::Kind::closed, std::nullopt, std::string(reason.reason.c_str())};
      if (reason.code != ws::close_code::none) e.close_code = static_cast<std::uint16_t>(reason.code);
      impl->record_end(std::move(e));
    } else {
      impl->record_end(WsEnd{WsEnd::Kind::lost, std::nullopt, ec_text(ec)});
    }
    impl->ended = true;
    dorv::rt::give_buffer(std::move(m.data));
    co_return std::nullopt;
  }
  impl->frames.fetch_add(1, std::memory_order_relaxed);
  m.kind = binary ? WsMessage::Kind::binary : WsMessage::Kind::text;
  m.data.resize(buf.size());
  co_return m;
}

asio::awaitable<dorv::Result<void>> do_send(std::shared_ptr<RelaySocket::Impl> impl, WsMessage msg, bool more) {
  if (more) impl->hold_writes(true);
  auto body = [&](auto& s) -> asio::awaitable<boost::system::error_code> {
    s.binary(msg.kind == WsMessage::Kind::binary);
    auto [e, n] = co_await s.async_write(asio::buffer(msg.data), asio::bind_allocator(dorv::rt::OpAllocator<void>(), kAwait));
    (void)n;
    co_return e;
  };
  auto pending = impl->with_ws(body);
  boost::system::error_code ec = co_await std::move(pending);
  if (!more) impl->hold_writes(false);
  dorv::rt::give_buffer(std::move(msg.data));
  if (ec) co_return dorv::Error(ec_text(ec));
  co_return dorv::Result<void>();
}

asio::awaitable<dorv::Result<void>> do_ping(std::shared_ptr<RelaySocket::Impl> impl, std::string payload) {
  auto body = [&](auto& s) -> asio::awaitable<boost::system::error_code> {
    auto [e] = co_await s.async_ping(ws::ping_data(payload.c_str()), kAwait);
    co_return e;
  };
  auto pending = impl->with_ws(body);
  boost::system::error_code ec = co_await std::move(pending);
  impl->hold_writes(false);
  if (ec) co_return dorv::Error(ec_text(ec));
  co_return dorv::Result<void>();
}

asio::awaitable<dorv::Result<void>> do_close(std::shared_ptr<RelaySocket::Impl> impl, std::uint16_t code,
                                             std::chrono::milliseconds wait) {
  asio::steady_timer timer(impl->home, wait);
  timer.async_wait([impl](boost::system::error_code ec) {
    if (!ec) impl->close_transport();
  });
  impl->hold_writes(false);  // what a burst held back goes first, and the Close frame at once
  auto body = [&](auto& s) -> asio::awaitable<boost::system::error_code> {
    auto [e] = co_await s.async_close(ws::close_reason(code), kAwait);
    co_return e;
  };
  auto pending = impl->with_ws(body);
  boost::system::error_code ec = co_await std::move(pending);
  timer.cancel();
  impl->ended = true;
  impl->close_transport();
  if (ec) co_return dorv::Error(ec_text(ec));
  co_return dorv::Result<void>();
}

// The Close frame a client sends: FIN and opcode 8, masked (RFC 6455 5.3), the code as its body.
std::array<std::uint8_t, 8> client_close_frame(std::uint16_t code) {
  std::array<std::uint8_t, 8> f{0x88, 0x82, 0, 0, 0, 0, 0, 0};
  randombytes_buf(f.data() + 2, 4);
  f[6] = static_cast<std::uint8_t>((code >> 8) ^ f[2]);
  f[7] = static_cast<std::uint8_t>((code & 0xFF) ^ f[3]);
  return f;
}

asio::awaitable<dorv::Result<void>> do_close_now(std::shared_ptr<RelaySocket::Impl> impl, std::uint16_t code,
                                                 std::chrono::milliseconds wait) {
  // A peer that takes nothing more must not hold the end up: the transport closes after `wait`.
  asio::steady_timer timer(impl->home, wait);
  timer.async_wait([impl](boost::system::error_code ec) {
    if (!ec) impl->close_transport();
  });
  const auto frame = client_close_frame(code);
  impl->hold_writes(false);
  auto body = [&](auto& s) -> asio::awaitable<boost::system::error_code> {
    auto [e, n] = co_await asio::async_write(s.next_layer(), asio::buffer(frame), kAwait);
    (void)n;
    co_return e;
  };
  auto pending = impl->with_ws(body);
  boost::system::error_code ec = co_await std::move(pending);
  timer.cancel();
  impl->ended = true;
  // The end of the stream follows the Close frame, so the peer reads both in order whatever it
  // still sends back; what it sends is not waited for.
  impl->with_ws([](auto& s) {
    boost::system::error_code ignored;
    beast::get_lowest_layer(s).socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  });
  impl->close_transport();
  if (ec) co_return dorv::Error(ec_text(ec));
  co_return dorv::Result<void>();
}

}  // namespace

asio::awaitable<std::optional<WsMessage>> RelaySocket::recv() {
  auto op = do_recv(impl_);
  co_return co_await run_on_home(impl_->home, std::move(op));
}

asio::awaitable<dorv::Result<void>> RelaySocket::send(WsMessage msg, bool more) {
  auto guard = co_await impl_->write_mu.lock();
  auto op = do_send(impl_, std::move(msg), more);
  co_return co_await run_on_home(impl_->home, std::move(op));
}

asio::awaitable<dorv::Result<void>> RelaySocket::send_binary(std::vector<std::uint8_t> data) {
  WsMessage m;
  m.kind = WsMessage::Kind::binary;
  m.data = std::move(data);
  co_return co_await send(std::move(m));
}

asio::awaitable<dorv::Result<void>> RelaySocket::send_text(std::string text) {
  WsMessage m;
  m.kind = WsMessage::Kind::text;
  m.data.assign(text.begin(), text.end());
  co_return co_await send(std::move(m));
}

asio::awaitable<dorv::Result<void>> RelaySocket::ping(std::string payload) {
  auto guard = co_await impl_->write_mu.lock();
  auto op = do_ping(impl_, std::move(payload));
  co_return co_await run_on_home(impl_->home, std::move(op));
}

asio::awaitable<dorv::Result<void>> RelaySocket::close(std::uint16_t code, std::chrono::milliseconds wait) {
  auto guard = co_await impl_->write_mu.lock();
  auto op = do_close(impl_, code, wait);
  co_return co_await run_on_home(impl_->home, std::move(op));
}

asio::awaitable<dorv::Result<void>> RelaySocket::close_now(std::uint16_t code, std::chrono::milliseconds wait) {
  auto guard = co_await impl_->write_mu.lock();
  auto op = do_close_now(impl_, code, wait);
  co_return co_await run_on_home(impl_->home, std::move(op));
}

void RelaySocket::shutdown() {
  auto impl = impl_;
  impl->ended = true;
  asio::post(impl->home, [impl]() { impl->close_transport(); });
}

std::optional<WsEnd> RelaySocket::end() const {
  std::lock_guard lk(impl_->end_mu);
  return impl_->end_reason;
}

std::uint64_t RelaySocket::frames_received() const { return impl_->frames.load(std::memory_order_relaxed); }

namespace {

// Races one TCP connect per address; the first to succeed wins and the others are closed.
asio::awaitable<std::optional<tcp::socket>> race_connects(Home home, std::vector<tcp::endpoint> addrs) {
  auto results = dorv::rt::Channel<std::shared_ptr<tcp::socket>>::unbounded();
  std::vector<std::shared_ptr<tcp::socket>> sockets;
  // The losers, and every attempt when the connect itself is dropped, are closed at once rather
  // than left to wait for the system's connect time-out.
  struct CloseAll {
    std::vector<std::shared_ptr<tcp::socket>>& sockets;
    ~CloseAll() {
      for (auto& s : sockets) {
        boost::system::error_code ec;
        if (s->is_open()) s->close(ec);
      }
    }
  } close_all{sockets};
  for (const auto& ep : addrs) {
    auto sock = std::make_shared<tcp::socket>(home);
    sockets.push_back(sock);
    asio::co_spawn(
        home,
        [sock, ep, results]() -> asio::awaitable<void> {
          auto [ec] = co_await sock->async_connect(ep, kAwait);
          std::shared_ptr<tcp::socket> out = ec ? nullptr : sock;
          co_await results->send(out);
        },
        asio::detached);
  }
  g_last_race = addrs.size();
  std::optional<tcp::socket> winner;
  for (std::size_t i = 0; i < addrs.size(); ++i) {
    auto r = co_await results->recv();
    if (r && *r) {
      boost::system::error_code ec;
      const auto peer = (*r)->remote_endpoint(ec);
      set_race_winner(ec ? std::string() : peer.address().to_string() + ":" + std::to_string(peer.port()));
      winner.emplace(std::move(**r));
      break;
    }
  }
  co_return winner;
}

// The client's own connect: each resolved address in turn.
asio::awaitable<dorv::Result<tcp::socket>> sequential_connect(Home home, const WsTarget& t) {
  std::vector<tcp::endpoint> endpoints;
  // An address given as such needs no resolver (whose first use starts a thread of its own).
  boost::system::error_code aec;
  const auto literal = asio::ip::make_address(t.host, aec);
  if (!aec) {
    endpoints.emplace_back(literal, t.port);
  } else {
    tcp::resolver resolver(home);
    auto [rec, results] = co_await resolver.async_resolve(t.host, std::to_string(t.port), kAwait);
    if (!rec)
      for (const auto& r : results) endpoints.push_back(r.endpoint());
  }
  if (endpoints.empty()) co_return dorv::Error("could not resolve to any address");
  tcp::socket sock(home);
  auto [cec, ep] = co_await asio::async_connect(sock, endpoints, kAwait);
  (void)ep;
  if (cec) co_return dorv::Error(ec_text(cec));
  co_return std::move(sock);
}

template <class Ws>
asio::awaitable<std::optional<WsConnectFailure>> upgrade(Ws& s, const WsConnectRequest& req) {
  auto headers = req.headers;
  s.set_option(ws::stream_base::decorator([headers](ws::request_type& r) {
    for (const auto& [name, value] : headers) r.set(name, value);
  }));
  ws::response_type res;
  auto [ec] = co_await s.async_handshake(res, req.target.host_header, req.target.target, kAwait);
  if (!ec) co_return std::nullopt;
  WsConnectFailure f{dorv::Error(ec_text(ec)), std::nullopt};
  if (ec == ws::error::upgrade_declined && res.result_int() != 0) {
    f.http_status = res.result_int();
    f.error = dorv::Error("HTTP error: " + std::to_string(res.result_int()) + " " +
                          std::string(res.reason()));
  }
  co_return f;
}

constexpr std::size_t kWriteBuffer = 64 * 1024;

asio::awaitable<WsConnectResult> do_connect(Home home, WsConnectRequest req) {
  const WsTarget& t = req.target;
  std::optional<tcp::socket> sock;
  g_last_race = 0;
  set_race_winner({});
  if (t.secure && req.race_addresses) {
    std::vector<tcp::endpoint> addrs;
    if (auto given = address_override(t.host)) {
      for (const auto& text : *given) {
        boost::system::error_code ec;
        const auto address = asio::ip::make_address(text, ec);
        if (!ec) addrs.emplace_back(address, t.port);
      }
    } else {
      tcp::resolver resolver(home);
      auto [rec, results] = co_await resolver.async_resolve(t.host, std::to_string(t.port), kAwait);
      if (!rec)
        for (const auto& r : results) addrs.push_back(r.endpoint());
    }
    if (addrs.size() > 1) sock = co_await race_connects(home, std::move(addrs));
  }
  if (!sock) {
    auto c = co_await sequential_connect(home, t);
    if (!c.ok()) co_return WsConnectFailure{std::move(c).error(), std::nullopt};
    sock.emplace(std::move(*c));
  }

  // Frames are written whole; waiting for the acknowledgement of the previous small frame before
  // sending the next (Nagle) would add a round trip to every exchange of the handshake.
  {
    boost::system::error_code ec;
    sock->set_option(tcp::no_delay(true), ec);
  }
  auto impl = std::make_unique<RelaySocket::Impl>(home);
  if (!t.secure) {
    impl->plain = std::make_unique<PlainWs>(beast::tcp_stream(std::move(*sock)));
    // One send call for a whole 16 KiB data frame, not one per default 4 KiB buffer.
    impl->plain->write_buffer_bytes(kWriteBuffer);
    impl->watch_frames(*impl->plain);
    if (auto f = co_await upgrade(*impl->plain, req)) co_return std::move(*f);
  } else {
    impl->tls = tls_context();
    impl->secure = std::make_unique<TlsWs>(beast::tcp_stream(std::move(*sock)), *impl->tls);
    impl->secure->write_buffer_bytes(kWriteBuffer);
    impl->watch_frames(*impl->secure);
    SSL* native = impl->secure->next_layer().native_handle();
    const bool ip = host_is_ip(t.host);
    if (!ip) SSL_set_tlsext_host_name(native, t.host.c_str());
    X509_VERIFY_PARAM* param = SSL_get0_param(native);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    const int set = ip ? X509_VERIFY_PARAM_set1_ip_asc(param, t.host.c_str())
                       : X509_VERIFY_PARAM_set1_host(param, t.host.c_str(), t.host.size());
    if (set != 1) co_return WsConnectFailure{dorv::Error("invalid host name for TLS: " + t.host), std::nullopt};
    SSL_set_verify(native, SSL_VERIFY_PEER, nullptr);
    auto [hec] = co_await impl->secure->next_layer().async_handshake(ssl::stream_base::client, kAwait);
    if (hec) {
      const long verify = SSL_get_verify_result(native);
      std::string text = verify != X509_V_OK
                             ? std::string("TLS error: certificate verify failed: ") + X509_verify_cert_error_string(verify)
                             : "TLS error: " + ec_text(hec);
      co_return WsConnectFailure{dorv::Error(text), std::nullopt};
    }
    if (auto f = co_await upgrade(*impl->secure, req)) co_return std::move(*f);
  }
  co_return std::make_shared<RelaySocket>(std::move(impl));
}

// The connect under a time limit: when it runs out, the connect is cancelled wherever it waits (a
// relay that accepts TCP and never answers must not hold the caller forever).
struct ConnectRace {
  explicit ConnectRace(Home h) : timer(h) {}
  asio::steady_timer timer;
  asio::cancellation_signal cancel;
  std::optional<WsConnectResult> result;
  bool done = false;
};

asio::awaitable<WsConnectResult> connect_within(Home home, asio::awaitable<WsConnectResult> op,
                                                std::chrono::milliseconds limit) {
  auto race = std::make_shared<ConnectRace>(home);
  auto finished = [race](std::exception_ptr e, WsConnectResult r) {
    race->done = true;
    if (!e) race->result = std::move(r);
    race->timer.cancel();
  };
  asio::co_spawn(home, std::move(op), asio::bind_cancellation_slot(race->cancel.slot(), std::move(finished)));
  bool timed_out = false;
  if (!race->done) {
    race->timer.expires_after(limit);
    (void)co_await race->timer.async_wait(kAwait);
    if (!race->done) {
      timed_out = true;
      race->cancel.emit(asio::cancellation_type::terminal);
      // Every step of the connect gives way to the cancellation at once; the wait is only a guard.
      if (!race->done) {
        race->timer.expires_after(std::chrono::seconds(2));
        (void)co_await race->timer.async_wait(kAwait);
      }
    }
  }
  const auto secs = std::chrono::duration_cast<std::chrono::duration<double>>(limit).count();
  if (timed_out || !race->result) {
    WsConnectFailure f{dorv::Error(no_answer_text(secs)), std::nullopt, true};
    co_return f;
  }
  co_return std::move(*race->result);
}

}  // namespace

asio::awaitable<WsConnectResult> ws_connect(WsConnectRequest request) {
  asio::any_io_executor base = co_await asio::this_coro::executor;
  // The socket lives on the caller's home, so the task that connects it and the tasks it spawns
  // use it without a thread hop.
  Home home = dorv::rt::Runtime::current() ? dorv::rt::Runtime::current()->home() : Home(asio::make_strand(base));
  const auto limit = request.time_limit;
  auto op = do_connect(home, std::move(request));
  if (limit.count() <= 0) co_return co_await run_on_home(home, std::move(op));
  auto bounded = connect_within(home, std::move(op), limit);
  co_return co_await run_on_home(home, std::move(bounded));
}

namespace testing {
void set_extra_roots(std::vector<std::string> pem) {
  std::lock_guard lk(g_roots_mu);
  g_extra_roots = std::move(pem);
  ++g_roots_generation;
}
std::size_t last_race_attempts() { return g_last_race; }
std::string last_race_winner() {
  std::lock_guard lk(g_roots_mu);
  return g_last_race_winner;
}
void set_addresses(std::string host, std::vector<std::string> addresses) {
  std::lock_guard lk(g_roots_mu);
  if (addresses.empty())
    g_address_override.erase(host);
  else
    g_address_override[std::move(host)] = std::move(addresses);
}
}  // namespace testing

}  // namespace dorv_session
