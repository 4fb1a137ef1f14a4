// The QUIC endpoint over loopback UDP: a device-side endpoint in the same process, the operator's
// stream pump with in-memory local streams, the data plane's close and statistics on a real
// connection.
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>

#include "dorv/common/log.hpp"
#include "dorv/runtime/channel.hpp"
#include "dorv/runtime/event.hpp"
#include "dorv/runtime/runtime.hpp"
#include "dorv/runtime/task.hpp"
#include "dorv/turn/dual.hpp"
#include "dorv/turn/quic.hpp"
#include "dorv/turn/turn_udp.hpp"
#include "dorv/turn/udp_socket.hpp"

namespace {

namespace asio = boost::asio;
namespace rt = dorv::rt;
using namespace dorv_turn;
using namespace dorv_turn::quic;
using asio::awaitable;

rt::Runtime& runtime() {
  static auto r = [] {
    auto built = rt::Runtime::build({.worker_threads = 2});
    EXPECT_TRUE(built.ok());
    return std::move(built).value();
  }();
  return *r;
}

struct Capture final : dorv::log::Output {
  std::mutex mu;
  std::vector<std::string> lines;
  void write(dorv::log::Level, std::string_view target, std::string_view message,
             const std::vector<dorv::log::Field>&) override {
    std::lock_guard lock(mu);
    if (target == "dorv_turn") lines.emplace_back(message);
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    return std::exchange(lines, {});
  }
};
Capture& capture() {
  static Capture* c = [] {
    auto* out = new Capture();
    dorv::log::install(*dorv::log::Filter::parse("debug"), out);
    return out;
  }();
  return *c;
}

Address loopback(std::uint16_t port = 0) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return Address::from(reinterpret_cast<sockaddr*>(&sa), sizeof sa);
}

std::shared_ptr<const RawKeyIdentity> identity(std::uint8_t v) {
  std::array<std::uint8_t, 32> s{};
  s.fill(v);
  return RawKeyIdentity::from_ed25519_seed(s).value();
}

std::uint8_t pattern_byte(std::uint64_t i) { return static_cast<std::uint8_t>((i * 2654435761u) >> 13); }

// A local stream that sends `total` pattern bytes (then its end, unless `hold_open`) and checks
// what comes back against the same pattern.
class PatternLocal final : public LocalStream {
 public:
  explicit PatternLocal(std::uint64_t total) : total_(total) {}
  awaitable<dorv::Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    if (cancelled_) co_return std::size_t{0};
    if (sent_ == total_) {
      // Holds its input open until released, like a client that has not finished yet.
      if (hold_open) co_await release.wait();
      co_return std::size_t{0};
    }
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), total_ - sent_));
    if (!read_sizes.empty()) n = std::min(n, read_sizes[reads_++ % read_sizes.size()]);
    for (std::size_t i = 0; i < n; ++i) buf[i] = pattern_byte(sent_ + i);
    sent_ += n;
    co_return n;
  }
  awaitable<dorv::Result<void>> write_all(std::span<const std::uint8_t> data) override {
    std::lock_guard lock(mu);
    for (auto b : data) {
      if (b != pattern_byte(received)) mismatch = true;
      ++received;
    }
    if (progress) (void)progress->try_send(received);
    co_return dorv::Result<void>();
  }
  awaitable<dorv::Result<void>> shutdown_write() override {
    got_end.set();
    co_return dorv::Result<void>();
  }
  void cancel() override { cancelled_ = true; }

  bool hold_open = false;
  // When set, each read gives at most the next of these sizes in turn (else as much as fits).
  std::vector<std::size_t> read_sizes;
  // When set, gets the count of bytes received after each write.
  std::shared_ptr<rt::Channel<std::uint64_t>> progress;
  rt::Event release;
  rt::Event got_end;
  std::mutex mu;
  std::uint64_t received = 0;
  bool mismatch = false;
  std::atomic<bool> aborted{false};  // told to close with a reset

 private:
  std::uint64_t total_;
  std::uint64_t sent_ = 0;
  std::size_t reads_ = 0;
  bool cancelled_ = false;
};

// Lends a PatternLocal to a pump so the test can still look at it afterwards.
struct Borrowed final : LocalStream {
  std::shared_ptr<PatternLocal> p;
  bool fail_writes = false;  // a local client that has gone away
  awaitable<dorv::Result<std::size_t>> read_some(std::span<std::uint8_t> b) override { return p->read_some(b); }
  awaitable<dorv::Result<void>> write_all(std::span<const std::uint8_t> d) override {
    if (fail_writes) return [](std::span<const std::uint8_t>) -> awaitable<dorv::Result<void>> {
      co_return dorv::Error("the local client went away");
    }(d);
    return p->write_all(d);
  }
  awaitable<dorv::Result<void>> shutdown_write() override { return p->shutdown_write(); }
  void abort_on_close() override { p->aborted = true; }
  void cancel() override { p->cancel(); }
};
std::unique_ptr<Borrowed> lend(std::shared_ptr<PatternLocal> p, bool fail_writes = false) {
  auto b = std::make_unique<Borrowed>();
  b->p = std::move(p);
  b->fail_writes = fail_writes;
  return b;
}

// The device side: an endpoint that reads each stream's preamble and answers as told.
struct Device {
  // echo_past_end: echoes, then keeps writing after the client's end until a write is refused
  // (whether the refusal reaches a write before that end is a race of the test's own).
  enum class Mode { echo, echo_past_end, finish_first, hold, reset_midway, bursts };
  std::shared_ptr<QuicEndpoint> endpoint;
  Mode mode = Mode::echo;
  std::mutex mu;
  std::vector<std::vector<std::uint8_t>> preambles;
  std::size_t preamble_size = 21;
  std::vector<std::shared_ptr<QuicConnection>> conns;
  std::atomic<int> echoes_stopped{0};  // echo writes the client refused
  static constexpr std::size_t kResetAfter = 700'000;
  // Mode::bursts: bursts of pattern bytes, each sent once the client's local side has all before
  // it (its counts come through `taken`), then the end.
  std::size_t bursts = 0, burst_size = 0;
  std::shared_ptr<rt::Channel<std::uint64_t>> taken;

