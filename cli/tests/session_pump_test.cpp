// One relay stream's pump against a real local TCP connection: the frames a local request and its
// end produce, the device's reply still delivered after the local half-close, a clean device end
// closing the local side, an abort resetting it; also stream numbering and the dp_path report.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <cerrno>
#include <map>
#include <thread>

#include "dorv/protocol/control/frame.hpp"
#include "dorv/protocol/control/messages.hpp"
#include "dorv/runtime/runtime.hpp"
#include "dorv/runtime/task.hpp"
#include "dorv/session/session.hpp"
#include "dorv/session/streams.hpp"
#include "dorv/session/tcp_stream.hpp"
#include "support/tcp_pair.hpp"
#include "support/test_runtime.hpp"

namespace {

namespace asio = boost::asio;
namespace op = dorv_session;
namespace pc = dorv_protocol::control;
namespace ch = dorv_turn::channel;
namespace rt = dorv::rt;
using Bytes = std::vector<std::uint8_t>;
using tcp = asio::ip::tcp;

rt::Runtime& runtime() { return dorv_test::test_runtime(); }

std::array<std::uint8_t, 32> key_bytes() {
  std::array<std::uint8_t, 32> k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return k;
}

struct PumpRig {
  int client = -1;  // the local application's end
  std::shared_ptr<op::OutQueue> out_rx;
  std::shared_ptr<rt::Channel<std::uint32_t>> done_rx;
  std::shared_ptr<op::StreamInbound> inbound = std::make_shared<op::StreamInbound>();
  ch::E2eOpener opener{ch::ChannelKey(key_bytes()), std::nullopt, 7, 0};
  rt::Task<void> pump;

