// The stack over an in-memory packet device: crafted packets in, the stack's packets out.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>

#include "../src/stack/packet.hpp"
#include "dorv/net/stack.hpp"
#include "dorv/runtime/clock.hpp"

namespace asio = boost::asio;
using namespace dorv_net::stack;
namespace pk = dorv_net::stack::packet;

namespace {

// Checks the stack from both sides: hand-built IP packets go into a queue that a fake device
// reads, and the packets the stack writes back are parsed and compared. The fixture and the device
// share one Wire, so a test can inspect the traffic even though the stack owns the device. Feeding
// a packet queues it, wakes the device's read and runs the event loop until it is idle, so the
// stack's answer can be examined right afterwards. Connections, flows and other packets come out
// through accept, which run() drives to completion on the same loop. Protocol time stands still
// until a test advances the manual clock.
pk::IpAddr v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  pk::IpAddr x;
  x.bytes[0] = a, x.bytes[1] = b, x.bytes[2] = c, x.bytes[3] = d;
  return x;
}

// Held through a shared_ptr by both the fixture and the device, so recorded packets stay readable
// after the stack has destroyed its device.
struct Wire {
  // An error element makes one read fail; the reads after it go on with the next element.
  std::deque<dorv::Result<std::vector<std::uint8_t>>> in;  // an empty vector ends the device
  std::vector<std::vector<std::uint8_t>> out;
  // Used as a signal, not as a timeout: cancelling it wakes a read that found the queue empty.
  std::unique_ptr<asio::steady_timer> wake;
};

class FakeDevice : public PacketDevice {
 public:
  explicit FakeDevice(std::shared_ptr<Wire> w) : w_(std::move(w)) {}
  // Hands out one queued element per call and waits while there is none. The loop checks the queue
  // again after each wake-up, because a wake-up alone does not say that a packet is there.
  asio::awaitable<dorv::Result<std::size_t>> read_packet(std::span<std::uint8_t> buf) override {
    while (w_->in.empty()) {
      // With an expiry that never comes, the wait ends only when the timer is cancelled, by feed()
      // or by cancel().
      w_->wake->expires_at(asio::steady_timer::time_point::max());
      boost::system::error_code ec;
      // Cancelling completes the wait with an error code; redirect_error puts it in ec, where
      // use_awaitable alone would throw it out of the read.
      co_await w_->wake->async_wait(asio::redirect_error(asio::use_awaitable, ec));
      // New input and a stopping device both wake the wait in the same way; this flag tells them
      // apart.
      if (cancelled_) co_return dorv::Error("cancelled");
    }
    auto r = std::move(w_->in.front());
    w_->in.pop_front();
    if (!r.ok()) co_return std::move(r).error();
    if (r->size() > buf.size()) co_return dorv::Error("packet larger than the buffer");
    std::copy(r->begin(), r->end(), buf.begin());
    // An empty element gives a successful read of 0 bytes, which the stack takes as the end of the
    // device.
    co_return r->size();
  }
  void cancel() override {
    // Set before the wake-up, so the resumed read sees it and does not go back to waiting on an
    // empty queue.
    cancelled_ = true;
    w_->wake->cancel();
  }
  asio::awaitable<dorv::Result<std::size_t>> write_packet(std::span<const std::uint8_t> p) override {
    // Copies the bytes, since the span is only a view of the caller's buffer.
    w_->out.emplace_back(p.begin(), p.end());
    co_return p.size();
  }

 private:
  std::shared_ptr<Wire> w_;
  bool cancelled_ = false;
};