  static awaitable<void> serve_stream(Device* d, std::unique_ptr<QuicStream> s) {
    std::vector<std::uint8_t> pre;
    std::uint8_t buf[16384];
    while (pre.size() < d->preamble_size) {
      auto n = co_await s->read_some(std::span(buf, d->preamble_size - pre.size()));
      if (!n.ok() || *n == 0) co_return;
      pre.insert(pre.end(), buf, buf + *n);
    }
    {
      std::lock_guard lock(d->mu);
      d->preambles.push_back(pre);
    }
    if (d->mode == Mode::finish_first) {
      // Finishes at once, then keeps reading what the client still sends.
      std::vector<std::uint8_t> msg(1000);
      for (std::size_t i = 0; i < msg.size(); ++i) msg[i] = pattern_byte(i);
      (void)co_await s->write_all(msg);
      (void)co_await s->shutdown_write();
      for (;;) {
        auto n = co_await s->read_some(buf);
        if (!n.ok() || *n == 0) break;
      }
      co_return;
    }
    if (d->mode == Mode::reset_midway) {
      // Sends part of an answer, then drops the stream without ending it: a reset.
      std::vector<std::uint8_t> msg(kResetAfter);
      for (std::size_t i = 0; i < msg.size(); ++i) msg[i] = pattern_byte(i);
      (void)co_await s->write_all(msg);
      s->abort_on_close();
      co_return;
    }
    if (d->mode == Mode::bursts) {
      std::vector<std::uint8_t> msg(d->burst_size);
      for (std::uint64_t k = 0, at = 0; k < d->bursts; ++k) {
        for (std::size_t i = 0; i < msg.size(); ++i) msg[i] = pattern_byte(at + i);
        if (!(co_await s->write_all(msg)).ok()) co_return;
        at += msg.size();
        for (std::uint64_t got = 0; got < at;) {
          auto n = co_await d->taken->recv();
          if (!n) co_return;
          got = *n;
        }
      }
      (void)co_await s->shutdown_write();
      co_return;
    }
    if (d->mode == Mode::hold) {
      for (;;) {
        auto n = co_await s->read_some(buf);
        if (!n.ok() || *n == 0) break;
      }
      co_return;
    }
    for (;;) {
      auto n = co_await s->read_some(buf);
      if (!n.ok()) co_return;
      if (*n == 0) break;
      if (!(co_await s->write_all(std::span<const std::uint8_t>(buf, *n))).ok()) {
        ++d->echoes_stopped;
        co_return;
      }
    }
    if (d->mode == Mode::echo_past_end) {
      for (int i = 0; i < 4096; ++i) {
        if (!(co_await s->write_all(std::span<const std::uint8_t>(buf, sizeof buf))).ok()) {
          ++d->echoes_stopped;
          co_return;
        }
      }
    }
    (void)co_await s->shutdown_write();
  }
  static awaitable<void> serve_conn(Device* d, std::shared_ptr<QuicConnection> c) {
    for (;;) {
      auto s = co_await c->accept_bi();
      if (!s.ok()) co_return;
      asio::co_spawn(co_await asio::this_coro::executor, serve_stream(d, std::move(*s)), asio::detached);
    }
  }
  static awaitable<void> serve(Device* d) {
    for (;;) {
      auto c = co_await d->endpoint->accept();
      if (!c) co_return;
      {
        std::lock_guard lock(d->mu);
        d->conns.push_back(c);
      }
      asio::co_spawn(co_await asio::this_coro::executor, serve_conn(d, c), asio::detached);
    }
  }
};

awaitable<void> sleep_ms(int ms) {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await t.async_wait(asio::use_awaitable);
}

struct Fixture {
  std::shared_ptr<const RawKeyIdentity> device_id = identity(3), operator_id = identity(4);
  Device device;
  std::shared_ptr<QuicEndpoint> client;

  // Starts the device on the calling executor and makes the client endpoint pinned to `pin`.
  awaitable<void> start(std::optional<std::array<std::uint8_t, 32>> pin = std::nullopt) {
    auto ex = co_await asio::this_coro::executor;
    auto cfg = std::make_shared<ServerTlsConfig>();
    cfg->provider = CryptoProvider::create().value();
    cfg->identity = device_id;
    cfg->client_pin = std::make_shared<PinnedDeviceKey>(operator_id->spki(), cfg->provider);
    device.endpoint = QuicEndpoint::create(ex, udp_datagram_io(ex, loopback()).value(), cfg);
    asio::co_spawn(ex, Device::serve(&device), asio::detached);
    const auto key = pin ? *pin : device_id->public_key();
    client = quic_client_config(ex, udp_datagram_io(ex, loopback()).value(), device.endpoint->local_address(), key,
                                operator_id)
                 .value();
  }
  SocketAddr device_address() const {
    return SocketAddr(asio::ip::address_v4::loopback(), ntohs(reinterpret_cast<const sockaddr_in*>(
                                                                 device.endpoint->local_address().sa())->sin_port));
  }
  // Drops both endpoints and gives their shutdown (the closing datagrams, the end of their tasks)
  // time to run before the test's loop stops.
  awaitable<void> stop() {
    client.reset();
    {
      std::lock_guard lock(device.mu);
      device.conns.clear();
    }
    device.endpoint.reset();
    co_await sleep_ms(100);
  }
};

using Conn = std::shared_ptr<QuicConnection>;
using ConnectedBody = std::function<awaitable<void>(Fixture&, Conn&)>;

// What every test on a working connection shares: a device answering in `mode`, an operator
// endpoint pinned to it and one connection between them (the test fails if it cannot be made);
// afterwards the connection is dropped and both endpoints are stopped. `conn` is passed by
// reference: the test may drop it early, as a session does.
void with_connection(Device::Mode mode, ConnectedBody body) {
  runtime().block_on([](Device::Mode mode, ConnectedBody body) -> awaitable<void> {
    Fixture f;
    f.device.mode = mode;
    co_await f.start();
    auto conn = co_await quic_connect(f.client);
    EXPECT_TRUE(conn.ok()) << conn.error().joined();
    if (conn.ok()) {
      co_await body(f, *conn);
      conn->reset();
    }
    co_await f.stop();
  }(mode, std::move(body)));
}
void with_connection(ConnectedBody body) { with_connection(Device::Mode::echo, std::move(body)); }

std::shared_ptr<const std::vector<std::uint8_t>> ssh_preamble() {
  std::array<std::uint8_t, 16> secret{};
  for (std::size_t i = 0; i < 16; ++i) secret[i] = static_cast<std::uint8_t>(0xA0 + i);
  return std::make_shared<const std::vector<std::uint8_t>>(stream_preamble(secret, "ssh"));
}

TEST(StreamPreamble, SecretVersionAndCutName) {
  std::array<std::uint8_t, 16> secret{};
  secret.fill(0x5A);
  auto p = stream_preamble(secret, "ssh");
  ASSERT_EQ(p.size(), 21u);
  EXPECT_TRUE(std::equal(secret.begin(), secret.end(), p.begin()));
  EXPECT_EQ(p[16], 0x01);
  EXPECT_EQ(p[17], 3);
  EXPECT_EQ(std::string(p.begin() + 18, p.end()), "ssh");
  auto long_name = stream_preamble(secret, std::string(300, 'x'));
  ASSERT_EQ(long_name.size(), 16u + 2 + 255);
  EXPECT_EQ(long_name[17], 255);
}

// Runs `test` with application packets sealed on the endpoint's thread, then sealed and sent on
// a thread apart.
void both_sealings(const std::function<void()>& test) {
  for (const bool apart : {false, true}) {
    SCOPED_TRACE(apart ? "sealed and sent apart" : "sealed on the endpoint's thread");
    set_seal_apart(apart);
    test();
    set_seal_apart(std::nullopt);
  }
}

