/*
 * Answers DNS queries for device names over a datagram flow, a length-framed byte stream or a
 * plain UDP socket. The three loops share one path: read a query, let answer_dns ask the backend
 * for the address of the device in the first question, and send the reply before reading again. A
 * query that yields no reply is skipped and the loop goes on, while a failed read or write
 * normally ends it. The flow and stream loops put a Watchdog on the wait for the next query, which
 * cancels the pending read at the deadline; the socket loop waits without one.
 */
#include "net/dns_responder.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <array>
#include <atomic>
#include <functional>

#include "dorv/net/dns_answer.hpp"

namespace dorv_net::stack {
namespace {

namespace asio = boost::asio;
// Returns the error code as part of the result tuple instead of throwing it, so the waits below
// can branch on a cancelled timer or a refused datagram.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// Calls `cancel` when the deadline passes before disarm(). The waiter runs on the caller's
// executor (a task's home runs on one thread) and reads the shared state first, so a
// disarmed watchdog whose timer had already fired does nothing.
class Watchdog {
 public:
  template <class F>
  Watchdog(asio::any_io_executor ex, std::chrono::milliseconds after, F cancel)
      : st_(std::make_shared<State>(ex)) {
    st_->timer.expires_after(after);
    st_->cancel = std::move(cancel);
    // The coroutine holds its own reference to the state, so the timer and flags outlive a
    // Watchdog that is destroyed before the cancelled wait has resumed.
    asio::co_spawn(ex, wait(st_), asio::detached);
  }
  ~Watchdog() { disarm(); }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  // True when the deadline had already passed.
  bool disarm() {
    // The destructor calls this again after an explicit disarm; the second call has no further
    // effect, and fired keeps its value.
    st_->armed = false;
    st_->timer.cancel();
    return st_->fired;
  }

 private:
  struct State {
    explicit State(asio::any_io_executor ex) : timer(ex) {}
    asio::steady_timer timer;
    std::function<void()> cancel;
    std::atomic<bool> armed{true};
    std::atomic<bool> fired{false};
  };
  static asio::awaitable<void> wait(std::shared_ptr<State> st) {
    auto [ec] = co_await st->timer.async_wait(kAwait);
    if (ec || !st->armed) co_return;
    // Set before cancel() so that the reader it wakes finds the timeout recorded when it calls
    // disarm().
    st->fired = true;
    st->cancel();
  }
  std::shared_ptr<State> st_;
};

// Loops because one read may deliver only part of the request: a 2-byte length arriving as 1 + 1
// bytes moves got through 0, 1 and 2. An error or end of stream before the buffer is full gives
// false.
asio::awaitable<bool> read_exact(dorv_turn::LocalStream& s, std::span<std::uint8_t> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto r = co_await s.read_some(buf.subspan(got));
    if (!r.ok() || *r == 0) co_return false;
    got += *r;
  }
  co_return true;
}

}  // namespace

asio::awaitable<std::optional<std::vector<std::uint8_t>>> answer_dns(std::span<const std::uint8_t> query,
                                                                   dorv_net::config::NetConfig cfg,
                                                                   dorv_cli::net::NetBackend& backend,
                                                                   DnsUpstreamsPtr /*upstreams*/) {
  auto msg = dns::decode(query);
  if (!msg.ok() || msg->questions.empty()) co_return std::nullopt;
  auto zone = zone_of(cfg.domain);
  if (!zone) co_return std::nullopt;
  std::optional<std::array<std::uint8_t, 4>> address;
  // A name outside the zone, or one the backend does not know, leaves address empty and still
  // reaches build_answer, which decides the reply for it.
  if (auto label = device_label(msg->questions.front().name, *zone)) {
    if (auto ip = co_await backend.resolve_name(std::move(*label))) address = ip->to_bytes();
  }
  co_return build_answer(*msg, cfg.domain, *zone, cfg.ipv6, address);
}