std::uint32_t be32(const std::uint8_t* p) {
  // The casts come before the shifts: a byte promotes to signed int, and a value of 0x80 or more
  // shifted left by 24 would not fit there.
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

// Builds a TCP header of 20 bytes without options, followed by the data. The checksum and urgent
// pointer bytes stay zero here.
std::vector<std::uint8_t> tcp_segment(std::uint16_t sport, std::uint16_t dport, std::uint32_t seq,
                                      std::uint32_t ack, std::uint8_t flags, std::string_view data = {}) {
  std::vector<std::uint8_t> t(20 + data.size());
  t[0] = std::uint8_t(sport >> 8), t[1] = std::uint8_t(sport);
  t[2] = std::uint8_t(dport >> 8), t[3] = std::uint8_t(dport);
  // Both numbers go out in network byte order, highest byte first: 1000 is 0x3e8, so its four
  // bytes are 0, 0, 3, 0xe8.
  for (int i = 0; i < 4; ++i) t[4 + i] = std::uint8_t(seq >> (24 - 8 * i)), t[8 + i] = std::uint8_t(ack >> (24 - 8 * i));
  // The header length sits in the upper four bits, counted in 32-bit words: 5 words are 20 bytes.
  t[12] = 5 << 4;
  t[13] = flags;
  // Advertises the largest window possible without scaling, 65535 bytes, so the client side does
  // not hold back the short replies in these tests.
  t[14] = 0xff, t[15] = 0xff;
  std::copy(data.begin(), data.end(), t.begin() + 20);
  return t;
}

constexpr std::uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kAck = 0x10;

// Every stack here runs on a manual clock: lwIP's timers and the UDP idle time move only when a
// test advances it.
struct OverFakeDevice : ::testing::Test {
  // Members are destroyed in reverse order, so the loop and the clock outlive the stack and the
  // timer that refer to them.
  asio::io_context io;
  dorv::rt::ManualClock clock;
  std::shared_ptr<Wire> wire = std::make_shared<Wire>();
  std::unique_ptr<Stack> stack;
  pk::IpAddr client = v4(198, 18, 0, 1);
  pk::IpAddr device = v4(198, 18, 1, 1);

  void SetUp() override {
    // Must exist before the stack is created, because the device waits on it as soon as a read
    // finds the queue empty.
    wire->wake = std::make_unique<asio::steady_timer>(io);
    auto s = Stack::create(io.get_executor(), std::make_unique<FakeDevice>(wire), {.mtu = 1500, .clock = &clock});
    ASSERT_TRUE(s.ok()) << s.error().message();
    stack = std::move(*s);
  }
  void TearDown() override {
    stack.reset();
    // Lets the coroutines of the stopped stack finish while the fixture's members are still alive.
    settle();
  }
  void settle() {
    // An io_context that ran out of work stays stopped, and poll() would then run nothing until
    // restart() is called.
    io.restart();
    // Repeats until a pass runs no handler, since handlers may post further ones. The limit of
    // 1000 passes keeps a loop that never falls idle from hanging the test.
    for (int i = 0; i < 1000 && io.poll() > 0; ++i) {
    }
  }
  void feed(std::vector<std::uint8_t> p) {
    wire->in.push_back(std::move(p));
    // The packet is queued first; woken before that, the read would find nothing and wait again.
    wire->wake->cancel();
    settle();
  }
  // Moves time on in the steps of a running clock, letting the stack's timers run at each.
  void advance(std::chrono::milliseconds d) {
    // The last step is cut to what remains: 120 ms become 50, 50 and 20. Settling after each step
    // lets a timer that re-arms itself fire at its proper time instead of once after a big jump.
    for (auto step = std::chrono::milliseconds(50); d.count() > 0; d -= step) {
      clock.advance(std::min(step, d));
      settle();
    }
  }
  // The TCP segments the stack wrote since the last clear, as (flags, sequence number).
  std::vector<std::pair<std::uint8_t, std::uint32_t>> segments() const {
    std::vector<std::pair<std::uint8_t, std::uint32_t>> out;
    // Skips what is not TCP (protocol 6) or is too short for a full header. Byte 13 holds the
    // flags, bytes 4 to 7 the sequence number.
    for (auto& p : wire->out)
      if (auto ip = pk::parse_ip(p); ip && ip->protocol == 6 && ip->payload.size() >= 20)
        out.emplace_back(ip->payload[13], be32(&ip->payload[4]));
    return out;
  }
  template <class T>
  T run(asio::awaitable<T> aw) {
    std::optional<T> out;
    // Takes its inputs as parameters because a coroutine frame keeps parameters but not a lambda's
    // captures, and the lambda object is gone before the coroutine ends.
    auto body = [](asio::awaitable<T> aw, std::optional<T>& out) -> asio::awaitable<void> {
      out.emplace(co_await std::move(aw));
    };
    // An exception from the coroutine is rethrown out of run_one_for below, so it fails the test
    // instead of vanishing.
    asio::co_spawn(io, body(std::move(aw), out), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    // Waits in real time, at most about 10 seconds. It does not restart io, so a caller whose loop
    // ran out of work must do that first.
    for (int i = 0; i < 1000 && !out; ++i) io.run_one_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(out.has_value());
    return std::move(*out);
  }
  std::optional<Accepted> accept() { return run(stack->accept()); }
  // Opens a connection from the client's port `sport` to the device's port 8080; gives it and the
  // stack's next sequence number.
  std::pair<TcpConnPtr, std::uint32_t> connect(std::uint16_t sport) {
    feed(pk::build_ip(client, device, 6, tcp_segment(sport, 8080, 1000, 0, kSyn)));
    auto synack = pk::parse_ip(wire->out.back());
    // A SYN takes up one sequence number, so the stack's next byte follows it; for the same reason
    // the client goes on at 1001 after its SYN at 1000.
    std::uint32_t seq = be32(&synack->payload[4]) + 1;
    feed(pk::build_ip(client, device, 6, tcp_segment(sport, 8080, 1001, seq, kAck)));
    auto a = accept();
    EXPECT_TRUE(a && std::holds_alternative<TcpConnPtr>(*a));
    return {std::move(std::get<TcpConnPtr>(*a)), seq};
  }
};

TEST_F(OverFakeDevice, TcpHandshakeDataAndHalfCloseToAnyAddress) {
  feed(pk::build_ip(client, device, 6, tcp_segment(40000, 8080, 1000, 0, kSyn)));
  ASSERT_EQ(wire->out.size(), 1u);
  auto synack = pk::parse_ip(wire->out[0]);
  ASSERT_TRUE(synack);
  EXPECT_EQ(synack->source, device);
  EXPECT_EQ(synack->destination, client);
  ASSERT_EQ(synack->payload[13] & (kSyn | kAck), kSyn | kAck);
  EXPECT_EQ(be32(&synack->payload[8]), 1001u);
  std::uint32_t server_seq = be32(&synack->payload[4]) + 1;

  // This segment both completes the handshake and carries data, so the five bytes arrive before
  // the connection has been accepted.
  feed(pk::build_ip(client, device, 6, tcp_segment(40000, 8080, 1001, server_seq, kAck, "hello")));
  auto a = accept();
  ASSERT_TRUE(a && std::holds_alternative<TcpConnPtr>(*a));
  auto conn = std::move(std::get<TcpConnPtr>(*a));
  EXPECT_EQ(conn->local().address.to_string(), "198.18.1.1");
  EXPECT_EQ(conn->local().port, 8080);
  EXPECT_EQ(conn->remote().port, 40000);

  std::array<std::uint8_t, 64> buf{};
  auto n = run(conn->read_some(buf));
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), *n), "hello");

  wire->out.clear();
  std::string_view reply = "world";
  ASSERT_TRUE(run(conn->write_all({reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size()})).ok());
  io.poll();
  bool saw = false;
  for (auto& p : wire->out) {
    auto ip = pk::parse_ip(p);
    ASSERT_TRUE(ip);
    // The stack's segments here have a 20-byte header, so longer payloads carry data and bare
    // acknowledgements are passed over.
    if (ip->payload.size() > 20 &&
        std::string(reinterpret_cast<const char*>(ip->payload.data() + 20), ip->payload.size() - 20) == "world")
      saw = true;
  }
  EXPECT_TRUE(saw);

  // The client half-closes: reads end, writing still works; then our FIN goes out.
  feed(pk::build_ip(client, device, 6, tcp_segment(40000, 8080, 1006, server_seq + 5, kAck | kFin)));
  // The FIN came at 1006, just after the five bytes from 1001 to 1005. A successful read of 0
  // bytes is how the connection reports the end of the stream.
  n = run(conn->read_some(buf));
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0u);
  wire->out.clear();
  ASSERT_TRUE(conn->shutdown_write().ok());
  io.poll();
  ASSERT_FALSE(wire->out.empty());
  auto fin = pk::parse_ip(wire->out.back());
  ASSERT_TRUE(fin);
  EXPECT_TRUE(fin->payload[13] & kFin);
  EXPECT_FALSE(fin->payload[13] & kRst);
}