// Over loopback UDP, with application packets sealed on the endpoint's thread and on one apart,
// and received packets opened on one apart as well.
TEST(QuicEndpoint, HundredMebibytesThroughAStreamComeBackByteExact) {
  const auto test = [] {
    with_connection([](Fixture& f, Conn& conn) -> awaitable<void> {
      struct Case {
        const char* what;
        std::uint64_t total;
        std::vector<std::size_t> read_sizes;  // empty: every read as large as the buffer
      };
      const Case cases[] = {
          {"whole reads", 100ull << 20, {}},
          // Buffers go back and forth between the pump's two threads and are filled again: short
          // reads into buffers that last held a full one must carry only what each read gave, and
          // buffers of every capacity a read leaves (up to a whole local read) are filled again.
          {"reads of every size into reused buffers", 24ull << 20,
           {131072, 131072, 1, 70000, 262144, 4096, 131071, 65536, 262144, 200000, 131073, 17}},
      };
      for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto dp = std::make_shared<DataPlane>();
        auto local = std::make_shared<PatternLocal>(c.total);
        local->read_sizes = c.read_sizes;
        // On a worker of its own, as the session runs it: every stream call crosses to the endpoint.
        auto pump = rt::spawn("quic stream", stream_pump(conn, ssh_preamble(), lend(local), OpenStreamGuard(dp)));
        (void)co_await pump.join();
        EXPECT_EQ(local->received, c.total);
        EXPECT_FALSE(local->mismatch);
        EXPECT_EQ(dp->open_streams.load(), 0u);
      }
      EXPECT_EQ(f.device.preambles.size(), std::size(cases));
      if (!f.device.preambles.empty()) {
        EXPECT_EQ(f.device.preambles[0], *ssh_preamble());
      }
      const auto totals = conn->udp_totals();
      EXPECT_GT(totals.sent_bytes, 100ull << 20);
      EXPECT_GT(totals.received_bytes, 100ull << 20);
    });
  };
  set_open_apart(false);
  both_sealings(test);
  SCOPED_TRACE("opened apart as well");
  set_open_apart(true);
  test();
  set_open_apart(std::nullopt);
}

TEST(QuicEndpoint, EchoIsExactAndBothHalfClosesPass) {
  with_connection([](Fixture& f, Conn& conn) -> awaitable<void> {
    {
      // The client ends its side first: the echo still comes back in full, then the end.
      auto dp = std::make_shared<DataPlane>();
      auto local = std::make_shared<PatternLocal>(3'000'000);
      co_await stream_pump(conn, ssh_preamble(), lend(local), OpenStreamGuard(dp));
      EXPECT_EQ(local->received, 3'000'000u);
      EXPECT_FALSE(local->mismatch);
      EXPECT_TRUE(local->got_end.is_set());
    }
    {
      // The device ends its side first: the local client is half-closed and can still send.
      f.device.mode = Device::Mode::finish_first;
      auto dp = std::make_shared<DataPlane>();
      auto local = std::make_shared<PatternLocal>(500'000);
      local->hold_open = true;
      auto pump = rt::spawn("quic stream", stream_pump(conn, ssh_preamble(), lend(local), OpenStreamGuard(dp)));
      co_await local->got_end.wait();
      EXPECT_EQ(local->received, 1000u);
      EXPECT_FALSE(pump.is_finished());
      EXPECT_EQ(dp->open_streams.load(), 1u);
      local->release.set();
      (void)co_await pump.join();
      EXPECT_EQ(dp->open_streams.load(), 0u);
    }
  });
}

// The device resets the stream part way through its answer, the pump's local side on another
// thread than the connection: the local client gets only bytes the device sent, in order, and a
// reset instead of a clean end, which would pass a cut answer off as whole.
TEST(QuicEndpoint, AResetMidwayResetsTheLocalSideWithNothingButTheDevicesBytes) {
  with_connection(Device::Mode::reset_midway, [](Fixture&, Conn& conn) -> awaitable<void> {
    auto dp = std::make_shared<DataPlane>();
    auto local = std::make_shared<PatternLocal>(0);
    auto pump = rt::spawn("quic stream", stream_pump(conn, ssh_preamble(), lend(local), OpenStreamGuard(dp)));
    (void)co_await pump.join();
    EXPECT_LE(local->received, Device::kResetAfter);
    EXPECT_FALSE(local->mismatch);
    EXPECT_TRUE(local->aborted.load());
    EXPECT_FALSE(local->got_end.is_set());
    EXPECT_EQ(dp->open_streams.load(), 0u);
  });
}

// The local client stops taking data while the device still echoes: the device is told to stop
// sending, and the pump (its local side on another thread than the connection) still ends.
TEST(QuicEndpoint, ALocalWriteFailureStopsThePeerAndEndsThePump) {
  with_connection(Device::Mode::echo_past_end, [](Fixture& f, Conn& conn) -> awaitable<void> {
    auto dp = std::make_shared<DataPlane>();
    auto local = std::make_shared<PatternLocal>(4'000'000);
    auto pump = rt::spawn("quic stream", stream_pump(conn, ssh_preamble(), lend(local, true), OpenStreamGuard(dp)));
    (void)co_await pump.join();
    EXPECT_EQ(dp->open_streams.load(), 0u);
    EXPECT_EQ(local->received, 0u);
    for (int i = 0; i < 400 && f.device.echoes_stopped.load() == 0; ++i) co_await sleep_ms(5);
    EXPECT_EQ(f.device.echoes_stopped.load(), 1);
  });
}

// Two operators on one device endpoint: their datagrams go to their own connections while both
// stream at once, and the second carries on exact while the first ends and is let go (its ids
// leave the device's routing under the second's traffic).
TEST(QuicEndpoint, TwoConnectionsOnOneEndpointStayApartWhileOneEnds) {
  with_connection([](Fixture& f, Conn& conn) -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto other_ep = quic_client_config(ex, udp_datagram_io(ex, loopback()).value(), f.device.endpoint->local_address(),
                                       f.device_id->public_key(), f.operator_id)
                        .value();
    auto other = co_await quic_connect(other_ep);
    EXPECT_TRUE(other.ok()) << other.error().joined();
    if (!other.ok()) co_return;
    auto dp = std::make_shared<DataPlane>();
    auto exact = [](const PatternLocal& l, std::uint64_t n) { return l.received == n && !l.mismatch; };
    {
      auto a = std::make_shared<PatternLocal>(4'000'000), b = std::make_shared<PatternLocal>(3'000'000);
      auto pa = rt::spawn("a", stream_pump(conn, ssh_preamble(), lend(a), OpenStreamGuard(dp)));
      auto pb = rt::spawn("b", stream_pump(*other, ssh_preamble(), lend(b), OpenStreamGuard(dp)));
      (void)co_await pa.join();
      (void)co_await pb.join();
      EXPECT_TRUE(exact(*a, 4'000'000));
      EXPECT_TRUE(exact(*b, 3'000'000));
    }
    auto c = std::make_shared<PatternLocal>(12'000'000);
    auto pc = rt::spawn("c", stream_pump(*other, ssh_preamble(), lend(c), OpenStreamGuard(dp)));
    conn->close(0, "");
    (void)co_await pc.join();
    EXPECT_TRUE(exact(*c, 12'000'000));
    EXPECT_FALSE((*other)->close_error().has_value());
    other->reset();
    other_ep.reset();
  });
}

