// The SOCKS5 handler's bytes on the wire for each outcome, against a fake device connector whose
// streams echo what they get.
#include "socks/socks.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "dorv/runtime/channel.hpp"
#include "dorv/runtime/runtime.hpp"
#include "dorv/runtime/task.hpp"
#include "support/test_runtime.hpp"

namespace {

namespace asio = boost::asio;
namespace socks = dorv_cli::socks;
namespace rt = dorv::rt;
using Bytes = std::vector<std::uint8_t>;
using tcp = asio::ip::tcp;

rt::Runtime& runtime() { return dorv_test::test_runtime(); }

// A stream that gives back what is written to it; a shutdown of its writing side ends its reads.
class EchoStream final : public dorv_turn::LocalStream {
 public:
  // Hands out one written chunk at a time. A read that gets no chunk from the channel returns 0
  // bytes, which is how the end of input is reported.
  asio::awaitable<dorv::Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    if (pending_.empty()) {
      auto c = co_await ch_->recv();
      if (!c) co_return std::size_t{0};
      pending_ = std::move(*c);
    }
    // What does not fit in the caller's buffer stays in pending_ for the next call, so a 5-byte
    // chunk read through a 2-byte buffer comes out as 2, 2 and 1 bytes.
    const std::size_t n = std::min(buf.size(), pending_.size());
    std::copy(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n), buf.begin());
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
    co_return n;
  }
  // The span only views the caller's memory, and the chunk may be read later, so the bytes are
  // copied before they are queued.
  asio::awaitable<dorv::Result<void>> write_all(std::span<const std::uint8_t> d) override {
    (void)co_await ch_->send(Bytes(d.begin(), d.end()));
    co_return dorv::Result<void>();
  }
  asio::awaitable<dorv::Result<void>> shutdown_write() override {
    // One channel carries both directions, so closing it here is what the reading side sees as its
    // end.
    ch_->close();
    co_return dorv::Result<void>();
  }
  void cancel() override { ch_->close(); }

 private:
  std::shared_ptr<rt::Channel<Bytes>> ch_ = rt::Channel<Bytes>::bounded(16);
  Bytes pending_;
};

// A backend without a network: the name decides whether resolving succeeds, and the port alone
// decides how a TCP connect ends.
struct FakeNet final : socks::NetBackend {
  asio::awaitable<std::optional<asio::ip::address_v4>> resolve_name(std::string name) override {
    // The comparison is with the bare label. If "ghost.devices.test" arrived with its suffix, it
    // would resolve, port 80 would connect, and the expected reply 4 would become 0.
    if (name == "ghost") co_return std::nullopt;
    co_return asio::ip::make_address_v4("100.64.0.7");
  }
  asio::awaitable<std::variant<dorv_turn::LocalStreamPtr, socks::ConnectError>> connect_tcp(asio::ip::address_v4,
                                                                                           std::uint16_t port) override {
    using K = socks::ConnectError::Kind;
    // Ports 1 to 5 each select one error; any other port, such as 22 or 80, gets a fresh echo
    // stream of its own.
    switch (port) {
      case 1: co_return socks::ConnectError{K::NoDevice};
      case 2: co_return socks::ConnectError{K::NotExposed, 2, "web"};
      case 3: co_return socks::ConnectError{K::Offline, 0, "web"};
      case 4: co_return socks::ConnectError{K::Denied, 0, "", "tcp/4", "policy"};
      case 5: co_return socks::ConnectError{K::Other};
      default: co_return dorv_turn::LocalStreamPtr(std::make_unique<EchoStream>());
    }
  }
  asio::awaitable<std::variant<dorv_cli::net::UdpFlowPtr, socks::ConnectError>> connect_udp(asio::ip::address_v4,
                                                                                           std::uint16_t) override {
    co_return socks::ConnectError{socks::ConnectError::Kind::Other};
  }
  asio::awaitable<bool> ping(asio::ip::address_v4) override { co_return false; }
};

// The acceptor is passed as a shared pointer by value, so the coroutine keeps it alive while
// suspended. as_tuple delivers an accept error as a value, which ends the loop without an
// exception.
asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acc) {
  auto net = std::make_shared<FakeNet>();
  for (;;) {
    auto [ec, s] = co_await acc->async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // The client task is not awaited, so the loop can accept the next connection while this one is
    // still being served.
    auto t = rt::spawn("socks client", socks::serve_client(std::move(s), net, ".devices.test"));
    (void)t;
  }
}

class Socks : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test runtime is obtained before anything below asks for the current runtime or spawns on
    // it.
    runtime();
    // Port 0 lets the system pick a free port, read back below. This constructor also binds and
    // listens, so dial() can connect before the accept loop has run.
    acc_ = std::make_shared<tcp::acceptor>(rt::Runtime::current()->home(),
                                           tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port_ = acc_->local_endpoint().port();
    loop_ = rt::spawn("accept", accept_loop(acc_));
  }
  void TearDown() override { loop_.abort(); }

  // Returns a blocking socket that the caller must close.
  int dial() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Longer than the ten seconds after which a silent client is dropped, yet short enough that a
    // stuck proxy fails a test instead of hanging it.
    timeval tv{15, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
  }
  // Everything the proxy sends until it closes (or `max` bytes).
  static Bytes read_all(int fd, std::size_t max = 1 << 20) {
    Bytes out;
    std::uint8_t b[4096];
    while (out.size() < max) {
      const ssize_t n = recv(fd, b, std::min(sizeof b, max - out.size()), 0);
      // A close, an error and the receive timeout all end the loop alike; the caller gets whatever
      // came before.
      if (n <= 0) break;
      out.insert(out.end(), b, b + n);
    }
    return out;
  }
  // MSG_NOSIGNAL turns a write to a closed connection into a failed assertion instead of a SIGPIPE
  // that ends the process. The assertion leaves only this helper, so the calling test continues.
  static void put(int fd, const Bytes& b) { ASSERT_EQ(send(fd, b.data(), b.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.size())); }

  std::shared_ptr<tcp::acceptor> acc_;
  std::uint16_t port_ = 0;
  rt::Task<void> loop_;
};

