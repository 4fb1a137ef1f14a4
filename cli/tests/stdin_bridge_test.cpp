// The standard-input bridge of `stdio`: a pipe stands in for standard input, a sequenced-packet
// socket for standard output (so the size of every write is seen), and the test holds the session's
// end of the internal bridge.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "dorv/runtime/runtime.hpp"
#include "dorv/runtime/task.hpp"
#include "dorv/session/stdin_bridge.hpp"

namespace {

namespace asio = boost::asio;
namespace op = dorv_session;
namespace rt = dorv::rt;
using Bytes = std::vector<std::uint8_t>;
using tcp = asio::ip::tcp;

rt::Runtime& runtime() {
  static auto r = [] {
    ::signal(SIGPIPE, SIG_IGN);  // as the program does at start
    auto built = rt::Runtime::build({.worker_threads = 2});
    EXPECT_TRUE(built.ok());
    return std::move(built).value();
  }();
  return *r;
}

void set_timeout(int fd) {
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

struct BridgeRig {
  int stdin_w = -1, stdin_r = -1;    // the test writes standard input at stdin_w
  int stdout_w = -1, stdout_r = -1;  // and reads standard output at stdout_r
  int session = -1;                  // the session's end of the internal bridge
  rt::Task<void> input;
  rt::Task<op::BridgeEnd> output;

  BridgeRig() {
    runtime();
    int p[2];
    EXPECT_EQ(pipe(p), 0);
    stdin_r = p[0];
    stdin_w = p[1];
    int s[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, s), 0);
    stdout_w = s[0];
    stdout_r = s[1];
    set_timeout(stdout_r);

    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(listener, 1), 0);
    EXPECT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
    int client = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    session = accept(listener, nullptr, nullptr);
    close(listener);
    set_timeout(session);

    auto bridge = std::make_shared<tcp::socket>(rt::Runtime::current()->home(), tcp::v4(), client);
    input = rt::spawn("stdin bridge", op::stdio_bridge_task(bridge, stdin_r));
    output = rt::spawn("stdout bridge", op::stdio_blocking_io(bridge, stdout_w));
  }
  ~BridgeRig() {
    // Both tasks are let run to their ends before their descriptors go, so no blocking read or
    // write is left on a descriptor number that may be reused.
    if (stdin_w >= 0) close(stdin_w);
    if (session >= 0) close(session);
    for (int i = 0; i < 500 && !(input.is_finished() && output.is_finished()); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (int fd : {stdin_r, stdout_w, stdout_r})
      if (fd >= 0) close(fd);
  }
  void close_stdin() {
    close(stdin_w);
    stdin_w = -1;
  }
  // Exactly n bytes from the session's end (fewer at its end of input or after the timeout).
  Bytes read_session(std::size_t n) {
    Bytes out(n);
    std::size_t got = 0;
    while (got < n) {
      const ssize_t r = recv(session, out.data() + got, n - got, 0);
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    out.resize(got);
    return out;
  }
  // Standard output's writes, one entry per write, until n bytes came.
  std::vector<Bytes> read_stdout(std::size_t n) {
    std::vector<Bytes> writes;
    std::size_t got = 0;
    while (got < n) {
      Bytes w(65536);
      const ssize_t r = recv(stdout_r, w.data(), w.size(), 0);
      if (r <= 0) break;
      w.resize(static_cast<std::size_t>(r));
      got += w.size();
      writes.push_back(std::move(w));
    }
    return writes;
  }
};

template <class T>
bool finishes(const rt::Task<T>& t) {
  for (int i = 0; i < 500 && !t.is_finished(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return t.is_finished();
}

Bytes pattern(std::size_t n, unsigned seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 31 + seed) ^ (i >> 8));
  return b;
}

Bytes joined(const std::vector<Bytes>& writes) {
  Bytes all;
  for (const auto& w : writes) all.insert(all.end(), w.begin(), w.end());
  return all;
}

TEST(StdinBridge, InputAtEndFromTheStartHalfClosesAtOnceAndTheDeviceOutputStillArrives) {
  BridgeRig rig;
  rig.close_stdin();
  std::uint8_t b;
  EXPECT_EQ(recv(rig.session, &b, 1, 0), 0);  // the bridge's half-close, the session's end of input
  EXPECT_TRUE(finishes(rig.input));

  const Bytes reply = pattern(3000, 1);
  ASSERT_EQ(send(rig.session, reply.data(), reply.size(), 0), static_cast<ssize_t>(reply.size()));
  EXPECT_EQ(joined(rig.read_stdout(reply.size())), reply);
  EXPECT_FALSE(rig.output.is_finished());
  // The session closing the bridge ends the output side.
  shutdown(rig.session, SHUT_WR);
  EXPECT_TRUE(finishes(rig.output));
  auto end = runtime().block_on(rig.output.join());
  ASSERT_TRUE(end.ok());
  EXPECT_EQ(*end, op::BridgeEnd::end_of_input);
}

// A stream the session cut reaches the bridge as a reset, which must not read as the stream's end.
TEST(StdinBridge, AResetBridgeEndsTheOutputSideAsBroken) {
  BridgeRig rig;
  const Bytes part = pattern(1000, 6);
  ASSERT_EQ(send(rig.session, part.data(), part.size(), 0), static_cast<ssize_t>(part.size()));
  EXPECT_EQ(joined(rig.read_stdout(part.size())), part);
  linger l{1, 0};
  setsockopt(rig.session, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(rig.session);
  rig.session = -1;
  EXPECT_TRUE(finishes(rig.output));
  auto end = runtime().block_on(rig.output.join());
  ASSERT_TRUE(end.ok());
  EXPECT_EQ(*end, op::BridgeEnd::broken);
}

TEST(StdinBridge, RoundTripKeepsOrderAndWritesOutputInPiecesOfAtMost16384) {
  BridgeRig rig;
  const Bytes request = pattern(200000, 2);  // more than a pipe holds: the bridge must keep reading
  std::thread writer([&] {
    std::size_t off = 0;
    while (off < request.size()) {
      const ssize_t w = write(rig.stdin_w, request.data() + off, request.size() - off);
      if (w <= 0) break;
      off += static_cast<std::size_t>(w);
    }
    rig.close_stdin();
  });
  EXPECT_EQ(rig.read_session(request.size()), request);
  writer.join();
  std::uint8_t b;
  EXPECT_EQ(recv(rig.session, &b, 1, 0), 0);

  // A 40000-byte burst from the device after the local end of input.
  const Bytes reply = pattern(40000, 3);
  ASSERT_EQ(send(rig.session, reply.data(), reply.size(), 0), static_cast<ssize_t>(reply.size()));
  const auto writes = rig.read_stdout(reply.size());
  for (const auto& w : writes) EXPECT_LE(w.size(), op::kStdioBuffer);
  EXPECT_GE(writes.size(), 3u);
  EXPECT_EQ(joined(writes), reply);
}

TEST(StdinBridge, ABrokenStandardOutputEndsOnlyTheOutputSide) {
  BridgeRig rig;
  close(rig.stdout_r);
  rig.stdout_r = -1;
  const Bytes reply = pattern(100, 4);
  ASSERT_EQ(send(rig.session, reply.data(), reply.size(), 0), static_cast<ssize_t>(reply.size()));
  EXPECT_TRUE(finishes(rig.output));

  // Standard input is still carried to the session.
  const Bytes more = pattern(500, 5);
  ASSERT_EQ(write(rig.stdin_w, more.data(), more.size()), static_cast<ssize_t>(more.size()));
  EXPECT_EQ(rig.read_session(more.size()), more);
  EXPECT_FALSE(rig.input.is_finished());
  rig.close_stdin();
  EXPECT_TRUE(finishes(rig.input));
}

}  // namespace