TEST(QuicEndpoint, AWrongDeviceKeyIsRefused) {
  runtime().block_on([]() -> awaitable<void> {
    Fixture f;
    co_await f.start(identity(99)->public_key());
    auto conn = co_await quic_connect(f.client);
    EXPECT_FALSE(conn.ok());
    if ((conn.ok())) co_return;
    const auto text = conn.error().joined();
    EXPECT_NE(text.find("invalid peer certificate: application verification failure"), std::string::npos) << text;
    co_await f.stop();
  }());
}

TEST(QuicEndpoint, CloseDataPlaneWaitsForAnOpenStreamThenEndsItsPumpAndReportsOnce) {
  capture().take();
  with_connection(Device::Mode::hold, [](Fixture& f, Conn& conn) -> awaitable<void> {
    auto dp = std::make_shared<DataPlane>();
    set_current_path(*dp, conn, f.client);
    std::mutex mu;
    std::vector<dorv_protocol::control::ControlMessage::DpStats> sent;
    auto reporter = std::make_shared<StatsReporter>();
    reporter->sid = "sid";
    reporter->connection = conn;
    reporter->traffic = dp->traffic;
    dp->traffic->record.on_direct = true;
    reporter->sink = [&](dorv_protocol::control::ControlMessage m) {
      std::lock_guard lock(mu);
      if (auto* s = m.get<dorv_protocol::control::ControlMessage::DpStats>()) sent.push_back(*s);
    };
    replace_shared_handle(*dp, reporter);
    auto ticker = rt::spawn("stats", stats_ticker(reporter));

    auto local = std::make_unique<PatternLocal>(10'000);
    local->hold_open = true;
    auto pump = rt::spawn("quic stream", stream_pump(conn, ssh_preamble(), std::move(local), OpenStreamGuard(dp)));
    while (f.device.preambles.empty()) co_await sleep_ms(5);
    conn.reset();
    co_await close_data_plane(dp, kStreamDrainLimit, kGoodbyeLimit);
    auto lines = capture().take();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "closing with 1 stream(s) still open after 300ms"), lines.end());
    // The closed connection ends the pump and the ticker.
    (void)co_await pump.join();
    (void)co_await ticker.join();
    EXPECT_EQ(dp->open_streams.load(), 0u);
    finish_stats(*dp);
    {
      std::lock_guard lock(mu);
      EXPECT_EQ(sent.size(), 1u);
      if (sent.size() == 1u) {
        EXPECT_EQ(sent[0].path, dorv_protocol::control::PathKind::Direct);
        EXPECT_GT(sent[0].tx, 0u);
        EXPECT_GT(sent[0].rx, 0u);
        EXPECT_EQ(sent[0].final, std::optional<bool>(true));
      }
    }
    replace_shared_handle(*dp, nullptr);
    reporter.reset();
  });
}

TEST(QuicEndpoint, OpenWaitsForAFreeStreamAndFailsWhenTheConnectionEnds) {
  with_connection(Device::Mode::hold, [](Fixture&, Conn& conn) -> awaitable<void> {
    std::vector<std::unique_ptr<QuicStream>> held;
    for (int i = 0; i < 100; ++i) {
      auto s = co_await conn->open_bi();
      EXPECT_TRUE(s.ok());
      if (!s.ok()) co_return;
      const std::uint8_t b = 1;
      (void)co_await (*s)->write_all(std::span(&b, 1));
      held.push_back(std::move(*s));
    }
    // The device allows 100 at once: the 101st waits; the connection's end releases it with an error.
    auto waiting = rt::spawn("open", [](std::shared_ptr<QuicConnection> c) -> awaitable<bool> {
      auto s = co_await c->open_bi();
      co_return s.ok();
    }(conn));
    co_await sleep_ms(50);
    EXPECT_FALSE(waiting.is_finished());
    conn->close(0, "");
    auto r = co_await waiting.join();
    EXPECT_TRUE(r.ok());
    if (!r.ok()) co_return;
    EXPECT_FALSE(*r);
    held.clear();
  });
}

std::uint16_t port_of(const Address& a) { return ntohs(reinterpret_cast<const sockaddr_in*>(a.sa())->sin_port); }

// Waits (boundedly) until `done` holds.
awaitable<bool> eventually(std::function<bool()> done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) co_return true;
    co_await sleep_ms(5);
  }
  co_return done();
}

using Socket = std::shared_ptr<UdpSocket>;
using TwoSocketsBody = std::function<awaitable<void>(Fixture&, const SocketAddr& device, const Socket&, const Socket&)>;

// Under both sealings: a started device, its address, and two UDP sockets of the transport for
// the operator's paths (the test fails without them).
void with_two_sockets(TwoSocketsBody body) {
  both_sealings([&body] {
    runtime().block_on([](const TwoSocketsBody& body) -> awaitable<void> {
      Fixture f;
      co_await f.start();
      const SocketAddr device = f.device_address();
      auto a = co_await bind_udp_any();
      auto b = co_await bind_udp_any();
      EXPECT_TRUE(a.ok() && b.ok());
      if (!a.ok() || !b.ok()) co_return;
      co_await body(f, device, *a, *b);
    }(body));
  });
}