// Builds a request with address type 3: a length byte, the name, then the port with its high byte
// first. "web.devices.test" and 80 give 5, 1, 0, 3, 16, the 16 letters, 0, 80. The host must fit
// the one-byte length, at most 255.
Bytes name_request(const std::string& host, std::uint16_t port, std::uint8_t cmd = 1) {
  Bytes b = {5, cmd, 0, 3, static_cast<std::uint8_t>(host.size())};
  for (char c : host) b.push_back(static_cast<std::uint8_t>(c));  // insert() trips a GCC 12 bounds false positive
  b.push_back(static_cast<std::uint8_t>(port >> 8));
  b.push_back(static_cast<std::uint8_t>(port));
  return b;
}

Bytes reply(std::uint8_t rep) { return {5, rep, 0, 1, 0, 0, 0, 0, 0, 0}; }
const Bytes kNoAuth = {5, 1, 0};
const Bytes kChoseNone = {5, 0};

TEST_F(Socks, GreetingOutcomes) {
  struct Case {
    const char* what;
    Bytes greeting, expect;
  };
  const std::vector<Case> cases = {
      {"version 4: closed without a reply", {4, 1, 0}, {}},
      {"only user/password: 05 FF and close", {5, 1, 2}, {5, 0xFF}},
      {"methods 2 and 0: 05 00", {5, 2, 2, 0}, {5, 0}},
  };
  for (const auto& c : cases) {
    int fd = dial();
    put(fd, c.greeting);
    // After 05 00 the proxy waits for a request, so ending the input lets read_all finish. The
    // other two cases leave the input open, since there the proxy must close unprompted.
    if (c.expect == kChoseNone) shutdown(fd, SHUT_WR);
    EXPECT_EQ(read_all(fd), c.expect) << c.what;
    close(fd);
  }
}

TEST_F(Socks, RequestRepliesAreTenBytesWithTheCodeOfEachCase) {
  struct Case {
    const char* what;
    Bytes request;
    std::uint8_t rep;
  };
  // The connector cases share one valid name and differ only in the port, which picks the error in
  // FakeNet. The unknown address type stops after its type byte, so the reply must come without
  // waiting for an address.
  const std::vector<Case> cases = {
      {"BIND", name_request("web.devices.test", 80, 2), 7},
      {"UDP ASSOCIATE", name_request("web.devices.test", 80, 3), 7},
      {"IPv4 literal", {5, 1, 0, 1, 10, 0, 0, 1, 0, 80}, 2},
      {"IPv6 literal", {5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 8},
      {"unknown address type", {5, 1, 0, 9}, 8},
      {"outside the device domain", name_request("example.com", 80), 2},
      {"domain in other letter case", name_request("web.DEVICES.test", 80), 2},
      {"no such device", name_request("ghost.devices.test", 80), 4},
      {"connector: no device", name_request("web.devices.test", 1), 4},
      {"connector: not exposed", name_request("web.devices.test", 2), 5},
      {"connector: offline", name_request("web.devices.test", 3), 3},
      {"connector: denied", name_request("web.devices.test", 4), 2},
      {"connector: other", name_request("web.devices.test", 5), 1},
  };
  for (const auto& c : cases) {
    int fd = dial();
    put(fd, kNoAuth);
    // The request follows without waiting for the method choice, so both answers are read
    // together: 2 + 10 = 12 bytes. Reading to the end also shows that nothing follows the reply.
    put(fd, c.request);
    Bytes want = kChoseNone;
    const Bytes r = reply(c.rep);
    want.insert(want.end(), r.begin(), r.end());
    EXPECT_EQ(read_all(fd), want) << c.what;
    close(fd);
  }
}

TEST_F(Socks, ConnectRepliesZeroThenCarriesBytesBothWaysUntilBothEnd) {
  int fd = dial();
  put(fd, kNoAuth);
  put(fd, name_request("web.devices.test", 22));
  const Bytes payload = {'h', 'e', 'l', 'l', 'o'};
  // Sent before the success reply is read, so the proxy must keep bytes that arrive early and pass
  // them on once connected.
  put(fd, payload);
  // The half-close has to travel through the proxy to the echo stream, whose end of input then
  // lets the proxy close. The whole answer is 2 + 10 + 5 = 17 bytes.
  shutdown(fd, SHUT_WR);
  Bytes want = kChoseNone;
  const Bytes ok = reply(0);
  want.insert(want.end(), ok.begin(), ok.end());
  want.insert(want.end(), payload.begin(), payload.end());
  EXPECT_EQ(read_all(fd), want);
  close(fd);
}

TEST_F(Socks, SilentClientIsDroppedAfterTenSecondsWithoutAByte) {
  int fd = dial();
  // Announces one method but leaves it out, so the proxy is still waiting for a third byte.
  put(fd, {5, 1});  // greeting cut short
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(read_all(fd).empty());
  const auto waited = std::chrono::steady_clock::now() - t0;
  // The clock starts only after the bytes were sent, so the bound is a second below the ten to
  // allow for that gap.
  EXPECT_GE(waited, std::chrono::seconds(9));
  close(fd);
}

}  // namespace