TEST_F(OverFakeDevice, UdpFlowsAreKeyedByBothEndsAndRepliesSwapThem) {
  std::string_view q = "query";
  std::span<const std::uint8_t> qs(reinterpret_cast<const std::uint8_t*>(q.data()), q.size());
  feed(pk::build_udp(client, 5000, device, 53, qs));
  feed(pk::build_udp(client, 5000, device, 53, qs));
  // Only the source port differs from the two datagrams above, which is enough to make a separate
  // flow.
  feed(pk::build_udp(client, 5001, device, 53, qs));
  auto a = accept();
  ASSERT_TRUE(a && std::holds_alternative<UdpFlowPtr>(*a));
  auto flow = std::move(std::get<UdpFlowPtr>(*a));
  EXPECT_EQ(flow->local().port, 53);
  EXPECT_EQ(flow->remote().port, 5000);
  EXPECT_EQ(run(flow->recv()), std::vector<std::uint8_t>(qs.begin(), qs.end()));
  EXPECT_TRUE(run(flow->recv()).has_value());  // the second datagram joined this flow
  auto b = accept();
  ASSERT_TRUE(b && std::holds_alternative<UdpFlowPtr>(*b));
  EXPECT_EQ(std::get<UdpFlowPtr>(*b)->remote().port, 5001);

  wire->out.clear();
  ASSERT_TRUE(flow->send(qs).ok());
  io.poll();
  ASSERT_EQ(wire->out.size(), 1u);
  auto ip = pk::parse_ip(wire->out[0]);
  ASSERT_TRUE(ip);
  auto udp = pk::parse_udp(*ip);  // checks the checksum too
  ASSERT_TRUE(udp);
  EXPECT_EQ(ip->source, device);
  EXPECT_EQ(udp->source_port, 53);
  EXPECT_EQ(udp->destination_port, 5000);
  // An IPv4 header of 20 bytes and a UDP header of 8 leave 1472 bytes of a 1500-byte MTU; this is
  // 1473, one too many.
  std::vector<std::uint8_t> big(1500 - 28 + 1);
  EXPECT_FALSE(flow->send(big).ok());
}