// A live connection moves from one datagram connection to another while a stream keeps flowing
// both ways, and back to the first, as the path upgrade moves it between the relay and a direct
// path: the bytes arrive exact and the device follows each move.
TEST(QuicEndpoint, RebindMovesALiveConnectionToAnotherPathAndBack) {
  with_two_sockets([](Fixture& f, const SocketAddr& device, const Socket& a, const Socket& b) -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    const auto port_a = a->local_addr()->port(), port_b = b->local_addr()->port();
    auto conn_a = std::make_shared<SocketConn>(a);
    auto conn_b = std::make_shared<SocketConn>(b);
    auto client = quic_client_config(ex, conn_a, device, f.device_id->public_key(), f.operator_id);
    EXPECT_TRUE(client.ok());
    if (!client.ok()) co_return;
    f.client = *client;
    auto conn = co_await quic_connect(f.client);
    EXPECT_TRUE(conn.ok()) << conn.error().joined();
    if (!conn.ok()) co_return;
    auto device_remote = [&f]() -> std::uint16_t {
      std::lock_guard lock(f.device.mu);
      return f.device.conns.empty() ? 0 : port_of(f.device.conns[0]->remote());
    };
    EXPECT_EQ(device_remote(), port_a);

    constexpr std::uint64_t kTotal = 24ull << 20;
    auto dp = std::make_shared<DataPlane>();
    auto local = std::make_shared<PatternLocal>(kTotal);
    auto pump = rt::spawn("quic stream", stream_pump(*conn, ssh_preamble(), lend(local), OpenStreamGuard(dp)));
    auto echoed = [local] {
      std::lock_guard lock(local->mu);
      return local->received;
    };

    EXPECT_TRUE(co_await eventually([&] { return echoed() > kTotal / 4; }));
    auto moved = co_await f.client->rebind(TurnUdp::as_datagram_io(turn_relay_path(ex, conn_b, device, std::nullopt)));
    EXPECT_TRUE(moved.ok()) << moved.error().joined();
    EXPECT_EQ(port_of(f.client->local_address()), port_b);
    EXPECT_TRUE(co_await eventually([&] { return device_remote() == port_b; }));
    const auto at_move = echoed();
    EXPECT_TRUE(co_await eventually([&] { return echoed() > at_move + kTotal / 4; }));

    auto back = co_await f.client->rebind(TurnUdp::as_datagram_io(turn_relay_path(ex, conn_a, device, std::nullopt)));
    EXPECT_TRUE(back.ok()) << back.error().joined();
    EXPECT_TRUE(co_await eventually([&] { return device_remote() == port_a; }));

    (void)co_await pump.join();
    EXPECT_EQ(local->received, kTotal);
    EXPECT_FALSE(local->mismatch);
    EXPECT_FALSE((*conn)->close_error().has_value());
    const auto counts = (*conn)->udp_counts();
    EXPECT_GT(counts.sent, 0u);
    EXPECT_GT(counts.received, 0u);

    // The device side does not move.
    auto refused = co_await f.device.endpoint->rebind(udp_datagram_io(ex, loopback()).value());
    EXPECT_FALSE(refused.ok());
    conn->reset();
    co_await f.stop();
  });
}


// A datagram connection that sends to a peer of its own (a direct path standing in for the relay
// address the connection knows, as after an upgrade) does so from the sealing thread too: the
// bytes come back exact and nothing reaches the address the connection was made with.
TEST(QuicEndpoint, APathThatSendsToItsOwnPeerDoesSoWhereverItIsSealed) {
  with_two_sockets([](Fixture& f, const SocketAddr& device, const Socket& a, const Socket& known) -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    const SocketAddr known_addr(asio::ip::address_v4::loopback(), known->local_addr()->port());
    const auto known_as = Address::from(known_addr.data(), static_cast<socklen_t>(known_addr.size()));
    auto path = turn_relay_path(ex, std::make_shared<SocketConn>(a), device, known_addr);
    f.client = quic::quic_client_config(ex, TurnUdp::as_datagram_io(path), known_as, f.device_id->public_key(),
                                        f.operator_id)
                   .value();
    auto conn = co_await quic_connect(f.client);
    EXPECT_TRUE(conn.ok()) << conn.error().joined();
    if (!conn.ok()) co_return;
    constexpr std::uint64_t kTotal = 8ull << 20;
    auto dp = std::make_shared<DataPlane>();
    auto local = std::make_shared<PatternLocal>(kTotal);
    co_await stream_pump(*conn, ssh_preamble(), lend(local), OpenStreamGuard(dp));
    EXPECT_EQ(local->received, kTotal);
    EXPECT_FALSE(local->mismatch);
    EXPECT_EQ(known->raw().available(), 0u);
    conn->reset();
    co_await f.stop();
  });
}

// Two datagram paths of the operator and one of the device, in memory. The device answers on the
// path the test names, as a device that has not heard the operator on its new path yet does.
struct MemWire {
  using Inbox = rt::Channel<std::vector<std::uint8_t>>;
  std::shared_ptr<Inbox> device_in = Inbox::unbounded(), a_in = Inbox::unbounded(), b_in = Inbox::unbounded();
  std::atomic<bool> device_to_b{false};
  std::atomic<std::uint64_t> device_sent{0}, b_sent{0};
  std::atomic<bool> a_closed{false};
  // How many datagrams the device had sent when the operator's first one came over path B.
  std::atomic<std::uint64_t> device_sent_at_first_b{~std::uint64_t{0}};
  // Sees every datagram either side sends (on the sender's thread), when set before the start.
  std::function<void(std::span<const std::uint8_t>)> inspect;
  // Sees every datagram to the device after `inspect` and may change it; true: it also goes a
  // second time, unchanged, right after.
  std::function<bool(std::vector<std::uint8_t>&)> to_device;
  // Path A's sends from another thread wait while `a_held`, as on a path that is full.
  std::mutex a_mu;
  std::condition_variable a_cv;
  bool a_held = false;
  std::atomic<bool> a_holding{false};  // a send is waiting there
  std::atomic<std::uint64_t> a_thread_sent{0};
  void hold_a(bool on) {
    {
      std::lock_guard lock(a_mu);
      a_held = on;
    }
    a_cv.notify_all();
  }
};

class MemPath final : public DatagramIo {
 public:
  enum class Side { a, b, device };
  // `threaded`: the path may be sent on from another thread.
  MemPath(std::shared_ptr<MemWire> w, Side side, std::uint16_t port, bool threaded = false)
      : w_(std::move(w)), side_(side), local_(loopback(port)), threaded_(threaded) {}
  Address local_address() const override { return local_; }
  bool can_send_apart() const override { return threaded_; }
  std::shared_ptr<DatagramSender> thread_sender() override {
    if (!threaded_) return nullptr;
    struct Sender final : DatagramSender {
      std::shared_ptr<MemWire> w;
      Side side;
      void send(const Address&, std::span<const std::uint8_t> data, std::span<const std::size_t> sizes) override {
        if (side == Side::a) {
          std::unique_lock lock(w->a_mu);
          w->a_holding = w->a_held;
          w->a_cv.wait(lock, [&] { return !w->a_held; });
          w->a_holding = false;
          w->a_thread_sent += sizes.size();
        }
        deliver(*w, side, data, sizes);
      }
    };
    auto s = std::make_shared<Sender>();
    s->w = w_;
    s->side = side_;
    return s;
  }
  awaitable<dorv::Result<void>> receive(RecvBatch& batch) override {
    auto in = inbox();
    auto first = co_await in->recv();
    if (!first) co_return dorv::Error("the path is closed");
    add(batch, *first);
    while (auto more = in->try_recv()) add(batch, *more);
    co_return dorv::Result<void>();
  }
  awaitable<void> send(const Address&, std::span<const std::uint8_t> data, std::span<const std::size_t> sizes) override {
    deliver(*w_, side_, data, sizes);
    co_return;
  }
  void close() override {
    if (side_ == Side::a) w_->a_closed = true;
    inbox()->close();
  }

