// Operator sessions through the lab relay (its own process) to a device agent (this program
// re-started in agent mode, its own process) that forwards each stream to local echo services
// (a Python process): bytes through a forwarded TCP connection come back unchanged, a half-closed
// request still gets its whole reply, a UDP flow round-trips, refused services give their
// warnings, and the session reports the relay path.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "support/lab_relay.hpp"
#include "support/run_program.hpp"
#include "agent.hpp"
#include "agent_streams.hpp"
#include "dorv/protocol/control/signed.hpp"
#include "dorv/common/log.hpp"
#include "dorv/runtime/runtime.hpp"
#include "dorv/runtime/task.hpp"
#include "dorv/session/forwarders.hpp"
#include "dorv/session/relay.hpp"
#include "dorv/session/session.hpp"

namespace {

namespace asio = boost::asio;
namespace op = dorv_session;
namespace rt = dorv::rt;
namespace fs = std::filesystem;
using dorv_test::LabRelay;
using Bytes = std::vector<std::uint8_t>;

// The device's 32-byte identity seed in base64url. It is fixed so that the agent process has the
// same key at every start.
const std::string kSeedA = "nWGxne_9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A";

// ---- agent mode: this program, started with DORV_TEST_AGENT_RELAY set, is the device agent.

asio::awaitable<void> agent_loop(std::string relay_url, dorv_lab_agent::DeviceStreamsOptions streams) {
  dorv_lab_agent::AgentOptions opts;
  opts.seed = streams.seed;
  auto target = op::parse_ws_url(op::relay_ws_url(relay_url, "/agent?device=dev_alpha"));
  for (;;) {
    op::WsConnectRequest req;
    // Copied, not moved, because the target is parsed once and used again for every dial.
    req.target = *target;
    req.headers.emplace_back("authorization", "Bearer agent-secret");
    auto outcome = co_await op::ws_connect(std::move(req));
    if (std::holds_alternative<op::WsConnectFailure>(outcome)) {
      // The pause keeps a relay that refuses or is not up yet from being dialled in a tight loop.
      co_await rt::system_clock().sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    auto socket = std::get<std::shared_ptr<op::RelaySocket>>(std::move(outcome));
    std::printf("waiting\n");
    // Standard output to a pipe is buffered in blocks, so without the flush the fixture would not
    // see the line it waits for.
    std::fflush(stdout);
    auto first = co_await op::decode_relay_message(*socket);
    // A socket that closes, or whose first message is not a hello, is dropped here and replaced by
    // a new one.
    if (!first || !first->is<dorv_protocol::control::ControlMessage::Hello>()) continue;
    if (!(co_await socket->send_binary(dorv_protocol::control::encode_message(dorv_lab_agent::agent_ready_message(opts)))).ok())
      continue;
    // The ready answer has gone out by now, so it precedes anything the session sends. `streams`
    // is passed without a move because later sessions need it too.
    auto t = rt::spawn("agent session", dorv_lab_agent::serve_device_streams(socket, streams));
    (void)t;
  }
}

// Started by the fixture as its own process with DORV_TEST_AGENT_RELAY set: serves until killed.
TEST(AgentMode, ServeRelay) {
  const char* relay = std::getenv("DORV_TEST_AGENT_RELAY");
  // An ordinary run of the whole test program also reaches this test, and without the skip it
  // would try to serve forever.
  if (!relay) GTEST_SKIP() << "runs only as the fixture's agent process";
  dorv_lab_agent::DeviceStreamsOptions streams;
  auto raw = dorv_protocol::control::decode_b64url(kSeedA);
  std::copy(raw->begin(), raw->end(), streams.seed.bytes.begin());
  std::string list = std::getenv("DORV_TEST_AGENT_SERVICES");
  // Splits the list at commas. For "a=deny,b=deny" the first turn takes 0 to 6 and moves to 7, and
  // the second finds no comma, takes the rest up to 13 and sets `pos` to 14, which ends the loop.
  for (std::size_t pos = 0; pos < list.size();) {
    auto comma = list.find(',', pos);
    if (comma == std::string::npos) comma = list.size();
    auto svc = dorv_lab_agent::parse_service_arg(list.substr(pos, comma - pos));
    ASSERT_TRUE(svc.ok());
    streams.services.push_back(*svc);
    pos = comma + 1;
  }
  auto runtime = rt::Runtime::build({.worker_threads = 4});
  ASSERT_TRUE(runtime.ok());
  auto ended = (*runtime)->block_on(rt::spawn("agent", agent_loop(relay, std::move(streams))).join());
  // The loop never finishes normally, so reaching this line with an error means its task failed.
  EXPECT_TRUE(ended.ok()) << ended.error().joined();
}

// ---- helpers of the operator side

// DORV_TEST_AGENT_GDB runs the agent under gdb: the children's standard error joins their output,
// which is shown when the fixture goes, and the agent has longer to start.
bool under_gdb() { return std::getenv("DORV_TEST_AGENT_GDB") != nullptr; }

std::string wait_line(dorv_test::OutputChild& c, const std::string& prefix) {
  return c.line_starting(prefix, std::chrono::seconds(under_gdb() ? 90 : 10));
}

// Resolves the Linux link to the running program, so the agent process is the same build as the
// test.
std::string self_path() { return fs::read_symlink("/proc/self/exe").string(); }

// Log lines are written from runtime threads while a test reads them, so every access takes the
// mutex. Only the message text is kept, and lines pile up over the whole run: a search also finds
// what earlier tests logged.
struct CapturedLog : dorv::log::Output {
  std::mutex mu;
  std::vector<std::string> lines;
  void write(dorv::log::Level, std::string_view, std::string_view message, const std::vector<dorv::log::Field>&) override {
    std::lock_guard lk(mu);
    lines.emplace_back(message);
  }
  std::string dump() {
    std::lock_guard lk(mu);
    std::string out;
    for (const auto& l : lines) out += "\n  " + l;
    return out;
  }
  bool contains(std::string_view text) {
    std::lock_guard lk(mu);
    for (const auto& l : lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
};
CapturedLog& captured() {
  // Installed once and never deleted, so a log call made late in the shutdown of the process still
  // has a live target.
  static CapturedLog* c = [] {
    auto* out = new CapturedLog();
    dorv::log::install(*dorv::log::Filter::parse("info"), out);
    return out;
  }();
  return *c;
}

// One runtime serves all tests on the operator side, since sessions and forwarders are started in
// one `block_on` call and joined in another.
rt::Runtime& runtime() {
  static auto r = [] {
    auto built = rt::Runtime::build({.worker_threads = 4});
    EXPECT_TRUE(built.ok());
    return std::move(built).value();
  }();
  return *r;
}

// Gives a socket the caller must close, or -1 when the connect fails. For a datagram socket the
// connect only fixes the peer address and sends nothing, so success there does not mean that
// someone is listening.
int connect_loopback(std::uint16_t port, int type = SOCK_STREAM) {
  int fd = socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  // A lost reply then fails the read after 20 seconds instead of hanging the test.
  timeval tv{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Sends `data` (from a second thread), half-closes, and reads until the far end closes.
Bytes round_trip(std::uint16_t port, const Bytes& data) {
  int fd = connect_loopback(port);
  if (fd < 0) return {};
  // Sending and reading must overlap. With 100 MiB echoed back, a single thread would fill the
  // buffers in both directions and block for good in its send.
  std::thread writer([&] {
    std::size_t off = 0;
    while (off < data.size()) {
      // A send may take less than it was offered, so the offset moves by what was accepted.
      // `MSG_NOSIGNAL` turns a connection closed by the far end into an error instead of a fatal
      // signal.
      const ssize_t n = send(fd, data.data() + off, std::min<std::size_t>(data.size() - off, 1 << 20), MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    shutdown(fd, SHUT_WR);
  });
  Bytes got;
  std::vector<std::uint8_t> buf(1 << 16);
  for (;;) {
    const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    // An end, an error and a timeout all stop the loop, and what arrived so far is returned, so
    // the size shows how far the reply got.
    if (n <= 0) break;
    got.insert(got.end(), buf.begin(), buf.begin() + n);
  }
  // The writer uses the descriptor and borrows `data`, so it has to finish before the socket is
  // closed and the function returns.
  writer.join();
  close(fd);
  return got;
}

Bytes random_bytes(std::size_t n) {
  Bytes b(n);
  // Seeded with the size, so the same size gives the same bytes and a failure can be repeated.
  std::mt19937_64 g(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(g());
  return b;
}

// In the order the echo services print them. A port left at 0 was not read.
struct Ports {
  std::uint16_t echo = 0, late = 0, discard = 0, udp = 0;
};

// One running session with its local TCP (or UDP) forwarder.
struct RunningSession {
  std::shared_ptr<dorv_turn::DataPlane> dp = std::make_shared<dorv_turn::DataPlane>();
  rt::Task<dorv::Result<void>> session;
  rt::Task<void> forwarder;
  std::uint16_t port = 0;
};

asio::awaitable<dorv::Result<RunningSession>> start_session(std::string relay_url, fs::path config, std::string service,
                                                            bool udp) {
  // The steps that can fail on the relay or the configuration come first, so an error returns
  // before any forwarder is running that would have to be stopped.
  auto socket = co_await op::connect_relay(relay_url, "lab-token", "dev_alpha");
  if (!socket.ok()) co_return std::move(socket).error();
  auto ctx = op::session_context(relay_url, "dev_alpha", "lab-token", config);
  if (!ctx.ok()) co_return std::move(ctx).error();
  RunningSession s;
  auto ex = rt::Runtime::current()->home();
  std::shared_ptr<op::LocalStreamQueue> rx;
  if (udp) {
    auto sock = std::make_shared<asio::ip::udp::socket>(ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    s.port = sock->local_endpoint().port();
    // The forwarder puts each new local flow in at `tx` and the session takes it out at `rx`, so
    // the queue is the only link between the two tasks.
    auto q = op::make_queue<op::LocalStreamPtr>(op::kLocalQueueCapacity);
    rx = q.rx;
    s.forwarder = rt::spawn("udp forwarder", op::udp_flow_relay(sock, q.tx));
  } else {
    asio::ip::tcp::acceptor acc(ex, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // The port has to be read before the acceptor is moved into the forwarder.
    s.port = acc.local_endpoint().port();
    auto fwd = op::spawn_local_forwarder(std::move(acc));
    rx = fwd.rx;
    s.forwarder = std::move(fwd.task);
  }
  // The service name is passed on unchecked. The session itself judges it, so a bad name shows in
  // the session's result and not in this function's.
  op::SessionInputs in{*socket, service, "alpha", std::move(*ctx), rx, s.dp, stderr};
  s.session = rt::spawn("session", op::operator_session(std::move(in)));
  co_return s;
}

// The relay, the echo services and the agent are started once for the suite, while each test opens
// a session of its own against them.
class RelayStreams : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The log capture goes in before the runtime and the child processes, so that nothing logged
    // on the operator side is missed.
    captured();
    runtime();
    env_ = new Env();
  }
  static void TearDownTestSuite() {
    delete env_;
    env_ = nullptr;
  }

  struct Env {
    // The order follows what each step needs: the agent's environment holds the relay's URL and
    // the ports of the services, so it is started last.
    Env() {
      dorv_test::LabRelayOptions o;
      // The tokens and the device id must match those used by `start_session` and `agent_loop`, or
      // the relay turns that side away.
      o.seed_json = R"({"tokens": [{"token": "lab-token", "role": "admin"}], "agentTokens": {"dev_alpha": "agent-secret"}})";
      relay = std::make_unique<LabRelay>(o);
      services.emplace(std::vector<std::string>{"python3", std::string(DORV_SOURCE_DIR) + "/lab/echo/echo_services.py"},
                       std::map<std::string, std::string>{}, under_gdb());
      auto line = wait_line(*services, "ports ");
      std::sscanf(line.c_str(), "ports %hu %hu %hu %hu", &ports.echo, &ports.late, &ports.discard, &ports.udp);
      // "secret" is listed but denied, and "nope" is left out on purpose, which gives the refusal
      // test its two different reasons.
      const std::string list = "echo=tcp:127.0.0.1:" + std::to_string(ports.echo) +
                               ",late=tcp:127.0.0.1:" + std::to_string(ports.late) +
                               ",sink=tcp:127.0.0.1:" + std::to_string(ports.discard) +
                               ",dns=udp:127.0.0.1:" + std::to_string(ports.udp) + ",secret=deny";
      // The filter keeps the child to the agent test alone. Without it the child would run the
      // whole suite.
      std::vector<std::string> argv{self_path(), "--gtest_filter=AgentMode.ServeRelay"};
      // gdb runs the agent and prints a backtrace once it stops.
      if (under_gdb()) argv.insert(argv.begin(), {"gdb", "-batch", "-ex", "run", "-ex", "bt", "--args"});
      agent.emplace(argv, std::map<std::string, std::string>{{"DORV_TEST_AGENT_RELAY", relay->url()},
                                                              {"DORV_TEST_AGENT_SERVICES", list}},
                    under_gdb());
      // Waiting for this line ensures that a device is there when the first session starts. A
      // constructor cannot use the ASSERT macros, so the outcome is stored and checked in `start`.
      ready = !wait_line(*agent, "waiting").empty();
      dir = fs::temp_directory_path() / ("session-relay-" + std::to_string(getpid()));
      fs::create_directories(dir);
    }
    ~Env() {
      for (auto* c : {&services, &agent})
        if (under_gdb() && *c) {
          (void)(*c)->wait(std::chrono::seconds(2));
          std::fprintf(stderr, "child output:\n%s\n", (*c)->output().c_str());
        }
      fs::remove_all(dir);
    }
    std::unique_ptr<LabRelay> relay;
    // Members go in reverse order, so the agent ends before the services and both before the relay
    // they depend on.
    std::optional<dorv_test::OutputChild> services, agent;
    Ports ports;
    bool ready = false;
    fs::path dir;
  };
  static Env* env_;

  // Blocks until the local forwarder is listening, so `port` can be used at once. A failed set-up
  // is reported and gives an empty session with port 0.
  RunningSession start(const std::string& service, bool udp = false) {
    EXPECT_TRUE(env_->ready);
    runtime();
    // The set-up runs as a spawned task because it asks for the current runtime.
    auto t = rt::spawn("setup", start_session(env_->relay->url(), env_->dir / "config.json", service, udp));
    auto s = runtime().block_on(t.join());
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().joined());
    return s.ok() ? std::move(*s) : RunningSession{};
  }
  // Closing the data plane lets the session end by itself, and only then is its result joined. The
  // forwarder would go on accepting, so it is aborted last.
  dorv::Result<void> finish(RunningSession& s) {
    auto dp = s.dp;
    auto closer = rt::spawn("close", dorv_turn::close_data_plane(dp, std::chrono::milliseconds(300), std::chrono::milliseconds(250)));
    (void)runtime().block_on(closer.join());
    auto r = runtime().block_on(s.session.join());
    s.forwarder.abort();
    return r;
  }
};
RelayStreams::Env* RelayStreams::env_ = nullptr;

TEST_F(RelayStreams, TcpBytesComeBackUnchangedAndSessionReportsTheRelayPath) {
  auto s = start("echo");
  // The sizes are one byte, 1 MiB and 100 MiB, all through the same session, so each connection
  // must also leave it usable for the next.
  for (std::size_t size : {std::size_t{1}, std::size_t{1} << 20, std::size_t{100} << 20}) {
    const Bytes data = random_bytes(size);
    const Bytes got = round_trip(s.port, data);
    EXPECT_EQ(got.size(), data.size());
    // Compared as a plain truth value so that a failure does not print the buffers.
    EXPECT_TRUE(got == data) << "size " << size;
  }
  auto r = finish(s);
  EXPECT_TRUE(r.ok()) << r.error().joined();
  EXPECT_TRUE(s.dp->lost.load());
  // The session told the relay its path once the end-to-end channel stood.
  bool path = false;
  // Both fragments have to be on the same log line, so a path message from the agent does not
  // count.
  for (const auto& l : env_->relay->log_lines())
    if (l.find(R"("from":"operator")") != std::string::npos && l.find(R"("t":"dp_path")") != std::string::npos)
      path = true;
  EXPECT_TRUE(path);
  EXPECT_TRUE(captured().contains("relay plane: end-to-end channel established"));
}

// A session dropped while a connection is open (Ctrl+C on `connect`) closes that connection too:
// the streams it started end with it instead of waiting for the relay to close the socket.
TEST_F(RelayStreams, ADroppedSessionClosesTheConnectionsItCarried) {
  auto s = start("echo");
  int fd = connect_loopback(s.port);
  ASSERT_GE(fd, 0);
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ASSERT_EQ(send(fd, "ping", 4, MSG_NOSIGNAL), 4);
  char buf[16];
  // The echo proves that the connection is really carried by the session before that session is
  // dropped.
  ASSERT_EQ(recv(fd, buf, sizeof buf, 0), 4);

  // The abort stands in for the dropped session. `finish` would close it in order and test
  // something else.
  s.session.abort();
  const ssize_t n = recv(fd, buf, sizeof buf, 0);
  // Saved before `close`, which may overwrite `errno`.
  const int err = n < 0 ? errno : 0;
  close(fd);
  s.forwarder.abort();
  // Both an orderly end and a reset count as closed. EAGAIN or EWOULDBLOCK means the 5 seconds ran
  // out with the connection still open.
  EXPECT_TRUE(n == 0 || (n < 0 && err != EAGAIN && err != EWOULDBLOCK)) << "n=" << n << " errno=" << err;
}

TEST_F(RelayStreams, HalfClosedRequestStillGetsItsWholeReply) {
  auto s = start("late");
  const Bytes data = random_bytes(3 << 20);
  // `round_trip` closes its sending side after the last byte, so whatever part of the 3 MiB reply
  // is still to come must pass through a half-closed connection.
  EXPECT_TRUE(round_trip(s.port, data) == data);
  EXPECT_TRUE(finish(s).ok());
}

TEST_F(RelayStreams, UdpFlowsRoundTripEachToItsOwnClient) {
  auto s = start("dns", true);
  // Both clients talk to the same forwarder port, so only their source ports tell the flows apart.
  int a = connect_loopback(s.port, SOCK_DGRAM), b = connect_loopback(s.port, SOCK_DGRAM);
  timeval tv{5, 0};
  setsockopt(a, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(b, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // Close to the 65507 bytes that one UDP datagram can carry over IPv4, so a large datagram must
  // also cross in one piece.
  const std::string big(60000, 'x');
  for (const std::string& msg : {std::string("hello a"), big}) {
    ASSERT_EQ(send(a, msg.data(), msg.size(), 0), static_cast<ssize_t>(msg.size()));
    // Both clients send before either reads, so a reply given to the wrong client would be
    // noticed.
    ASSERT_EQ(send(b, "from b", 6, 0), 6);
    // Larger than any UDP payload, so a reply is never cut short by the buffer.
    std::string ra(65536, '\0'), rb(65536, '\0');
    const ssize_t na = recv(a, ra.data(), ra.size(), 0);
    const ssize_t nb = recv(b, rb.data(), rb.size(), 0);
    ASSERT_GT(na, 0);
    ASSERT_GT(nb, 0);
    EXPECT_EQ(ra.substr(0, static_cast<std::size_t>(na)), msg);
    EXPECT_EQ(rb.substr(0, static_cast<std::size_t>(nb)), "from b");
  }
  close(a);
  close(b);
  EXPECT_TRUE(finish(s).ok());
}

TEST_F(RelayStreams, RefusedServicesGiveTheirWarningsAndCloseTheLocalConnection) {
  struct Case {
    std::string service, warning;
  };
  for (const Case& c : {Case{"nope", "stream 1 rejected by the relay/agent: unknown_service"},
                        Case{"secret", "stream 1: your role isn't granted this service on this device — ask an admin "
                                       "to add it to your access rule (dashboard → Access → Rules)"}}) {
    // Each case has a new session, which is why both warnings speak of stream 1.
    auto s = start(c.service);
    EXPECT_TRUE(round_trip(s.port, random_bytes(100)).empty());
    // Checked right after the local connection closes, so the warning has to be logged before that
    // close.
    EXPECT_TRUE(captured().contains(c.warning)) << c.service << captured().dump();
    auto r = finish(s);
    // Refusing a stream is not an error of the session, which still ends normally.
    EXPECT_TRUE(r.ok()) << r.error().joined();
    if (std::getenv("DORV_TEST_DUMP_RELAY"))
      for (const auto& l : env_->relay->log_lines()) std::fprintf(stderr, "%s\n", l.substr(0, 300).c_str());
  }
}

TEST_F(RelayStreams, InvalidServiceNameEndsTheSessionBeforeTheRelayIsRead) {
  auto s = start("Bad.Name");
  // Joined without closing the data plane first, so the test would hang here if the session did
  // not end by itself.
  auto r = runtime().block_on(s.session.join());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "invalid service name 'Bad.Name' (use ^[a-z0-9_-]+$, max 32 chars)");
  // The forwarder was started before the name was judged and is still listening.
  s.forwarder.abort();
}

}  // namespace
