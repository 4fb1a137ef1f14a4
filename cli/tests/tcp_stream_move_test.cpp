// A local TCP connection moved to another home, as a direct session's stream pump takes it: its
// reads and writes complete there, in order, the half-close and a reset still reach the client.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <cerrno>
#include <thread>

#include "dorv/runtime/runtime.hpp"
#include "dorv/runtime/task.hpp"
#include "dorv/session/tcp_stream.hpp"
#include "support/tcp_pair.hpp"
#include "support/test_runtime.hpp"

namespace {

namespace asio = boost::asio;
namespace rt = dorv::rt;
using tcp = asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;

std::uint8_t pattern(std::size_t i) { return static_cast<std::uint8_t>((i * 131) >> 3); }

// A connected pair: the client's blocking descriptor and the accepted end, on the runtime's home.
struct Pair {
  int client = -1;
  dorv_turn::LocalStreamPtr local;
  Pair() {
    auto p = dorv_test::loopback_tcp_pair(dorv_test::test_runtime().home());
    client = p.client;
    local = dorv_session::tcp_local_stream(std::move(p.accepted));
  }
  ~Pair() {
    if (client >= 0) close(client);
  }
  // What the client receives until the end of the stream (or an error: errno says which).
  Bytes drain() {
    Bytes out;
    std::uint8_t buf[65536];
    for (;;) {
      const ssize_t r = recv(client, buf, sizeof buf, 0);
      if (r <= 0) break;
      out.insert(out.end(), buf, buf + r);
    }
    return out;
  }
};

TEST(TcpLocalStreamMove, RunsOnItsNewHomeInOrderAndHalfClosesEachWay) {
  Pair p;
  auto& runtime = dorv_test::test_runtime();
  const auto first = runtime.home();
  auto other = runtime.next_home_besides(first);
  ASSERT_TRUE(other);
  auto moved = p.local->moved_to(*other);
  ASSERT_TRUE(moved);
  p.local.reset();  // the old face gave its connection away: dropping it closes nothing

  constexpr std::size_t kUp = 3 << 20, kDown = 2 << 20;
  std::thread sender([&] {
    Bytes up(kUp);
    for (std::size_t i = 0; i < kUp; ++i) up[i] = pattern(i);
    for (std::size_t off = 0; off < kUp;) {
      const ssize_t n = send(p.client, up.data() + off, std::min<std::size_t>(kUp - off, 70001), 0);
      if (n <= 0) return;
      off += static_cast<std::size_t>(n);
    }
    shutdown(p.client, SHUT_WR);
  });
  struct Seen {
    std::size_t got = 0;
    bool in_order = true, on_other_home = true;
  };
  auto body = [](dorv_turn::LocalStream& s, Seen& seen, std::thread::id first_thread) -> asio::awaitable<void> {
    // Down first and half-closed: the client can still send, and what it sends still comes.
    Bytes down(kDown);
    for (std::size_t i = 0; i < kDown; ++i) down[i] = pattern(i + 7);
    EXPECT_TRUE((co_await s.write_all(down)).ok());
    EXPECT_TRUE((co_await s.shutdown_write()).ok());
    Bytes buf(65536);
    for (;;) {
      auto n = co_await s.read_some(buf);
      if (std::this_thread::get_id() == first_thread) seen.on_other_home = false;
      if (!n.ok() || *n == 0) break;
      for (std::size_t i = 0; i < *n; ++i)
        if (buf[i] != pattern(seen.got + i)) seen.in_order = false;
      seen.got += *n;
    }
  };
  // The first home's thread, to tell it apart from the one the stream moved to.
  auto first_thread = runtime.block_on(
      rt::spawn_on(first, "where", []() -> asio::awaitable<std::thread::id> { co_return std::this_thread::get_id(); }())
          .join());
  ASSERT_TRUE(first_thread.ok());
  Seen seen;
  auto task = rt::spawn_on(*other, "moved", body(*moved, seen, *first_thread));
  const Bytes down = p.drain();
  (void)runtime.block_on(task.join());
  sender.join();
  ASSERT_EQ(down.size(), kDown);
  for (std::size_t i = 0; i < kDown; ++i) ASSERT_EQ(down[i], pattern(i + 7)) << "at " << i;
  EXPECT_EQ(seen.got, kUp);
  EXPECT_TRUE(seen.in_order);
  EXPECT_TRUE(seen.on_other_home);
}

// A stream cut on the device's side resets the local connection: the mark set before the move
// still holds after it.
TEST(TcpLocalStreamMove, AnAbortMarkedBeforeTheMoveStillResets) {
  Pair p;
  auto other = dorv_test::test_runtime().next_home_besides(dorv_test::test_runtime().home());
  ASSERT_TRUE(other);
  p.local->abort_on_close();
  auto moved = p.local->moved_to(*other);
  ASSERT_TRUE(moved);
  p.local.reset();
  moved.reset();
  std::uint8_t b;
  errno = 0;
  EXPECT_EQ(recv(p.client, &b, 1, 0), -1);
  EXPECT_EQ(errno, ECONNRESET);
}

}  // namespace