 private:
  static void deliver(MemWire& w, Side side, std::span<const std::uint8_t> data, std::span<const std::size_t> sizes) {
    std::size_t off = 0;
    for (auto n : sizes) {
      std::vector<std::uint8_t> d(data.begin() + static_cast<std::ptrdiff_t>(off),
                                  data.begin() + static_cast<std::ptrdiff_t>(off + n));
      off += n;
      if (w.inspect) w.inspect(d);
      if (side == Side::device) {
        ++w.device_sent;
        (void)(w.device_to_b ? w.b_in : w.a_in)->try_send(d);
        continue;
      }
      if (side == Side::b && w.b_sent++ == 0) w.device_sent_at_first_b = w.device_sent.load();
      if (w.to_device) {
        auto copy = d;
        if (w.to_device(d)) {
          (void)w.device_in->try_send(d);
          d = std::move(copy);
        }
      }
      (void)w.device_in->try_send(d);
    }
  }
  std::shared_ptr<MemWire::Inbox> inbox() const {
    return side_ == Side::a ? w_->a_in : side_ == Side::b ? w_->b_in : w_->device_in;
  }
  void add(RecvBatch& batch, const std::vector<std::uint8_t>& d) {
    batch.data.insert(batch.data.end(), d.begin(), d.end());
    batch.sizes.push_back(d.size());
    // The device sees one operator address whatever path it came over, like the lab agent.
    batch.from.push_back(loopback(side_ == Side::device ? 50000 : 50001));
  }
  std::shared_ptr<MemWire> w_;
  Side side_;
  Address local_;
  bool threaded_;
};

// A device endpoint and an operator one pinned to it, over `wire` (the operator on its path A).
struct MemEnds {
  std::shared_ptr<QuicEndpoint> device, client;
};
MemEnds mem_ends(const asio::any_io_executor& ex, const std::shared_ptr<MemWire>& wire, const Fixture& f,
               bool threaded = true) {
  auto cfg = std::make_shared<ServerTlsConfig>();
  cfg->provider = CryptoProvider::create().value();
  cfg->identity = f.device_id;
  MemEnds e;
  e.device = QuicEndpoint::create(ex, std::make_unique<MemPath>(wire, MemPath::Side::device, 50001, threaded), cfg);
  e.client = quic_client_config(ex, std::make_unique<MemPath>(wire, MemPath::Side::a, 50000, threaded), loopback(50001),
                                f.device_id->public_key(), f.operator_id)
                 .value();
  return e;
}

// Right after a rebind the operator is heard on the new path with nothing of its own to send, and
// it still reads the old one, where the device goes on sending until it has heard it; the old path
// is let go once the new one carries the device's packets.
TEST(QuicEndpoint, ARebindSpeaksOnTheNewPathAtOnceAndKeepsReadingTheOldOne) {
  runtime().block_on([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto wire = std::make_shared<MemWire>();
    Fixture f;
    auto [device, client] = mem_ends(ex, wire, f);
    auto conn = co_await client->connect(*client->default_client, loopback(50001), {.keep_alive_ms = 0});
    EXPECT_TRUE(conn.ok()) << conn.error().joined();
    if (!conn.ok()) co_return;
    auto dconn = co_await device->accept();
    auto stream = co_await (*conn)->open_bi();
    EXPECT_TRUE(stream.ok());
    if (!dconn || !stream.ok()) co_return;
    const std::string hello = "hello";
    (void)co_await (*stream)->write_all(std::span(reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size()));
    auto dstream = co_await dconn->accept_bi();
    EXPECT_TRUE(dstream.ok());
    if (!dstream.ok()) co_return;
    std::uint8_t buf[64];
    (void)co_await (*dstream)->read_some(buf);

    auto got = std::make_shared<std::string>();
    auto got_mu = std::make_shared<std::mutex>();
    auto reading = rt::spawn("operator stream reader", [](std::unique_ptr<QuicStream> s, std::shared_ptr<std::string> got,
                                                         std::shared_ptr<std::mutex> mu) -> awaitable<void> {
      std::uint8_t b[256];
      for (;;) {
        auto n = co_await s->read_some(b);
        if (!n.ok() || *n == 0) co_return;
        std::lock_guard lock(*mu);
        got->append(reinterpret_cast<const char*>(b), *n);
      }
    }(std::move(*stream), got, got_mu));
    auto received = [got, got_mu] {
      std::lock_guard lock(*got_mu);
      return *got;
    };
    auto device_says = [&](std::string text) -> awaitable<void> {
      (void)co_await (*dstream)->write_all(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    };

    co_await sleep_ms(200);  // both sides quiet: nothing waits to be sent or acknowledged
    const auto device_before = wire->device_sent.load();
    auto moved = co_await client->rebind(std::make_unique<MemPath>(wire, MemPath::Side::b, 50002));
    EXPECT_TRUE(moved.ok());
    EXPECT_TRUE(co_await eventually([&] { return wire->b_sent > 0; }));
    EXPECT_EQ(wire->device_sent_at_first_b.load(), device_before);  // spoke first, unprompted

    co_await device_says("over the old path;");
    EXPECT_TRUE(co_await eventually([&] { return received() == "over the old path;"; }));
    EXPECT_FALSE(wire->a_closed);

    wire->device_to_b = true;
    co_await device_says("over the new one");
    EXPECT_TRUE(co_await eventually([&] { return received() == "over the old path;over the new one"; }));
    EXPECT_TRUE(co_await eventually([&] { return wire->a_closed.load(); }));
    EXPECT_FALSE((*conn)->close_error().has_value());

    reading.abort();
    dstream->reset();
    dconn.reset();
    conn->reset();
    client.reset();
    device.reset();
    co_await sleep_ms(100);
  }());
}

// A path whose close leaves a receive under way waiting (as a datagram connection that cannot
// interrupt its own read): the endpoint's reader lets it go the moment it is no longer read, with
// no datagram on it, after a rebind and when the endpoint stops.
class SilentPath final : public DatagramIo {
 public:
  explicit SilentPath(std::shared_ptr<std::atomic<int>> gone) : gone_(std::move(gone)) {}
  ~SilentPath() override { ++*gone_; }
  Address local_address() const override { return loopback(50010); }
  awaitable<dorv::Result<void>> receive(RecvBatch&) override {
    (void)co_await inbox_->recv();  // nothing ever comes
    co_return dorv::Error("the path is closed");
  }
  awaitable<void> send(const Address&, std::span<const std::uint8_t>, std::span<const std::size_t>) override {
    co_return;
  }
  void close() override {}

 private:
  std::shared_ptr<std::atomic<int>> gone_;
  std::shared_ptr<rt::Channel<int>> inbox_ = rt::Channel<int>::unbounded();
};

TEST(QuicEndpoint, AReaderLetsGoOfAPathAtOnceWhenItIsNoLongerRead) {
  runtime().block_on([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto gone = std::make_shared<std::atomic<int>>(0);
    auto client = QuicEndpoint::create(ex, std::make_unique<SilentPath>(gone));
    // The first rebind keeps the first path readable; the second lets it go.
    EXPECT_TRUE((co_await client->rebind(std::make_unique<SilentPath>(gone))).ok());
    EXPECT_TRUE((co_await client->rebind(std::make_unique<SilentPath>(gone))).ok());
    EXPECT_TRUE(co_await eventually([&] { return gone->load() == 1; }));
    client.reset();
    EXPECT_TRUE(co_await eventually([&] { return gone->load() == 3; }));
  }());
}

// The names of this process's threads.
std::vector<std::string> thread_names() {
  std::vector<std::string> out;
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(t.path() / "comm");
    std::string name;
    std::getline(comm, name);
    out.push_back(name);
  }
  return out;
}

