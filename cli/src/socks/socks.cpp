/*
 * Takes one accepted SOCKS5 client from greeting to closed connection. serve_client runs negotiate
 * under a timer, checks the requested name against the suffix, resolves and dials it through the
 * backend, and answers success only once the dial has worked. After that two loops copy bytes:
 * copy_up in a detached task and the opposite direction inline. Both use the socket and device
 * stream owned by serve_client's frame, so serve_client must wait for CopyState::up_done before it
 * returns.
 */
#include "socks/socks.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include <array>

#include "dorv/common/log.hpp"
#include "dorv/runtime/event.hpp"
#include "dorv/common/text.hpp"

namespace dorv_cli::socks {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {
// Completions give the error code as the first tuple element instead of throwing, so each co_await
// below has to look at it.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

std::string lossy(std::string_view bytes) {
  std::string out;
  std::size_t pos = 0;
  while (pos < bytes.size()) dorv::text::append_utf8(out, dorv::text::next_char(bytes, pos));
  return out;
}

// Ends the task with an error text (logged at debug level) or an orderly close (nothing logged).
struct Outcome {
  std::optional<std::string> error;
};

// Fills exactly n bytes or reports an error. With n == 0 it completes at once, which covers an
// empty method list and an empty host name.
asio::awaitable<Outcome> read_exact(tcp::socket& s, std::uint8_t* p, std::size_t n) {
  auto [ec, got] = co_await asio::async_read(s, asio::buffer(p, n), kAwait);
  (void)got;
  if (ec == asio::error::eof) co_return Outcome{"unexpected end of file"};
  if (ec) co_return Outcome{ec.message()};
  co_return Outcome{};
}

asio::awaitable<Outcome> send_reply(tcp::socket& s, std::uint8_t rep) {
  const auto bytes = reply_bytes(rep);
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(bytes), kAwait);
  (void)n;
  if (ec) co_return Outcome{ec.message()};
  co_return Outcome{};
}

// What negotiate learned. proceed stays false on every early end, including those where a refusal
// was sent successfully and Outcome carries no error.
struct Negotiated {
  bool proceed = false;
  std::string host;
  bool ipv4_literal = false;
  std::uint16_t port = 0;
};

asio::awaitable<Outcome> negotiate(tcp::socket& s, Negotiated& out) {
  // The method count and the host name length are each one byte, so 255 bytes hold the longest
  // field; every read reuses the buffer from its start.
  std::array<std::uint8_t, 255> buf{};
  if (auto r = co_await read_exact(s, buf.data(), 2); r.error) co_return r;
  if (buf[0] != 5) co_return Outcome{};
  const std::size_t nmethods = buf[1];
  if (auto r = co_await read_exact(s, buf.data(), nmethods); r.error) co_return r;
  bool none = false;
  for (std::size_t i = 0; i < nmethods; ++i) none = none || buf[i] == 0x00;
  const std::array<std::uint8_t, 2> choice = {5, static_cast<std::uint8_t>(none ? 0x00 : 0xFF)};
  {
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(choice), kAwait);
    (void)n;
    if (ec) co_return Outcome{ec.message()};
  }
  // The client has been told 0xFF, no acceptable method, so there is no request to read.
  if (!none) co_return Outcome{};
  if (auto r = co_await read_exact(s, buf.data(), 4); r.error) co_return r;
  if (buf[0] != 5) co_return Outcome{};
  // Commands other than CONNECT are refused before their address is read.
  if (buf[1] != 1) co_return co_await send_reply(s, 7);
  const std::uint8_t atyp = buf[3];
  if (atyp == 1) {
    if (auto r = co_await read_exact(s, buf.data(), 4); r.error) co_return r;
    out.host = fmt::format("{}.{}.{}.{}", buf[0], buf[1], buf[2], buf[3]);
    out.ipv4_literal = true;
  } else if (atyp == 3) {
    if (auto r = co_await read_exact(s, buf.data(), 1); r.error) co_return r;
    const std::size_t len = buf[0];
    if (auto r = co_await read_exact(s, buf.data(), len); r.error) co_return r;
    out.host = lossy(std::string_view(reinterpret_cast<const char*>(buf.data()), len));
  } else if (atyp == 4) {
    // The IPv6 address is consumed but not used; the reply is the same as for an unknown address
    // type.
    if (auto r = co_await read_exact(s, buf.data(), 16); r.error) co_return r;
    co_return co_await send_reply(s, 8);
  } else {
    co_return co_await send_reply(s, 8);
  }
  if (auto r = co_await read_exact(s, buf.data(), 2); r.error) co_return r;
  // The port arrives high byte first: 0x01 0xBB gives 1 * 256 + 187 = 443.
  out.port = static_cast<std::uint16_t>((buf[0] << 8) | buf[1]);
  out.proceed = true;
  co_return Outcome{};
}

asio::awaitable<void> negotiation_watchdog(std::shared_ptr<asio::steady_timer> timer, tcp::socket* s,
                                           std::shared_ptr<bool> expired) {
  auto [ec] = co_await timer->async_wait(kAwait);
  // An error here means that the timer was cancelled because negotiation had ended, so the socket
  // is left alone.
  if (ec) co_return;
  *expired = true;
  boost::system::error_code e;
  s->cancel(e);
}