TEST_F(OverFakeDevice, OtherProtocolsAndNonIpAreHandedOver) {
  std::vector<std::uint8_t> icmp{8, 0, 0, 0, 0, 1, 0, 2, 'x'};
  feed(pk::build_ip(client, device, 1, icmp));
  // The first four bits hold the IP version; 0 is neither 4 nor 6, so this reaches accept as
  // NotIp.
  feed({0x00, 0x01, 0x02});
  auto a = accept();
  ASSERT_TRUE(a && std::holds_alternative<OtherPacket>(*a));
  auto& o = std::get<OtherPacket>(*a);
  EXPECT_EQ(o.protocol, 1);
  EXPECT_EQ(o.payload, icmp);
  EXPECT_EQ(o.destination.to_string(), "198.18.1.1");
  wire->out.clear();
  ASSERT_TRUE(o.reply(icmp).ok());
  io.poll();
  ASSERT_EQ(wire->out.size(), 1u);
  auto ip = pk::parse_ip(wire->out[0]);
  ASSERT_TRUE(ip);
  EXPECT_EQ(ip->source, device);
  EXPECT_EQ(ip->destination, client);
  auto b = accept();
  ASSERT_TRUE(b && std::holds_alternative<NotIp>(*b));
}

TEST_F(OverFakeDevice, EndOfDeviceEndsAccept) {
  feed({});
  EXPECT_FALSE(accept().has_value());
  // An orderly end leaves no failure behind, unlike the repeated read errors in the next test.
  EXPECT_FALSE(stack->failure().has_value());
}

TEST_F(OverFakeDevice, RepeatedDeviceFailuresEndTheLoopInsteadOfSpinning) {
  // The running stack has to go before another can be created; the short run lets its coroutines
  // finish.
  stack.reset();
  io.run_for(std::chrono::milliseconds(10));
  io.restart();
  auto s = Stack::create(io.get_executor(), std::make_unique<FakeDevice>(wire), {.mtu = 1500, .clock = &clock});
  ASSERT_TRUE(s.ok());
  stack = std::move(*s);
  // Ten failures have nine waits between them.
  for (int i = 0; i < 10; ++i) wire->in.push_back(dorv::Error("device gone"));
  wire->wake->cancel();
  settle();
  // The loop backs off 10 ms, doubling (10 + 20 + ... + 1000 ms over nine waits): not over yet
  // a little before the last wait ends, over after it.
  advance(std::chrono::milliseconds(2500));
  // The waits are 10, 20, 40, 80, 160, 320, 640, 1000 and 1000 ms, 3270 ms in sum. As the clock
  // moves in steps of 50 ms, the short ones round up to at most 3450 ms in all, so 2500 ms is too
  // early and 3500 ms is enough.
  EXPECT_FALSE(stack->failure().has_value());
  advance(std::chrono::milliseconds(1000));
  EXPECT_FALSE(accept().has_value());
  ASSERT_TRUE(stack->failure().has_value());
  EXPECT_NE(stack->failure()->message().find("keeps failing"), std::string::npos);
}