  PumpRig() {
    runtime();
    auto pair = dorv_test::loopback_tcp_pair(rt::Runtime::current()->home());
    client = pair.client;
    tcp::socket accepted = std::move(pair.accepted);
    auto out = op::make_queue<op::WsOut>(op::kOutgoingCapacity);
    auto done = op::make_queue<std::uint32_t>(op::kDoneCapacity);
    out_rx = out.rx;
    done_rx = done.rx;
    ch::E2eSealer sealer{ch::ChannelKey(key_bytes()), 0, 7, 0};
    pump = rt::spawn("pump", op::relay_stream_pump(7, op::tcp_local_stream(std::move(accepted)), std::move(sealer),
                                                   inbound, out.tx, done.tx));
  }
  ~PumpRig() {
    if (client >= 0) close(client);
  }
  // The next frame the pump queued (waits up to a few seconds).
  std::optional<pc::RelayFrame> next_frame() {
    for (int i = 0; i < 500; ++i) {
      if (auto m = out_rx->try_recv()) {
        auto f = pc::decode_frame(m->data);
        if (!f.ok()) return std::nullopt;
        return std::move(*f);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }
  void deliver(const Bytes& b) {
    op::InboundChunk copy{b, 0};
    for (int i = 0; i < 500 && !inbound->ch->try_send(copy); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  Bytes read_client(std::size_t n) {
    Bytes out(n);
    std::size_t got = 0;
    while (got < n) {
      const ssize_t r = recv(client, out.data() + got, n - got, 0);
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    out.resize(got);
    return out;
  }
  std::optional<std::uint32_t> done_notice() {
    for (int i = 0; i < 500; ++i) {
      if (auto n = done_rx->try_recv()) return n;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }
};

TEST(RelayPump, RequestThenEndGivesDataRecordsSealedEndAndEndFrameAndTheReplyStillArrives) {
  PumpRig rig;
  // Enough that the pump's reads take several frames at once, then shorter ones again.
  Bytes request(600000);
  for (std::size_t i = 0; i < request.size(); ++i) request[i] = static_cast<std::uint8_t>(i * 131 + (i >> 12));
  std::thread writer([&] {
    std::size_t sent = 0;
    while (sent < request.size()) {
      const ssize_t r = send(rig.client, request.data() + sent, std::min<std::size_t>(request.size() - sent, 100000), 0);
      if (r <= 0) break;
      sent += static_cast<std::size_t>(r);
      if (sent == 300000) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    shutdown(rig.client, SHUT_WR);
  });
  // A failed check below must not leave the writer blocked: the socket's end wakes it.
  struct Joiner {
    std::thread& t;
    int fd;
    ~Joiner() {
      if (!t.joinable()) return;
      shutdown(fd, SHUT_RDWR);
      t.join();
    }
  } joiner{writer, rig.client};

  Bytes plain;
  for (;;) {
    auto f = rig.next_frame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->stream_id, 7u);
    ASSERT_EQ(f->kind, pc::FrameKind(pc::FrameKind::Data));
    ASSERT_LE(f->payload.size(), op::kPumpBuffer + ch::kRecordOverhead);
    auto rec = ch::open_record(rig.opener, f->payload);
    ASSERT_TRUE(rec.ok()) << rec.error().joined();
    if (rec->kind == ch::kKindEnd) {
      EXPECT_EQ(f->payload.size(), ch::kRecordOverhead);
      break;
    }
    plain.insert(plain.end(), rec->data.begin(), rec->data.end());
  }
  writer.join();
  EXPECT_EQ(plain.size(), request.size());
  EXPECT_TRUE(plain == request);
  auto end = rig.next_frame();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->kind, pc::FrameKind(pc::FrameKind::End));
  EXPECT_TRUE(end->payload.empty());

  // The local side has ended its input, but the device's reply is still written to it.
  const Bytes reply = {'r', 'e', 'p', 'l', 'y'};
  rig.deliver(reply);
  EXPECT_EQ(rig.read_client(reply.size()), reply);
  // The device's clean end closes the local connection in order.
  rig.inbound->ch->close();
  std::uint8_t b;
  EXPECT_EQ(recv(rig.client, &b, 1, 0), 0);
  EXPECT_EQ(rig.done_notice(), 7u);
}

TEST(RelayPump, ChunksQueuedBehindASlowReaderReachItWholeAndInOrder) {
  PumpRig rig;
  // Chunks of many sizes, each after a prefix that is not its data (a record's header), more
  // than the socket holds: they queue while the reader waits and leave several to a write.
  std::vector<op::InboundChunk> chunks;
  Bytes expected;
  std::uint32_t x = 12345;
  for (int i = 0; i < 400; ++i) {
    x = x * 1103515245 + 12345;
    const std::size_t offset = x % 29, size = 1 + (x >> 8) % 16384;
    Bytes buf(offset + size, 0xee);
    for (std::size_t j = 0; j < size; ++j) buf[offset + j] = static_cast<std::uint8_t>((i * 31 + j) ^ (j >> 8));
    expected.insert(expected.end(), buf.begin() + static_cast<std::ptrdiff_t>(offset), buf.end());
    chunks.push_back(op::InboundChunk{std::move(buf), offset});
  }
  std::thread feeder([&] {
    for (auto& c : chunks)
      for (int i = 0; i < 5000 && !rig.inbound->ch->try_send(c); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    rig.inbound->ch->close();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const Bytes got = rig.read_client(expected.size());
  feeder.join();
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected);
  std::uint8_t b;
  EXPECT_EQ(recv(rig.client, &b, 1, 0), 0);  // the device's clean end, after every byte
}

TEST(RelayPump, AnAbortedDeviceSideResetsTheLocalConnection) {
  PumpRig rig;
  rig.inbound->aborted = true;
  rig.inbound->ch->close();
  std::uint8_t b;
  errno = 0;
  EXPECT_EQ(recv(rig.client, &b, 1, 0), -1);
  EXPECT_EQ(errno, ECONNRESET);
  EXPECT_EQ(rig.done_notice(), 7u);
  EXPECT_FALSE(rig.out_rx->try_recv());
}

TEST(RelayPump, AnAbortWhileTheOutgoingQueueIsFullQueuesNoFurtherFrame) {
  PumpRig rig;
  // The local application sends without pause, so the pump fills the outgoing queue and then waits
  // for room with one more sealed chunk in hand.
  std::thread flood([fd = rig.client] {
    std::vector<std::uint8_t> block(65536, 0x5a);
    while (send(fd, block.data(), block.size(), MSG_NOSIGNAL) > 0) {
    }
  });
  for (int i = 0; i < 500 && rig.out_rx->size() < op::kOutgoingCapacity; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(rig.out_rx->size(), op::kOutgoingCapacity);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  rig.inbound->aborted = true;
  rig.inbound->ch->close();
  // The pump ends without waiting for room: the chunk it held is dropped, not queued.
  const auto done = rig.done_notice();
  EXPECT_EQ(done, 7u);
  std::size_t frames = 0;
  for (int i = 0; i < 500; ++i) {
    while (auto m = rig.out_rx->try_recv()) {
      auto f = pc::decode_frame(m->data);
      ASSERT_TRUE(f.ok());
      EXPECT_EQ(f->kind, pc::FrameKind(pc::FrameKind::Data));
      ++frames;
    }
    if (done || rig.done_rx->try_recv()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(frames, op::kOutgoingCapacity);
  shutdown(rig.client, SHUT_RDWR);
  flood.join();
}

// The frames the pump queued from now until its done notice.
std::vector<pc::RelayFrame> frames_until_done(PumpRig& rig) {
  std::vector<pc::RelayFrame> out;
  bool done = false;
  for (int i = 0; i < 500 && !done; ++i) {
    while (auto m = rig.out_rx->try_recv()) {
      auto f = pc::decode_frame(m->data);
      if (f.ok()) out.push_back(std::move(*f));
    }
    done = rig.done_rx->try_recv().has_value();
    if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  while (auto m = rig.out_rx->try_recv())
    if (auto f = pc::decode_frame(m->data); f.ok()) out.push_back(std::move(*f));
  EXPECT_TRUE(done);
  return out;
}

void reset_client(PumpRig& rig) {
  linger l{1, 0};
  setsockopt(rig.client, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(rig.client);
  rig.client = -1;
}

// Every unclean end tells the peer once, with the plain end frame alone: without the sealed end
// record the peer cannot take the stream for complete.
TEST(RelayPump, AnUncleanEndSendsThePeerOneEndFrameWithoutTheSealedEndRecord) {
  {
    SCOPED_TRACE("the local application resets its connection");
    PumpRig rig;
    reset_client(rig);
    auto frames = frames_until_done(rig);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].kind, pc::FrameKind(pc::FrameKind::End));
  }
  {
    SCOPED_TRACE("the loop cuts the stream and the peer does not know yet");
    PumpRig rig;
    rig.inbound->aborted = true;
    rig.inbound->tell_peer = true;
    rig.inbound->ch->close();
    std::uint8_t b;
    errno = 0;
    EXPECT_EQ(recv(rig.client, &b, 1, 0), -1);
    EXPECT_EQ(errno, ECONNRESET);
    auto frames = frames_until_done(rig);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].kind, pc::FrameKind(pc::FrameKind::End));
  }
}

TEST(RelayPump, AStreamCutAfterItsLocalEndSendsNoSecondEndFrame) {
  PumpRig rig;
  shutdown(rig.client, SHUT_WR);
  auto sealed_end = rig.next_frame();
  ASSERT_TRUE(sealed_end);
  EXPECT_EQ(sealed_end->kind, pc::FrameKind(pc::FrameKind::Data));
  auto end = rig.next_frame();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->kind, pc::FrameKind(pc::FrameKind::End));
  // The device never ends its side, and the session then goes: the local side is reset, the
  // device was told already.
  rig.inbound->aborted = true;
  rig.inbound->tell_peer = true;
  rig.inbound->ch->close();
  std::uint8_t b;
  errno = 0;
  EXPECT_EQ(recv(rig.client, &b, 1, 0), -1);
  EXPECT_EQ(errno, ECONNRESET);
  EXPECT_TRUE(frames_until_done(rig).empty());
}

TEST(StreamNumbers, CountUpSkipNumbersInUseAndWrapAfter65535) {
  std::map<std::uint32_t, int> open;
  std::uint32_t counter = 1;
  EXPECT_EQ(op::next_stream_id(open, counter), 1u);
  EXPECT_EQ(op::next_stream_id(open, counter), 2u);
  open = {{1, 0}, {2, 0}, {3, 0}};
  counter = 2;
  EXPECT_EQ(op::next_stream_id(open, counter), 4u);
  EXPECT_EQ(counter, 5u);
  open.clear();
  counter = 65535;
  EXPECT_EQ(op::next_stream_id(open, counter), 65535u);
  EXPECT_EQ(counter, 1u);
}

TEST(DpPath, RelayReportCarriesReasonAndWholeMillisecondsAndNoPunchOrAttempts) {
  auto m = op::dp_path_message("sid1", pc::PathKind::Relay, "ws", std::string("no_creds"),
                               std::chrono::nanoseconds(1'999'900'000), std::nullopt);
  EXPECT_EQ(pc::message_json(m),
            R"({"t":"dp_path","sid":"sid1","path":"relay","transport":"ws","reason":"no_creds","connectMs":1999})");
}

}  // namespace
