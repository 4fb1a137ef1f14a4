// The lab agent's QUIC side as its own process, with the lab's echo services behind it: the
// operator's endpoint and stream pump in this process connect to it over loopback UDP.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>

#include "dorv/runtime/event.hpp"
#include "dorv/runtime/runtime.hpp"
#include "dorv/runtime/task.hpp"
#include "dorv/turn/quic.hpp"
#include "dorv/session/opkey.hpp"
#include "support/run_program.hpp"
#include "support/test_runtime.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace rt = dorv::rt;
using namespace dorv_turn;
using namespace dorv_turn::quic;
using asio::awaitable;

rt::Runtime& runtime() { return dorv_test::test_runtime(); }

// The byte depends only on the position, so sender and checker need no shared buffer. Positions 0,
// 1 and 2 give 0, 239 and 222. The sequence repeats after 524288 bytes, so a shorter loss or shift
// shows up as a mismatch.
std::uint8_t pattern_byte(std::uint64_t i) { return static_cast<std::uint8_t>((i * 2654435761u) >> 11); }

// Sends `total` pattern bytes then its end; checks what comes back against the pattern.
class PatternLocal final : public LocalStream {
 public:
  explicit PatternLocal(std::uint64_t total) : total_(total) {}
  awaitable<dorv::Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    // Zero bytes is how a local stream reports its end, so the pump learns here that the request
    // is complete.
    if (sent_ == total_) co_return std::size_t{0};
    // The smaller value is chosen in 64 bits before narrowing. With a total of 1000 and a
    // 4096-byte buffer the first call gives 1000 bytes and the next gives 0.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), total_ - sent_));
    for (std::size_t i = 0; i < n; ++i) buf[i] = pattern_byte(sent_ + i);
    sent_ += n;
    co_return n;
  }
  awaitable<dorv::Result<void>> write_all(std::span<const std::uint8_t> data) override {
    // Checking follows the running count and not the chunk borders, so it does not matter how the
    // reply is split. One wrong byte sets `mismatch` for good, and counting goes on.
    for (auto b : data) {
      if (b != pattern_byte(received)) mismatch = true;
      ++received;
    }
    co_return dorv::Result<void>();
  }
  awaitable<dorv::Result<void>> shutdown_write() override {
    // This tells a reply that was properly ended from one that merely stopped arriving.
    got_end = true;
    co_return dorv::Result<void>();
  }
  // Nothing needs interrupting, because none of the other calls ever suspends.
  void cancel() override {}
  std::uint64_t received = 0;
  bool mismatch = false;
  bool got_end = false;

 private:
  std::uint64_t total_, sent_ = 0;
};

// The pump takes ownership of the stream it is given. This wrapper is what it owns, while the
// shared `PatternLocal` behind it survives for the test to read its counters. `p` must be set
// before the wrapper is handed over.
struct Borrowed final : LocalStream {
  std::shared_ptr<PatternLocal> p;
  awaitable<dorv::Result<std::size_t>> read_some(std::span<std::uint8_t> b) override { return p->read_some(b); }
  awaitable<dorv::Result<void>> write_all(std::span<const std::uint8_t> d) override { return p->write_all(d); }
  awaitable<dorv::Result<void>> shutdown_write() override { return p->shutdown_write(); }
  void cancel() override {}
};

// How long the echo services and the agent have to say they are ready.
constexpr std::chrono::milliseconds kStartLimit{10000};

// One agent process with its echo services, shared by the tests here. The services start first
// because the agent's command line needs their ports. On destruction the directory goes first,
// then the agent, then the services.
struct Lab {
  std::optional<dorv_test::OutputChild> services, agent;
  fs::path dir;
  dorv_session::opkey::Seed device = dorv_session::opkey::Seed::random();
  dorv_session::opkey::Seed operator_seed = dorv_session::opkey::Seed::random();
  std::array<std::uint8_t, 16> secret{};
  std::uint16_t quic_port = 0;

  Lab() {
    // The bytes run 1, 8, 15 and so on up to 106, all different, so a swapped or shifted byte
    // changes the secret.
    for (std::size_t i = 0; i < 16; ++i) secret[i] = static_cast<std::uint8_t>(i * 7 + 1);
    // The process id keeps test processes running at the same time out of each other's files.
    dir = fs::temp_directory_path() / ("dorv-quic-device-" + std::to_string(getpid()));
    fs::create_directories(dir);
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the agent is started to read it.
    std::ofstream(dir / "seed") << dorv_session::opkey::b64url(device.bytes.data(), 32);
    std::ofstream(dir / "secret") << dorv_session::opkey::b64url(secret.data(), 16);
    services.emplace(std::vector<std::string>{"python3", std::string(DORV_SOURCE_DIR) + "/lab/echo/echo_services.py"});
    unsigned short echo = 0, late = 0, discard = 0, udp = 0;
    // If the line does not match, the ports keep their zeros.
    std::sscanf(services->line_starting("ports ", kStartLimit).c_str(), "ports %hu %hu %hu %hu", &echo, &late, &discard,
                &udp);
    const auto op_key = dorv_session::opkey::public_key_b64(operator_seed);
    agent.emplace(std::vector<std::string>{
        std::string(DORV_BINARY_DIR) + "/lab/agent/dorv-lab-agent", "--seed-file", (dir / "seed").string(),
        "--quic-listen", "127.0.0.1:0", "--quic-secret-file", (dir / "secret").string(), "--operator-key", op_key,
        "--service", "echo=tcp:127.0.0.1:" + std::to_string(echo), "--service",
        "late=tcp:127.0.0.1:" + std::to_string(late), "--service", "secret=deny"});
    // The agent was asked for port 0, so the port it really got is learned from its output. It
    // stays 0 when no such line is read, which each test asserts against before connecting.
    std::sscanf(agent->line_starting("quic-port ", kStartLimit).c_str(), "quic-port %hu", &quic_port);
  }
  ~Lab() { fs::remove_all(dir); }

