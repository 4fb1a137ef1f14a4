// Length-framed packets over a Unix socket pair: frames cut out of whatever the reads bring, long
// packets cut to the caller's buffer, and the refusals of bad lengths and oversized packets.
#include "dorv/net/pipe_device.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <optional>
#include <boost/asio/write.hpp>
#include <thread>
#include <vector>
#include <boost/asio/detached.hpp>

namespace {

namespace asio = boost::asio;
namespace packet = dorv_net::packet;
using Bytes = std::vector<std::uint8_t>;
using local = asio::local::stream_protocol;

// Builds the wire form: a two-byte length, high byte first, then the payload. For 1600 the prefix
// is 06 40. The length must fit in 16 bits, as the casts drop higher ones.
Bytes frame(std::size_t len, std::uint8_t fill) {
  Bytes b = {static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
  b.insert(b.end(), len, fill);
  return b;
}

class Pipe : public ::testing::Test {
 protected:
  Pipe() : near_(io_), far_(io_) { asio::local::connect_pair(near_, far_); }

  // Drives one coroutine to its end on the test's own thread and returns its result. The call
  // blocks, so whatever the coroutine waits for must be sent already or come from another thread.
  template <class T>
  T run(asio::awaitable<T> aw) {
    std::optional<T> out;
    asio::co_spawn(io_, store(std::move(aw), out), asio::detached);
    // A context that has run out of work stays stopped, and without the restart a second run() in
    // the same test would return at once with no result.
    io_.restart();
    io_.run();
    return std::move(*out);
  }
  // Writes through a reference to a local of run(), which stays alive because run() blocks until
  // the context has no work left.
  template <class T>
  static asio::awaitable<void> store(asio::awaitable<T> aw, std::optional<T>& out) {
    out.emplace(co_await std::move(aw));
  }
  // Moves near_ away, so a test calls this once and sets socket options before it.
  packet::PipeDevice device() { return packet::PipeDevice(std::move(near_)); }
  void peer_send(const Bytes& b) { asio::write(far_, asio::buffer(b)); }
  Bytes peer_read_all() {
    Bytes out(200000);
    boost::system::error_code ec;
    // Non-blocking, so the loop ends with an error once nothing more is waiting, even though the
    // other end is still open.
    far_.non_blocking(true);
    std::size_t got = 0;
    for (;;) {
      const std::size_t n = far_.read_some(asio::buffer(out.data() + got, out.size() - got), ec);
      if (ec) break;
      got += n;
    }
    out.resize(got);
    return out;
  }

  // Declared ahead of the sockets because they are constructed from it and must be destroyed
  // before it.
  asio::io_context io_;
  local::socket near_;
  local::socket far_;
};

// Goes on after a failed read and keeps the failure in the list, which lets a test see what later
// reads return. The vector in packets gets just the bytes that were reported as read.
asio::awaitable<std::vector<dorv::Result<std::size_t>>> read_n(packet::PipeDevice& dev, int n, std::size_t cap,
                                                               std::vector<Bytes>* packets) {
  std::vector<dorv::Result<std::size_t>> out;
  for (int i = 0; i < n; ++i) {
    Bytes buf(cap);
    auto r = co_await dev.read_packet(buf);
    if (r.ok() && packets) packets->emplace_back(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r));
    out.push_back(std::move(r));
  }
  co_return out;
}

TEST_F(Pipe, CutsFramesOutOfAnyReads) {
  auto dev = device();
  Bytes two = frame(3, 0xA1);
  const Bytes second = frame(5, 0xB2);
  two.insert(two.end(), second.begin(), second.end());
  peer_send(two);  // two frames in one read
  std::vector<Bytes> got;
  auto rs = run(read_n(dev, 2, 1500, &got));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], Bytes(3, 0xA1));
  EXPECT_EQ(got[1], Bytes(5, 0xB2));

  // One frame split across three reads, then a frame announcing 1600 bytes read into 1500 and
  // the next one intact behind it.
  const Bytes split = frame(100, 0xC3);
  // A single byte is half of the length prefix, so the device must hold it until the other half
  // arrives.
  peer_send(Bytes(split.begin(), split.begin() + 1));
  std::thread later([&] {
    peer_send(Bytes(split.begin() + 1, split.begin() + 50));
    peer_send(Bytes(split.begin() + 50, split.end()));
    Bytes rest = frame(1600, 0xD4);
    const Bytes tail = frame(2, 0xE5);
    rest.insert(rest.end(), tail.begin(), tail.end());
    peer_send(rest);
  });
  got.clear();
  rs = run(read_n(dev, 3, 1500, &got));
  // Joined ahead of the ASSERT below, which may return early: destroying a running std::thread
  // ends the process, and the thread still uses split by reference.
  later.join();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], Bytes(100, 0xC3));
  // The 100 bytes that don't fit are dropped. If they stayed in the stream, the next read would
  // take 0xD4D4 for a length.
  EXPECT_EQ(got[1], Bytes(1500, 0xD4));
  EXPECT_EQ(got[2], Bytes(2, 0xE5));
}

TEST_F(Pipe, ZeroLengthFailsEveryLaterRead) {
  auto dev = device();
  // A valid one-byte frame follows the zero length. The second read must fail the same way and not
  // deliver it, since framing can't be trusted after a bad length.
  peer_send({0, 0, 0, 1, 7});
  auto rs = run(read_n(dev, 2, 1500, nullptr));
  for (const auto& r : rs) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "bad frame length 0");
    EXPECT_TRUE(r.error().has_kind(packet::kInvalidData));
  }
}

TEST_F(Pipe, EndOfStreamReadsZeroEvenWithHalfAFrame) {
  auto dev = device();
  // Announces 10 bytes but sends 3 before closing; the read reports a plain end of stream, a
  // success with size 0.
  peer_send({0, 10, 1, 2, 3});
  far_.close();
  auto rs = run(read_n(dev, 1, 1500, nullptr));
  ASSERT_TRUE(rs[0].ok());
  EXPECT_EQ(*rs[0], 0u);
}

TEST_F(Pipe, WritesFramesAndRefusesOversizedPackets) {
  auto dev = device();
  auto ok = run(dev.write_packet(Bytes(4, 9)));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 4u);
  // 70000 is above 65535, the most a two-byte length can hold.
  auto big = run(dev.write_packet(Bytes(70000, 1)));
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().message(), "packet of 70000 bytes exceeds the frame limit");
  EXPECT_EQ(peer_read_all(), frame(4, 9));  // nothing of the refused packet
}

TEST_F(Pipe, PeerGoneMidFrameFailsTheNextWrite) {
  // More than the socket pair buffers, so the frame stays half sent; then the peer goes away.
  int sz = 4096;
  setsockopt(near_.native_handle(), SOL_SOCKET, SO_SNDBUF, &sz, sizeof sz);
  auto dev = device();
  auto first = run(dev.write_packet(Bytes(65000, 3)));
  // The write succeeds although the peer has read nothing, so success doesn't mean the whole frame
  // has left.
  ASSERT_TRUE(first.ok());
  far_.close();
  // The rest of the first frame has to go out ahead of this packet or the framing would break;
  // with the peer closed it can't, so this write reports the failure.
  auto next = run(dev.write_packet(Bytes(10, 4)));
  ASSERT_FALSE(next.ok());
  EXPECT_EQ(next.error().message(), "stream closed mid-frame");
}

}  // namespace
