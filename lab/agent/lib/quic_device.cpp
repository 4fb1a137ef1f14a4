/*
 * Runs the device's QUIC server, from building the endpoint to forwarding single streams to local
 * services. serve_quic_device accepts connections, serve_connection spawns a coroutine for each
 * stream, and serve_stream reads the preamble, connects to the service it names and splices the
 * two together. The options and the status callback sit in one shared object that each of these
 * coroutines holds, so streams can outlast the call that accepted them.
 */
#include "quic_device.hpp"

#include <sodium.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "dorv/runtime/runtime.hpp"

namespace dorv_lab_agent {

namespace asio = boost::asio;
namespace q = dorv_turn::quic;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// A client that opens a stream and sends nothing is dropped after this long.
constexpr auto kPreambleTime = std::chrono::seconds(10);
// Goes to the peer when a stream is turned down for its preamble or because its service could not
// be reached; a preamble timeout aborts the stream without it.
constexpr std::uint64_t kRefused = 2;

struct Shared {
  QuicDeviceOptions options;
  std::function<void(std::string_view)> status;
  void say(std::string_view line) const {
    if (status) status(line);
  }
};

// One read may bring fewer bytes than asked for, so each pass continues at `got`. A read of zero
// bytes before `n` is reached is an error, while `n` of 0 returns an empty vector without touching
// the stream.
asio::awaitable<dorv::Result<std::vector<std::uint8_t>>> read_exactly(q::QuicStream& s, std::size_t n) {
  std::vector<std::uint8_t> out(n);
  std::size_t got = 0;
  while (got < n) {
    auto r = co_await s.read_some(std::span(out).subspan(got));
    if (!r.ok()) co_return std::move(r).error();
    if (*r == 0) co_return dorv::Error("the stream ended inside its preamble");
    got += *r;
  }
  co_return out;
}

// The service the preamble names, or why the stream is refused.
asio::awaitable<dorv::Result<ServiceTarget>> read_preamble(q::QuicStream& s, const Shared& sh) {
  // The fixed head is 16 bytes of secret, one version byte and one byte for the length of the
  // name, so a name has at most 255 bytes. A four-letter service makes a preamble of 18 + 4 = 22
  // bytes. Exactly that much is read, which leaves the client's payload in the stream for the
  // splice.
  DORV_CO_TRY_AS(auto head, co_await read_exactly(s, 18));
  // Compares in constant time, so the duration does not show how many leading bytes matched.
  if (sodium_memcmp(head.data(), sh.options.secret.data(), 16) != 0) co_return dorv::Error("wrong data-plane secret");
  if (head[16] != 0x01) co_return dorv::Error("unknown preamble version " + std::to_string(head[16]));
  DORV_CO_TRY_AS(auto name_bytes, co_await read_exactly(s, head[17]));
  const std::string name(name_bytes.begin(), name_bytes.end());
  for (const auto& t : sh.options.services) {
    // The first entry with this name decides; a later duplicate is not looked at, even if the
    // first is denied.
    if (t.name != name) continue;
    if (t.deny) co_return dorv::Error("service " + name + " is not allowed");
    co_return t;
  }
  co_return dorv::Error("unknown service " + name);
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

asio::awaitable<void> serve_stream(std::unique_ptr<q::QuicStream> s, std::shared_ptr<Shared> sh) {
  // Whichever side finishes first cancels the other: index 0 holds the preamble's result, index 1
  // means the timer ran out.
  auto timed = co_await (read_preamble(*s, *sh) || sleep_for(kPreambleTime));
  if (timed.index() == 1) {
    sh->say("stream refused: no preamble in time");
    s->abort_on_close();
    co_return;
  }
  auto target = std::get<0>(std::move(timed));
  if (!target.ok()) {
    sh->say("stream refused: " + target.error().joined());
    s->stop_sending(kRefused);
    s->abort_on_close();
    co_return;
  }
  // The local connection is opened only once the preamble has been accepted, so a refused stream
  // never touches a service.
  auto local = co_await connect_service(*target);
  if (!local.ok()) {
    sh->say("stream refused: " + local.error().joined());
    s->stop_sending(kRefused);
    s->abort_on_close();
    co_return;
  }
  co_await q::stream_splice(std::move(s), std::move(*local));
}

// Another home than the endpoint's where the runtime has one (a caller-driven test runtime does
// not: everything stays on its one thread).
asio::any_io_executor stream_home(const asio::any_io_executor& here) {
  auto* rt = dorv::rt::Runtime::current();
  if (!rt) return here;
  return rt->next_home_besides(here).value_or(here);
}

asio::awaitable<void> serve_connection(std::shared_ptr<q::QuicConnection> c, std::shared_ptr<Shared> sh) {
  for (;;) {
    auto s = co_await c->accept_bi();
    // Ends the accepting only; streams already spawned are detached and run on with their own
    // reference to `sh`.
    if (!s.ok()) co_return;
    // Each stream and its service connection go to a worker home of their own: the service's
    // socket calls run there, beside the connection's packet work on the endpoint's thread.
    asio::co_spawn(stream_home(co_await asio::this_coro::executor), serve_stream(std::move(*s), sh), asio::detached);
  }
}

}  // namespace

dorv::Result<std::shared_ptr<q::QuicEndpoint>> quic_device_endpoint(const asio::any_io_executor& ex,
                                                                    std::unique_ptr<q::DatagramIo> io,
                                                                    const QuicDeviceOptions& options) {
  auto cfg = std::make_shared<q::ServerTlsConfig>();
  DORV_TRY_AS(auto provider, dorv_turn::CryptoProvider::create());
  // Copied rather than moved, because the client pin below needs the provider too.
  cfg->provider = provider;
  DORV_TRY_AS(auto identity, dorv_turn::RawKeyIdentity::from_ed25519_seed(options.seed.bytes));
  cfg->identity = std::move(identity);
  if (options.operator_key)
    cfg->client_pin = std::make_shared<dorv_turn::PinnedDeviceKey>(dorv_turn::ed25519_spki(*options.operator_key), provider);
  return q::QuicEndpoint::create(ex, std::move(io), cfg);
}

asio::awaitable<void> serve_quic_device(std::shared_ptr<q::QuicEndpoint> endpoint, QuicDeviceOptions options,
                                        std::function<void(std::string_view)> status) {
  auto sh = std::make_shared<Shared>();
  sh->options = std::move(options);
  sh->status = std::move(status);
  if (sh->options.one_connection) {
    auto first = co_await (endpoint->accept() || sleep_for(sh->options.first_wait));
    // The index is tested first because std::get<0> throws when the timer won. A null connection
    // means that the endpoint stopped before anyone came.
    if (first.index() == 1 || !std::get<0>(first)) co_return;
    sh->say("quic connection");
    // Awaited rather than spawned, so this function returns when the connection ends and accepts
    // no second one.
    co_await serve_connection(std::get<0>(std::move(first)), sh);
    sh->say("quic connection ended");
    co_return;
  }
  for (;;) {
    auto c = co_await endpoint->accept();
    if (!c) co_return;
    // Spawned so that a long-lived connection does not hold up the next accept.
    asio::co_spawn(co_await asio::this_coro::executor, serve_connection(std::move(c), sh), asio::detached);
  }
}

}  // namespace dorv_lab_agent