// Endpoints made while it lives seal (and send) on a thread apart.
struct SealApart {
  SealApart() { set_seal_apart(true); }
  ~SealApart() { set_seal_apart(std::nullopt); }
};
struct OpenApart {
  OpenApart() { set_open_apart(true); }
  ~OpenApart() { set_open_apart(std::nullopt); }
};

std::ptrdiff_t sealing_threads() {
  const auto names = thread_names();
  return std::count(names.begin(), names.end(), "dorv-quic-seal");
}

std::ptrdiff_t opening_threads() {
  const auto names = thread_names();
  return std::count(names.begin(), names.end(), "dorv-quic-open");
}

// Application packets are sealed and opened on threads apart from the endpoint's: none may leave
// in the clear (a megabyte of zeros would show as runs of zeros), none is larger than 1200 bytes,
// the bytes arrive exact, and once both endpoints are gone so are their sealing and opening threads.
TEST(QuicEndpoint, NothingLeavesUnsealedAndTheSealersStopWithTheirEndpoints) {
  SealApart apart;
  OpenApart open_apart;
  runtime().block_on([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto wire = std::make_shared<MemWire>();
    auto clear_runs = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto oversized = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto short_headers = std::make_shared<std::atomic<std::uint64_t>>(0);
    wire->inspect = [=](std::span<const std::uint8_t> d) {
      if (d.size() > kDatagramSize) ++*oversized;
      if (d.empty() || (d[0] & 0x80)) return;
      ++*short_headers;
      std::size_t run = 0;
      for (auto b : d) {
        run = b ? 0 : run + 1;
        if (run == 32) {
          ++*clear_runs;
          return;
        }
      }
    };
    Fixture f;
    auto [device, client] = mem_ends(ex, wire, f);
    auto conn = co_await client->connect(*client->default_client, loopback(50001), {});
    EXPECT_TRUE(conn.ok()) << conn.error().joined();
    if (!conn.ok()) co_return;
    auto dconn = co_await device->accept();
    auto stream = co_await (*conn)->open_bi();
    EXPECT_TRUE(stream.ok());
    if (!dconn || !stream.ok()) co_return;
    const std::vector<std::uint8_t> zeros(1 << 20, 0);
    EXPECT_TRUE((co_await (*stream)->write_all(zeros)).ok());
    (void)co_await (*stream)->shutdown_write();
    auto dstream = co_await dconn->accept_bi();
    EXPECT_TRUE(dstream.ok());
    if (!dstream.ok()) co_return;
    std::uint64_t got = 0;
    bool all_zero = true;
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
      auto n = co_await (*dstream)->read_some(buf);
      if (!n.ok() || *n == 0) break;
      for (std::size_t i = 0; i < *n; ++i) all_zero &= buf[i] == 0;
      got += *n;
    }
    EXPECT_EQ(got, zeros.size());
    EXPECT_TRUE(all_zero);
    EXPECT_GT(short_headers->load(), 800u);
    EXPECT_EQ(clear_runs->load(), 0u);
    EXPECT_EQ(oversized->load(), 0u);
    EXPECT_EQ(sealing_threads(), 2);
    EXPECT_GE(opening_threads(), 1);  // the device's at least: the operator's gets few datagrams at a time
    dstream->reset();
    stream->reset();
    dconn.reset();
    conn->reset();
    client.reset();
    device.reset();
    EXPECT_TRUE(co_await eventually([] { return sealing_threads() == 0 && opening_threads() == 0; }));
  }());
}

// A connection over MemEnds with one stream open each way: the operator's and the device's ends.
struct MemStream {
  std::shared_ptr<QuicConnection> conn, dconn;
  std::unique_ptr<QuicStream> stream, dstream;
};
awaitable<std::optional<MemStream>> mem_stream(const MemEnds& e) {
  MemStream m;
  auto conn = co_await e.client->connect(*e.client->default_client, loopback(50001), {.keep_alive_ms = 0});
  EXPECT_TRUE(conn.ok()) << conn.error().joined();
  if (!conn.ok()) co_return std::nullopt;
  m.conn = *conn;
  m.dconn = co_await e.device->accept();
  auto stream = co_await m.conn->open_bi();
  if (!m.dconn || !stream.ok()) co_return std::nullopt;
  m.stream = std::move(*stream);
  const std::uint8_t hello[] = {'h', 'i'};
  (void)co_await m.stream->write_all(hello);
  auto dstream = co_await m.dconn->accept_bi();
  if (!dstream.ok()) co_return std::nullopt;
  m.dstream = std::move(*dstream);
  std::uint8_t buf[2];
  for (std::size_t got = 0; got < 2;) {
    auto n = co_await m.dstream->read_some(std::span(buf).subspan(got));
    if (!n.ok() || *n == 0) co_return std::nullopt;
    got += *n;
  }
  co_return m;
}

// Writes `data` on its own task (it waits for acknowledgements the test may hold back).
rt::Task<bool> spawn_writer(QuicStream& s, std::shared_ptr<const std::vector<std::uint8_t>> data, bool finish) {
  return rt::spawn("operator stream writer", [](QuicStream& s, std::shared_ptr<const std::vector<std::uint8_t>> d,
                                                bool finish) -> awaitable<bool> {
    auto w = co_await s.write_all(*d);
    if (finish) (void)co_await s.shutdown_write();
    co_return w.ok();
  }(s, std::move(data), finish));
}