TEST_F(OverFakeDevice, SecondStackAndSmallMtuAreRefused) {
  // Refused because the fixture's own stack is still running.
  EXPECT_FALSE(Stack::create(io.get_executor(), std::make_unique<FakeDevice>(wire), {}).ok());
  stack.reset();
  io.run_for(std::chrono::milliseconds(10));
  // One below 1280, the smallest MTU that IPv6 allows.
  EXPECT_FALSE(Stack::create(io.get_executor(), std::make_unique<FakeDevice>(wire), {.mtu = 1279}).ok());
  // Succeeding here also shows that the refused attempt did not keep the place of the one stack
  // occupied.
  EXPECT_TRUE(
      Stack::create(io.get_executor(), std::make_unique<FakeDevice>(wire), {.mtu = 1280, .clock = &clock}).ok());
}

TEST_F(OverFakeDevice, UnansweredSynAckIsResentOnTheClockAndTheHalfOpenConnectionExpires) {
  feed(pk::build_ip(client, device, 6, tcp_segment(40001, 8080, 1000, 0, kSyn)));
  ASSERT_EQ(segments().size(), 1u);
  const auto first = segments()[0];
  wire->out.clear();
  advance(std::chrono::milliseconds(2900));
  EXPECT_TRUE(segments().empty());  // lwIP's first retransmission timeout: 6 ticks of 500 ms
  // Brings the total to 3600 ms, beyond the 3000 ms timeout with room for one more tick.
  advance(std::chrono::milliseconds(700));
  ASSERT_EQ(segments().size(), 1u);
  EXPECT_EQ(segments()[0], first);
  // Stuck in SYN-RCVD for 20 s it is dropped: the client's late ACK finds no connection.
  advance(std::chrono::seconds(21));
  wire->out.clear();
  // The acknowledgement number is the one that would have completed the handshake, so the reset
  // can only mean that the connection is gone.
  feed(pk::build_ip(client, device, 6, tcp_segment(40001, 8080, 1001, first.second + 1, kAck)));
  ASSERT_FALSE(segments().empty());
  EXPECT_TRUE(segments().back().first & kRst);
  stack.reset();  // nothing was accepted
  settle();
}

TEST_F(OverFakeDevice, UnacknowledgedFinIsResentOnTheClock) {
  auto [conn, seq] = connect(40002);
  wire->out.clear();
  ASSERT_TRUE(conn->shutdown_write().ok());
  settle();
  ASSERT_EQ(segments().size(), 1u);
  const auto fin = segments()[0];
  ASSERT_TRUE(fin.first & kFin);
  // No data was sent, so the FIN carries the first sequence number after the SYN.
  EXPECT_EQ(fin.second, seq);
  wire->out.clear();
  advance(std::chrono::milliseconds(100));
  EXPECT_TRUE(segments().empty());
  advance(std::chrono::milliseconds(3500));
  ASSERT_FALSE(segments().empty());
  EXPECT_EQ(segments()[0], fin);
}

TEST_F(OverFakeDevice, UdpFlowEndsAfterThirtyIdleSecondsEitherWayAndTheNextDatagramStartsANewOne) {
  std::string_view q = "ping";
  std::span<const std::uint8_t> qs(reinterpret_cast<const std::uint8_t*>(q.data()), q.size());
  feed(pk::build_udp(client, 6000, device, 7, qs));
  auto a = accept();
  ASSERT_TRUE(a && std::holds_alternative<UdpFlowPtr>(*a));
  auto flow = std::move(std::get<UdpFlowPtr>(*a));
  EXPECT_TRUE(run(flow->recv()).has_value());

  // The outer optional stays empty until recv() returns; an empty inner one means that the flow
  // has ended.
  std::optional<std::optional<std::vector<std::uint8_t>>> got;
  auto wait = [](UdpFlow& f, auto& out) -> asio::awaitable<void> { out.emplace(co_await f.recv()); };
  asio::co_spawn(io, wait(*flow, got), asio::detached);
  advance(std::chrono::seconds(20));
  ASSERT_TRUE(flow->send(qs).ok());  // a reply counts as use
  // Now 49.8 seconds after the last datagram but 29.8 after the reply: without counting the reply,
  // the flow would have ended by now.
  advance(std::chrono::milliseconds(29800));
  EXPECT_FALSE(got.has_value());
  advance(std::chrono::milliseconds(400));
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->has_value());
  EXPECT_FALSE(flow->send(qs).ok());

  feed(pk::build_udp(client, 6000, device, 7, qs));
  auto b = accept();
  ASSERT_TRUE(b && std::holds_alternative<UdpFlowPtr>(*b));
}

