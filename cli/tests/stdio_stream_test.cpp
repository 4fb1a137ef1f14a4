// The `stdio` command's local stream over standard input and output: a pipe stands in for
// standard input, a sequenced-packet socket for standard output (so the size of every write is
// seen), and the test drives the stream as the session's pump would.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <thread>
#include <vector>

#include "dorv/runtime/runtime.hpp"
#include "dorv/session/stdio_stream.hpp"

namespace {

namespace asio = boost::asio;
namespace op = dorv_session;
namespace rt = dorv::rt;
using Bytes = std::vector<std::uint8_t>;

rt::Runtime& runtime() {
  static auto r = [] {
    ::signal(SIGPIPE, SIG_IGN);  // as the program does at start
    auto built = rt::Runtime::build({.worker_threads = 2});
    EXPECT_TRUE(built.ok());
    return std::move(built).value();
  }();
  return *r;
}

struct Rig {
  int stdin_w = -1, stdin_r = -1;    // the test writes standard input at stdin_w
  int stdout_w = -1, stdout_r = -1;  // and reads standard output at stdout_r
  op::StdioStream s;

  Rig() {
    runtime();
    int p[2];
    EXPECT_EQ(pipe(p), 0);
    stdin_r = p[0];
    stdin_w = p[1];
    int q[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, q), 0);
    stdout_w = q[0];
    stdout_r = q[1];
    timeval tv{5, 0};
    setsockopt(stdout_r, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    s = op::stdio_local_stream(stdin_r, stdout_w);
  }
  ~Rig() {
    // A read left on the blocking pool by a cancel ends at the end of input before its
    // descriptor goes, so no descriptor number it may still use is reused.
    s.stream.reset();
    if (stdin_w >= 0) close(stdin_w);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (int fd : {stdin_r, stdout_w, stdout_r})
      if (fd >= 0) close(fd);
  }
  void close_stdin() {
    close(stdin_w);
    stdin_w = -1;
  }
  // Reads until `n` bytes came or the end of input, as the pump does.
  Bytes read(std::size_t n) {
    return runtime().block_on([](dorv_turn::LocalStream* st, std::size_t n) -> asio::awaitable<Bytes> {
      Bytes out;
      Bytes buf(65536);
      while (out.size() < n) {
        auto got = co_await st->read_some(buf);
        if (!got.ok() || *got == 0) break;
        out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*got));
      }
      co_return out;
    }(s.stream.get(), n));
  }
  dorv::Result<void> write(const Bytes& data) {
    return runtime().block_on([](dorv_turn::LocalStream* st, const Bytes* d) -> asio::awaitable<dorv::Result<void>> {
      co_return co_await st->write_all(*d);
    }(s.stream.get(), &data));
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
  op::StdioEnd ended() { return runtime().block_on(s.watch->ended()); }
};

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

// Bytes exact both ways, more than a pipe holds in; output in pieces of at most 16384 however
// large the device's chunk; the device's clean end is the watch's end of input.
TEST(StdioStream, CarriesBothWaysAndEndsWithTheDevicesCleanEnd) {
  Rig rig;
  const Bytes request = pattern(200000, 2);
  std::thread writer([&] {
    std::size_t off = 0;
    while (off < request.size()) {
      const ssize_t w = ::write(rig.stdin_w, request.data() + off, request.size() - off);
      if (w <= 0) break;
      off += static_cast<std::size_t>(w);
    }
    rig.close_stdin();
  });
  EXPECT_EQ(rig.read(request.size() + 1), request);  // then the end of input
  writer.join();

  const Bytes reply = pattern(40000, 3);
  std::thread write_reply([&] { EXPECT_TRUE(rig.write(reply).ok()); });
  const auto writes = rig.read_stdout(reply.size());
  write_reply.join();
  for (const auto& w : writes) EXPECT_LE(w.size(), op::kStdioBuffer);
  EXPECT_GE(writes.size(), 3u);
  EXPECT_EQ(joined(writes), reply);
  EXPECT_FALSE(rig.s.watch->is_ended());

  EXPECT_TRUE(runtime().block_on(rig.s.stream->shutdown_write()).ok());
  EXPECT_EQ(rig.ended(), op::StdioEnd::end_of_input);
  rig.s.stream.reset();  // the pump letting go afterwards changes nothing
  EXPECT_EQ(rig.ended(), op::StdioEnd::end_of_input);
}

// A stream the session drops without the device's clean end (cut, or never taken) must not read
// as complete.
TEST(StdioStream, ADroppedStreamIsBroken) {
  Rig rig;
  const Bytes part = pattern(1000, 6);
  EXPECT_TRUE(rig.write(part).ok());
  EXPECT_EQ(joined(rig.read_stdout(part.size())), part);
  rig.s.stream->abort_on_close();
  rig.s.stream.reset();
  EXPECT_EQ(rig.ended(), op::StdioEnd::broken);
}

// Standard output's reader went away: the write fails and the watch says so; standard input is
// still read.
TEST(StdioStream, ARefusedWriteEndsTheWatchButNotTheInput) {
  Rig rig;
  close(rig.stdout_r);
  rig.stdout_r = -1;
  EXPECT_FALSE(rig.write(pattern(100, 4)).ok());
  EXPECT_EQ(rig.ended(), op::StdioEnd::output_closed);

  const Bytes more = pattern(500, 5);
  ASSERT_EQ(::write(rig.stdin_w, more.data(), more.size()), static_cast<ssize_t>(more.size()));
  EXPECT_EQ(rig.read(more.size()), more);
}

// Standard input that never ends (a terminal nobody types at): the command's end_input and the
// pump's cancel each end a pending read at once, and every later one.
TEST(StdioStream, EndInputAndCancelEndAPendingRead) {
  for (bool cancel : {false, true}) {
    Rig rig;
    std::thread stop([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (cancel)
        rig.s.stream->cancel();
      else
        rig.s.watch->end_input();
    });
    EXPECT_EQ(rig.read(10), Bytes()) << cancel;
    stop.join();
    EXPECT_EQ(rig.read(10), Bytes()) << cancel;
    if (cancel) {
      EXPECT_FALSE(rig.write(pattern(10, 1)).ok());
    }
  }
}

}  // namespace