  Address peer() const {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(quic_port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return Address::from(reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  // Derived from the same seed that was written to the agent's seed file, so this is the key a
  // correct agent must present.
  std::array<std::uint8_t, 32> device_key() const {
    return RawKeyIdentity::from_ed25519_seed(device.bytes).value()->public_key();
  }
};

// Built on the first call and kept until the process exits, so the tests share one agent and its
// start-up cost.
Lab& lab() {
  static Lab l;
  return l;
}

Address any_v4() {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return Address::from(reinterpret_cast<sockaddr*>(&sa), sizeof sa);
}

// `pin` is the device key the far end must prove. The operator identity matches the agent's
// `--operator-key` in every call, so only the pin decides between the tests. Set-up failures throw
// through `value()`, while a failed handshake is returned for the caller to judge.
awaitable<dorv::Result<std::shared_ptr<QuicConnection>>> connect(std::array<std::uint8_t, 32> pin) {
  auto ex = co_await asio::this_coro::executor;
  auto id = RawKeyIdentity::from_ed25519_seed(lab().operator_seed.bytes).value();
  auto ep = quic_client_config(ex, udp_datagram_io(ex, any_v4()).value(), lab().peer(), pin, id).value();
  co_return co_await quic_connect(ep);
}

// Runs one pump for `service` (with `secret`) and gives back its local stream.
awaitable<std::shared_ptr<PatternLocal>> pump(std::shared_ptr<QuicConnection> conn, std::string service,
                                              std::array<std::uint8_t, 16> secret, std::uint64_t bytes) {
  auto dp = std::make_shared<DataPlane>();
  auto local = std::make_shared<PatternLocal>(bytes);
  auto b = std::make_unique<Borrowed>();
  b->p = local;
  auto pre = std::make_shared<const std::vector<std::uint8_t>>(stream_preamble(secret, service));
  auto t = rt::spawn("quic stream", stream_pump(conn, pre, std::move(b), OpenStreamGuard(dp)));
  (void)co_await t.join();
  // The guard counted this stream as open. The count has to be back at zero once the task is
  // joined, for refused streams as well.
  EXPECT_EQ(dp->open_streams.load(), 0u);
  co_return local;
}

TEST(QuicDevice, ServicesAnswerThroughTheAgentAndBadPreamblesAreRefused) {
  ASSERT_NE(lab().quic_port, 0);
  runtime().block_on([]() -> awaitable<void> {
    auto conn = co_await connect(lab().device_key());
    EXPECT_TRUE(conn.ok()) << (conn.ok() ? "" : conn.error().joined());
    if (!conn.ok()) co_return;
    struct Case {
      const char* service;
      bool right_secret;
      std::uint64_t bytes;
      bool answered;
    };
    // The two answered cases move enough data to need many reads and writes. The refused ones
    // cover a wrong secret, a name the agent was never given, and a service it was told to deny.
    for (const Case& c : {Case{"echo", true, 20'000'000, true}, Case{"late", true, 300'000, true},
                          Case{"echo", false, 1000, false}, Case{"nosuch", true, 1000, false},
                          Case{"secret", true, 1000, false}}) {
      SCOPED_TRACE(std::string(c.service) + (c.right_secret ? "" : " with a wrong secret"));
      auto secret = lab().secret;
      // One flipped bit is enough to make the secret wrong: byte 3 goes from 22 to 23.
      if (!c.right_secret) secret[3] ^= 1;
      auto local = co_await pump(*conn, c.service, secret, c.bytes);
      if (c.answered) {
        EXPECT_EQ(local->received, c.bytes);
        EXPECT_FALSE(local->mismatch);
        EXPECT_TRUE(local->got_end);
      } else {
        // A refusal must not leak a single byte back, neither an error text nor part of an echo.
        EXPECT_EQ(local->received, 0u);
      }
    }
    // The connection stays up for the next stream after the refusals.
    auto again = co_await pump(*conn, "echo", lab().secret, 1000);
    EXPECT_EQ(again->received, 1000u);
  }());
}

TEST(QuicDevice, AnotherDeviceKeyIsRefused) {
  ASSERT_NE(lab().quic_port, 0);
  runtime().block_on([]() -> awaitable<void> {
    // The agent is running and reachable, and the operator's own key is the accepted one, so the
    // fresh random pin is the only thing that can fail.
    auto other = dorv_session::opkey::Seed::random();
    auto conn = co_await connect(RawKeyIdentity::from_ed25519_seed(other.bytes).value()->public_key());
    EXPECT_FALSE(conn.ok());
    if (conn.ok()) co_return;
    // Matching the text proves that the key check failed, where a timeout or an unreachable port
    // would also give an error.
    EXPECT_NE(conn.error().joined().find("invalid peer certificate: application verification failure"), std::string::npos)
        << conn.error().joined();
  }());
}

}  // namespace