std::shared_ptr<const std::vector<std::uint8_t>> pattern_bytes(std::size_t n) {
  auto d = std::make_shared<std::vector<std::uint8_t>>(n);
  for (std::size_t i = 0; i < n; ++i) (*d)[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return d;
}

// A connection over MemEnds sealing and sending apart, with a writer of `data` on its one stream
// whose batches path A holds back (as a full path would) when the body starts; the sealing threads
// are gone once both ends are.
struct Held {
  std::shared_ptr<MemWire> wire = std::make_shared<MemWire>();
  MemEnds ends;
  MemStream m;
  rt::Task<bool> writer;
};
using HeldBody = std::function<awaitable<void>(Held&)>;
void with_held_batches(std::shared_ptr<const std::vector<std::uint8_t>> data, bool finish, HeldBody body) {
  SealApart apart;
  runtime().block_on([](std::shared_ptr<const std::vector<std::uint8_t>> data, bool finish,
                        HeldBody body) -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Fixture f;
    Held h;
    h.ends = mem_ends(ex, h.wire, f);
    auto m = co_await mem_stream(h.ends);
    EXPECT_TRUE(m.has_value());
    if (!m) co_return;
    h.m = std::move(*m);
    h.wire->hold_a(true);
    h.writer = spawn_writer(*h.m.stream, std::move(data), finish);
    EXPECT_TRUE(co_await eventually([&] { return h.wire->a_holding.load(); }));
    co_await body(h);
    h.m = {};
    h.ends = {};
    EXPECT_TRUE(co_await eventually([] { return sealing_threads() == 0; }));
  }(std::move(data), finish, std::move(body)));
}

// Batches at the sealer for path A when the connection moves to a path only the endpoint's thread
// sends on (as a relay's) go out first, on A; the new path stays silent until they have, and the
// bytes arrive exact.
TEST(QuicEndpoint, BatchesAtTheSealerWhenARebindComesLeaveFirstOnTheirOwnPath) {
  const auto data = pattern_bytes(512 << 10);
  with_held_batches(data, true, [data](Held& h) -> awaitable<void> {
    auto moved = co_await h.ends.client->rebind(std::make_unique<MemPath>(h.wire, MemPath::Side::b, 50002, false));
    EXPECT_TRUE(moved.ok());
    co_await sleep_ms(50);
    EXPECT_EQ(h.wire->b_sent.load(), 0u);  // the new path's first packet waits behind them
    const auto a_before = h.wire->a_thread_sent.load();
    h.wire->device_to_b = true;
    h.wire->hold_a(false);
    EXPECT_TRUE(co_await eventually([&] { return h.wire->b_sent > 0; }));
    EXPECT_GT(h.wire->a_thread_sent.load(), a_before);
    std::vector<std::uint8_t> got, buf(65536);
    for (;;) {
      auto n = co_await h.m.dstream->read_some(buf);
      if (!n.ok() || *n == 0) break;
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    EXPECT_TRUE(got == *data);
    auto wrote = co_await h.writer.join();
    EXPECT_TRUE(wrote.ok() && *wrote);
  });
}

// An endpoint dropped while the sealer holds its batches: its close packet waits behind them (the
// device is still connected while they are held), then reaches the device, which ends at once
// rather than after its idle timeout; the sealing thread ends with the endpoint.
TEST(QuicEndpoint, TheClosePacketLeavesAfterTheBatchesInFlight) {
  with_held_batches(pattern_bytes(512 << 10), false, [](Held& h) -> awaitable<void> {
    h.m.stream->cancel();
    (void)co_await h.writer.join();
    h.m.stream.reset();
    h.m.conn.reset();
    h.ends.client.reset();
    co_await sleep_ms(50);
    EXPECT_FALSE(h.m.dconn->close_error().has_value());
    EXPECT_EQ(sealing_threads(), 2);
    h.wire->hold_a(false);
    EXPECT_TRUE(co_await eventually([&] { return h.m.dconn->close_error().has_value(); }));
    EXPECT_TRUE(co_await eventually([] { return sealing_threads() == 1; }));
  });
}

// Through the opening thread, batch after batch: a packet with a flipped bit goes to its
// connection unopened and is dropped there, one that comes again is dropped as a duplicate, and
// the stream's bytes still arrive exact and in order.
TEST(QuicEndpoint, CorruptAndRepeatedPacketsThroughTheOpeningThreadLeaveTheStreamExact) {
  OpenApart open_apart;
  runtime().block_on([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto wire = std::make_shared<MemWire>();
    auto short_headers = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto tampered = std::make_shared<std::atomic<std::uint64_t>>(0);
    wire->to_device = [=](std::vector<std::uint8_t>& d) {
      if (d.empty() || (d[0] & 0x80)) return false;
      const auto n = ++*short_headers;
      if (n % 41 == 0) {
        const std::size_t at[] = {0, 1, d.size() / 2, d.size() - 1};
        d[at[*tampered % 4]] ^= 0x10;
        ++*tampered;
        return true;  // then the packet as it was sent
      }
      return n % 53 == 0;  // the same packet twice
    };
    Fixture f;
    auto ends = mem_ends(ex, wire, f);
    auto m = co_await mem_stream(ends);
    EXPECT_TRUE(m.has_value());
    if (!m) co_return;
    const auto data = pattern_bytes(6 << 20);
    auto writer = spawn_writer(*m->stream, data, true);
    std::vector<std::uint8_t> got, buf(65536);
    for (;;) {
      auto n = co_await m->dstream->read_some(buf);
      if (!n.ok() || *n == 0) break;
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    const auto wrote = co_await writer.join();
    EXPECT_TRUE(wrote.ok() && *wrote);
    EXPECT_EQ(got.size(), data->size());
    EXPECT_TRUE(got == *data);
    EXPECT_GT(tampered->load(), 50u);
    EXPECT_GE(opening_threads(), 1);
    EXPECT_EQ(m->dconn->close_error().has_value(), false);
    m.reset();
    ends.client.reset();
    ends.device.reset();
    EXPECT_TRUE(co_await eventually([] { return opening_threads() == 0; }));
  }());
}

// The device sends in bursts, each only once the operator's local side (on another thread than
// the connection) has taken all before it, so that side sleeps between bursts, with received
// packets opened on a thread apart: every wake-up of that side must come, the one for the end of
// each burst too, or the stream stops with data waiting.
TEST(QuicEndpoint, ALocalSideThatSleepsBetweenBurstsGetsEveryByte) {
  OpenApart open_apart;
  with_connection(Device::Mode::bursts, [](Fixture& f, Conn& conn) -> awaitable<void> {
    constexpr std::size_t kBursts = 24, kBurst = 300'000;
    auto taken = rt::Channel<std::uint64_t>::unbounded();
    f.device.bursts = kBursts;
    f.device.burst_size = kBurst;
    f.device.taken = taken;
    auto dp = std::make_shared<DataPlane>();
    auto local = std::make_shared<PatternLocal>(0);
    local->progress = taken;
    auto pump = rt::spawn("quic stream", stream_pump(conn, ssh_preamble(), lend(local), OpenStreamGuard(dp)));
    EXPECT_TRUE(co_await eventually([&] { return local->got_end.is_set(); }));
    EXPECT_EQ(local->received, kBursts * kBurst);
    EXPECT_FALSE(local->mismatch);
    EXPECT_GE(opening_threads(), 1);
    taken->close();
    conn.reset();
    (void)co_await pump.join();
  });
}

}  // namespace