// The local kernel reuses a client port as soon as its side of a connection is closed, while the
// stack's side (which closed first) still waits in TIME-WAIT: a SYN from that port, whatever its
// sequence number, opens a new connection at once instead of getting a bare ACK or a reset.
TEST_F(OverFakeDevice, ASynFromTheClientPortOfAConnectionInTimeWaitOpensANewOne) {
  struct Case {
    const char* what;
    std::uint32_t isn;  // the old connection's client data ended at 1001
  };
  const Case cases[] = {{"ahead of the old stream", 5000000}, {"inside its window", 1500}, {"behind it", 10}};
  std::uint16_t port = 41000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A port of its own for each case keeps the earlier cases' connections out of it.
    ++port;
    auto [old, seq] = connect(port);
    ASSERT_TRUE(old->shutdown_write().ok());
    settle();
    // The client acknowledges the FIN and closes its side: the stack's side is in TIME-WAIT.
    feed(pk::build_ip(client, device, 6, tcp_segment(port, 8080, 1001, seq + 1, kAck | kFin)));
    std::array<std::uint8_t, 8> buf{};
    auto n = run(old->read_some(buf));
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, 0u);

    wire->out.clear();
    feed(pk::build_ip(client, device, 6, tcp_segment(port, 8080, c.isn, 0, kSyn)));
    // Exactly one segment: a bare ACK sent ahead of the SYN-ACK would be counted here too.
    ASSERT_EQ(segments().size(), 1u);
    EXPECT_EQ(segments()[0].first & (kSyn | kAck | kRst), kSyn | kAck);
    auto synack = pk::parse_ip(wire->out.back());
    EXPECT_EQ(be32(&synack->payload[8]), c.isn + 1);
    const std::uint32_t next = segments()[0].second + 1;
    feed(pk::build_ip(client, device, 6, tcp_segment(port, 8080, c.isn + 1, next, kAck, "again")));
    auto a = accept();
    ASSERT_TRUE(a && std::holds_alternative<TcpConnPtr>(*a));
    auto fresh = std::move(std::get<TcpConnPtr>(*a));
    std::array<std::uint8_t, 16> got{};
    n = run(fresh->read_some(got));
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(got.data()), *n), "again");
    // The old connection's object, still held, touches nothing of the new one.
    EXPECT_FALSE(old->shutdown_write().ok());
    // Destroying the old object must not reset or close the connection that now uses the same
    // addresses and ports.
    old.reset();
    std::string_view reply = "fresh";
    wire->out.clear();
    ASSERT_TRUE(run(fresh->write_all({reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size()})).ok());
    settle();
    ASSERT_FALSE(segments().empty());
    EXPECT_FALSE(segments().back().first & (kRst | kFin));
  }
}

// lwIP frees a connection in TIME-WAIT without telling anyone, when its two minutes are over or
// the stack stops; the connection object may be held longer.
TEST_F(OverFakeDevice, AConnectionObjectHeldPastItsTimeWaitTouchesNothingFreed) {
  // The stopping case comes last because it destroys the fixture's stack, which the loop does not
  // create again.
  for (const bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "the stack stops" : "TIME-WAIT runs out");
    const std::uint16_t port = stop ? 42001 : 42000;
    auto [conn, seq] = connect(port);
    ASSERT_TRUE(conn->shutdown_write().ok());
    settle();
    feed(pk::build_ip(client, device, 6, tcp_segment(port, 8080, 1001, seq + 1, kAck | kFin)));
    if (stop) {
      stack.reset();
      settle();
      io.restart();  // the stopped stack left the loop without work
    } else {
      // Well past the two minutes, so the connection has been freed while conn still exists.
      advance(std::chrono::seconds(250));
    }
    std::array<std::uint8_t, 8> buf{};
    // The end of the stream was received earlier, so the read still reports it, without the
    // stack's side of the connection.
    auto n = run(conn->read_some(buf));
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, 0u);
    EXPECT_FALSE(conn->shutdown_write().ok());
    conn.reset();  // an ASan build tells whether freed memory was touched
  }
}

}  // namespace