asio::awaitable<void> serve_dns_udp(DnsDatagramFlow& flow, dorv_net::config::NetConfig cfg,
                                    std::shared_ptr<dorv_cli::net::NetBackend> backend, DnsUpstreamsPtr upstreams,
                                    std::chrono::milliseconds idle) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<std::uint8_t> buf(kDnsUdpBuffer);
  for (;;) {
    dorv::Result<std::size_t> got = std::size_t{0};
    {
      // The inner scope ends the watchdog before the query is answered, so time spent in the
      // backend or in sending does not count against idle. Each pass starts a new deadline.
      Watchdog dog(ex, idle, [&flow] { flow.cancel(); });
      got = co_await flow.recv(buf);
      if (dog.disarm()) co_return;
    }
    if (!got.ok() || *got == 0) co_return;
    auto reply = co_await answer_dns(std::span<const std::uint8_t>(buf.data(), *got), cfg, *backend, upstreams);
    if (!reply) continue;
    if (!(co_await flow.send(*reply)).ok()) co_return;
  }
}

asio::awaitable<void> dns_tcp_exchange(dorv_turn::LocalStream& stream, const dorv_net::config::NetConfig& cfg,
                                       dorv_cli::net::NetBackend& backend, DnsUpstreamsPtr upstreams,
                                       std::chrono::milliseconds idle) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<std::uint8_t> query;
  for (;;) {
    std::array<std::uint8_t, 2> len_bytes{};
    bool ok = false;
    {
      Watchdog dog(ex, idle, [&stream] { stream.cancel(); });
      ok = co_await read_exact(stream, len_bytes);
      if (dog.disarm()) co_return;
    }
    if (!ok) co_return;
    // The length is big-endian: bytes 0x01 0x2C give 1 * 256 + 44 = 300. The range check follows
    // before the resize, so a prefix cannot grow the buffer past kDnsTcpMax.
    const std::size_t len = (std::size_t{len_bytes[0]} << 8) | len_bytes[1];
    if (len == 0 || len > kDnsTcpMax) co_return;
    query.resize(len);
    if (!co_await read_exact(stream, query)) co_return;
    auto reply = co_await answer_dns(query, cfg, backend, upstreams);
    if (!reply) continue;
    // Prefix and reply go out in a single write; a 300-byte reply gets 0x01 0x2C in front.
    std::vector<std::uint8_t> framed;
    framed.reserve(reply->size() + 2);
    framed.push_back(static_cast<std::uint8_t>(reply->size() >> 8));
    framed.push_back(static_cast<std::uint8_t>(reply->size()));
    framed.insert(framed.end(), reply->begin(), reply->end());
    if (!(co_await stream.write_all(framed)).ok()) co_return;
  }
}

asio::awaitable<void> serve_dns_tcp(dorv_turn::LocalStreamPtr stream, dorv_net::config::NetConfig cfg,
                                    std::shared_ptr<dorv_cli::net::NetBackend> backend, DnsUpstreamsPtr upstreams,
                                    std::chrono::milliseconds idle) {
  // The parameters live in this coroutine's frame until the exchange ends, which lets the exchange
  // borrow the stream, config and backend by reference.
  co_await dns_tcp_exchange(*stream, cfg, *backend, std::move(upstreams), idle);
}

asio::awaitable<void> serve_dns_udp_socket(asio::ip::udp::socket& socket, dorv_net::config::NetConfig cfg,
                                           std::shared_ptr<dorv_cli::net::NetBackend> backend,
                                           DnsUpstreamsPtr upstreams) {
  std::vector<std::uint8_t> buf(kDnsUdpBuffer);
  for (;;) {
    asio::ip::udp::endpoint from;
    auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buf), from, kAwait);
    // On a UDP socket this error can mean that an earlier reply went to a port with no listener.
    // It concerns one peer, so the loop keeps serving the others.
    if (ec == asio::error::connection_refused) continue;
    if (ec) co_return;
    auto reply = co_await answer_dns(std::span<const std::uint8_t>(buf.data(), n), cfg, *backend, upstreams);
    if (!reply) continue;
    auto [wec, sent] = co_await socket.async_send_to(asio::buffer(*reply), from, kAwait);
    (void)sent;
    if (wec && wec != asio::error::connection_refused) co_return;
  }
}

}  // namespace dorv_net::stack