// Shared by the two copy directions. up_done is set on every way out of copy_up, and error is
// written before it, so it may be read once the wait is over.
struct CopyState {
  dorv::rt::Event up_done;
  std::optional<std::string> error;
};

// Client → device; at the client's end of input the device stream's output is shut down.
asio::awaitable<void> copy_up(tcp::socket* client, dorv_turn::LocalStream* device, std::shared_ptr<CopyState> st) {
  std::vector<std::uint8_t> buf(16384);
  for (;;) {
    auto [ec, n] = co_await client->async_read_some(asio::buffer(buf), kAwait);
    // End of input closes only the sending side of the device stream; the other direction can
    // still deliver the rest of the answer.
    if (ec == asio::error::eof || (!ec && n == 0)) {
      (void)co_await device->shutdown_write();
      break;
    }
    if (ec) {
      st->error = ec.message();
      break;
    }
    auto w = co_await device->write_all(std::span<const std::uint8_t>(buf.data(), n));
    if (!w.ok()) {
      st->error = w.error().joined();
      break;
    }
  }
  st->up_done.set();
}

}  // namespace

std::uint8_t reply_code(const ConnectError& e) {
  switch (e.kind) {
    case ConnectError::Kind::NoDevice:
      return 4;
    case ConnectError::Kind::NotExposed:
      return 5;
    case ConnectError::Kind::Offline:
      return 3;
    case ConnectError::Kind::Denied:
      return 2;
    case ConnectError::Kind::Other:
      return 1;
  }
  // Reached only if kind holds a value outside the enumeration.
  return 1;
}

std::array<std::uint8_t, 10> reply_bytes(std::uint8_t rep) { return {5, rep, 0, 1, 0, 0, 0, 0, 0, 0}; }

asio::awaitable<void> serve_client(tcp::socket client, std::shared_ptr<NetBackend> net, std::string suffix) {
  boost::system::error_code ec;
  client.set_option(tcp::no_delay(true), ec);
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex, kNegotiationLimit);
  auto expired = std::make_shared<bool>(false);
  // Timer and flag are shared pointers because the detached watchdog may finish after this
  // coroutine has returned.
  asio::co_spawn(ex, negotiation_watchdog(timer, &client, expired), asio::detached);
  Negotiated req;
  Outcome out = co_await negotiate(client, req);
  timer->cancel();
  // Tested before out.error: the watchdog's cancel makes the pending operation in negotiate fail,
  // and that would otherwise be logged as an ordinary error.
  if (*expired) co_return;  // closed without a reply, silently
  auto log_end = [](const Outcome& o) {
    if (o.error) DORV_LOG_DEBUG(kTarget, "socks connection ended: {}", *o.error);
  };
  if (out.error || !req.proceed) {
    log_end(out);
    co_return;
  }
  // IPv4 literals get the same refusal as names outside the suffix. The comparison is
  // case-sensitive and the suffix is then cut off: with ".lan", "box.lan" is resolved as "box".
  if (req.ipv4_literal || !req.host.ends_with(suffix)) {
    log_end(co_await send_reply(client, 2));
    co_return;
  }
  const std::string name = req.host.substr(0, req.host.size() - suffix.size());
  auto addr = co_await net->resolve_name(name);
  if (!addr) {
    log_end(co_await send_reply(client, 4));
    co_return;
  }
  auto dialled = co_await net->connect_tcp(*addr, req.port);
  if (auto* err = std::get_if<ConnectError>(&dialled)) {
    log_end(co_await send_reply(client, reply_code(*err)));
    co_return;
  }
  auto device = std::get<dorv_turn::LocalStreamPtr>(std::move(dialled));
  // The success reply must be complete before either copy starts, or device data could reach the
  // client ahead of it.
  if (auto r = co_await send_reply(client, 0); r.error) {
    log_end(r);
    co_return;
  }
  auto st = std::make_shared<CopyState>();
  asio::co_spawn(ex, copy_up(&client, device.get(), st), asio::detached);
  std::vector<std::uint8_t> buf(16384);
  std::optional<std::string> down_error;
  for (;;) {
    auto n = co_await device->read_some(buf);
    if (!n.ok()) {
      down_error = n.error().joined();
      break;
    }
    // The device has finished sending. Only the client's receiving direction is closed, and
    // copy_up goes on until the client ends its own.
    if (*n == 0) {
      client.shutdown(tcp::socket::shutdown_send, ec);
      break;
    }
    auto [wec, w] = co_await asio::async_write(client, asio::buffer(buf.data(), *n), kAwait);
    (void)w;
    if (wec) {
      down_error = wec.message();
      break;
    }
  }
  if (down_error) {
    // The other direction cannot go on usefully: end it.
    client.cancel(ec);
    device->cancel();
  }
  // copy_up holds plain pointers to client and device, so returning earlier would leave it with
  // dangling ones.
  co_await st->up_done.wait();
  // down_error comes first because the cancel above can make copy_up record an error that is
  // merely its consequence.
  if (down_error) {
    DORV_LOG_DEBUG(kTarget, "socks connection ended: {}", *down_error);
  } else if (st->error) {
    DORV_LOG_DEBUG(kTarget, "socks connection ended: {}", *st->error);
  }
}

}  // namespace dorv_cli::socks
