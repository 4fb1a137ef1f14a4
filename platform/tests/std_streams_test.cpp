// Console reads and writes on descriptors as other programs hand them over: a pipe left
// non-blocking by whoever made it must be waited on, never taken for a failure.
#include "dorv/platform/std_streams.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

namespace plat = dorv::platform;
using namespace std::chrono_literals;

namespace {

struct Pipe {
  int r = -1, w = -1;
  explicit Pipe(bool non_blocking) {
    int p[2];
    EXPECT_EQ(::pipe2(p, non_blocking ? O_NONBLOCK : 0), 0);
    r = p[0];
    w = p[1];
  }
  ~Pipe() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
};

}  // namespace

TEST(StdStreams, ANonBlockingPipeIsWaitedOnBothWays) {
  Pipe p(true);
  // A read with nothing there yet waits for the writer instead of failing with "try again".
  std::thread late([&] {
    std::this_thread::sleep_for(50ms);
    ASSERT_EQ(::write(p.w, "abc", 3), 3);
  });
  std::uint8_t buf[16];
  auto n = plat::read_stream(p.r, buf);
  late.join();
  ASSERT_TRUE(n.ok()) << n.error().joined();
  EXPECT_EQ(*n, 3u);

  // A write larger than the pipe holds goes out whole once the reader drains it.
  std::vector<std::uint8_t> big(1 << 20);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
  std::vector<std::uint8_t> got;
  std::thread reader([&] {
    std::uint8_t chunk[65536];
    while (got.size() < big.size()) {
      auto r = plat::read_stream(p.r, chunk);
      if (!r.ok() || *r == 0) break;
      got.insert(got.end(), chunk, chunk + *r);
    }
  });
  EXPECT_TRUE(plat::write_stream(p.w, big).ok());
  reader.join();
  EXPECT_EQ(got, big);

  ::close(p.w);
  p.w = -1;
  n = plat::read_stream(p.r, buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0u);  // the end of input
}

TEST(StdStreams, AReaderThatWentAwayIsAWriteError) {
  ::signal(SIGPIPE, SIG_IGN);  // as the program does at start
  Pipe p(false);
  ::close(p.r);
  p.r = -1;
  const std::uint8_t b[1] = {1};
  auto w = plat::write_stream(p.w, b);
  ASSERT_FALSE(w.ok());
  EXPECT_NE(w.error().joined().find("os error 32"), std::string::npos) << w.error().joined();
}
