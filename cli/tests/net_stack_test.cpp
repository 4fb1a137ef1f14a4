// The accept loop over an in-memory packet device and a fake connector: what each kind of flow
// reaches, the refusals, the UDP reply limits and echo replies.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <mutex>

#include "support/log_lines.hpp"
#include "../../net/src/stack/packet.hpp"
#include "dorv/common/log.hpp"
#include "dorv/net/dns.hpp"
#include "net/stack_loop.hpp"

namespace asio = boost::asio;
using namespace dorv_net::stack;
using namespace dorv_cli::net;
namespace pk = dorv_net::stack::packet;

namespace {

using dorv_test::LogLines;

// The first call starts the capture, so start() makes it before the loop can log anything.
LogLines& logs() { return dorv_test::log_lines("dorv_net::stack=debug"); }

// An IPv4 address fills only the first four bytes; an IPv6 one fills all sixteen and sets the
// flag.
pk::IpAddr ip(const asio::ip::address& a) {
  pk::IpAddr x;
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), x.bytes.begin());
  } else {
    x.v6 = true;
    auto b = a.to_v6().to_bytes();
    std::copy(b.begin(), b.end(), x.bytes.begin());
  }
  return x;
}
pk::IpAddr ip(const char* s) { return ip(asio::ip::make_address(s)); }

// Both ends of the fake link: the stack reads packets from `in` and its own packets land in `out`.
// It belongs to the fixture, because the device is handed over to accept_loop and the tests still
// need the queues.
struct Wire {
  explicit Wire(asio::io_context& io) : wake(io) {}
  std::deque<std::vector<std::uint8_t>> in;
  std::vector<std::vector<std::uint8_t>> out;
  asio::steady_timer wake;
  bool cancelled = false;
};

class FakeDevice : public PacketDevice {
 public:
  explicit FakeDevice(Wire& w) : w_(w) {}
  asio::awaitable<dorv::Result<std::size_t>> read_packet(std::span<std::uint8_t> buf) override {
    // The timer is used purely as a signal, so the queue and the flag are checked again after each
    // wake. Packets already queued are delivered even after a cancel.
    while (w_.in.empty()) {
      if (w_.cancelled) co_return dorv::Error("cancelled");
      // With no real expiry, only a cancel of the timer from feed, TearDown or cancel ends the
      // wait.
      w_.wake.expires_at(asio::steady_timer::time_point::max());
      boost::system::error_code ec;
      co_await w_.wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    auto p = std::move(w_.in.front());
    w_.in.pop_front();
    std::copy(p.begin(), p.end(), buf.begin());
    // An empty packet gives 0, which TearDown relies on to signal the end of the device.
    co_return p.size();
  }
  asio::awaitable<dorv::Result<std::size_t>> write_packet(std::span<const std::uint8_t> p) override {
    w_.out.emplace_back(p.begin(), p.end());
    co_return p.size();
  }
  void cancel() override {
    // Set along with the wake-up; otherwise a reader with an empty queue would simply go back to
    // waiting.
    w_.cancelled = true;
    w_.wake.cancel();
  }

 private:
  Wire& w_;
};

// A tunnel stream that records what it was sent and whether it was half-closed.
struct FakeStream : dorv_turn::LocalStream {
  // These point into FakeBackend, so a test can still read the results after the stack has
  // destroyed the stream. The backend must outlive it.
  std::string* sent;
  bool* shut;
  FakeStream(std::string* s, bool* h) : sent(s), shut(h) {}
  // Never delivers data: the hour-long wait keeps the device's direction open, so any close a test
  // sees was not caused by an end of input here.
  asio::awaitable<dorv::Result<std::size_t>> read_some(std::span<std::uint8_t>) override {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return dorv::Error("cancelled");
  }
  asio::awaitable<dorv::Result<void>> write_all(std::span<const std::uint8_t> d) override {
    sent->append(d.begin(), d.end());
    co_return dorv::Ok{};
  }
  asio::awaitable<dorv::Result<void>> shutdown_write() override {
    *shut = true;
    co_return dorv::Ok{};
  }
  void cancel() override {}
};

// Hands out the prepared replies in order, then stays silent for an hour instead of reporting the
// end of the flow.
struct FakeUdp : UdpFlowHandle {
  std::deque<std::vector<std::uint8_t>> replies;
  dorv::Result<void> send(std::span<const std::uint8_t>) override { return dorv::Ok{}; }
  asio::awaitable<std::optional<std::vector<std::uint8_t>>> recv() override {
    if (replies.empty()) {
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
      boost::system::error_code ec;
      co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      co_return std::nullopt;
    }
    auto d = std::move(replies.front());
    replies.pop_front();
    co_return d;
  }
};

// The tests set the switches and reply sizes before traffic arrives, then read the counters to see
// which flows got as far as the connector.
struct FakeBackend : NetBackend {
  int tcp_calls = 0;
  bool exposed = true;
  bool online = true;
  std::string sent;
  bool shut = false;
  std::vector<std::size_t> reply_sizes;
  asio::awaitable<std::optional<Ipv4>> resolve_name(std::string name) override {
    if (name == "box") co_return asio::ip::make_address_v4("198.18.1.1");
    co_return std::nullopt;
  }
  asio::awaitable<std::variant<dorv_turn::LocalStreamPtr, ConnectError>> connect_tcp(Ipv4, std::uint16_t port) override {
    // Counted before the refusal, so a refused connection still shows up as one call.
    ++tcp_calls;
    if (!exposed) co_return ConnectError::not_exposed(port, "box");
    co_return std::make_unique<FakeStream>(&sent, &shut);
  }
  int udp_calls = 0;
  asio::awaitable<std::variant<dorv_cli::net::UdpFlowPtr, ConnectError>> connect_udp(Ipv4, std::uint16_t) override {
    ++udp_calls;
    auto f = std::make_unique<FakeUdp>();
    // Each reply is n bytes of value 7; only its size matters.
    for (auto n : reply_sizes) f->replies.emplace_back(n, std::uint8_t{7});
    co_return f;
  }
  asio::awaitable<bool> ping(Ipv4) override { co_return online; }
};

// Builds a bare segment with no options: the data offset of 5 words makes a 20-byte header, and
// the window is 65535. The checksum bytes stay zero in this function.
std::vector<std::uint8_t> tcp(std::uint16_t sport, std::uint16_t dport, std::uint32_t seq, std::uint32_t ack,
                              std::uint8_t flags, std::string_view data = {}) {
  std::vector<std::uint8_t> t(20 + data.size());
  t[0] = std::uint8_t(sport >> 8), t[1] = std::uint8_t(sport), t[2] = std::uint8_t(dport >> 8), t[3] = std::uint8_t(dport);
  // Writes both numbers high byte first: 1000 becomes 00 00 03 e8.
  for (int i = 0; i < 4; ++i) t[4 + i] = std::uint8_t(seq >> (24 - 8 * i)), t[8 + i] = std::uint8_t(ack >> (24 - 8 * i));
  t[12] = 5 << 4, t[13] = flags, t[14] = 0xff, t[15] = 0xff;
  std::copy(data.begin(), data.end(), t.begin() + 20);
  return t;
}
constexpr std::uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kAck = 0x10;
std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

// Runs the whole accept loop on one thread. Nothing moves until a test calls start, feed or
// settle, so once these return the stack's reaction can be checked without waiting.
struct Loop : ::testing::Test {
  asio::io_context io;
  Wire wire{io};
  std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
  dorv_net::config::NetConfig cfg = dorv_net::config::default_config();
  std::optional<dorv::Result<void>> result;
  pk::IpAddr client = ip("198.18.0.1");
  int dns_udp = 0, dns_tcp = 0;
  // Default responders that only count the flows they get. A test that wants real answers must
  // replace them before start(), as must any change to cfg.
  DnsServers dns{
      [this](dorv_net::stack::UdpFlowPtr) -> asio::awaitable<void> {
        ++dns_udp;
        co_return;
      },
      [this](dorv_turn::LocalStreamPtr) -> asio::awaitable<void> {
        ++dns_tcp;
        co_return;
      }};

  void start() {
    logs();
    // The fixture comes in as a parameter, not a capture: the lambda is gone when start() returns,
    // while the coroutine frame keeps its own copy of the pointer.
    auto body = [](Loop* self) -> asio::awaitable<void> {
      self->result.emplace(co_await accept_loop(std::make_unique<FakeDevice>(self->wire), self->cfg, self->backend, self->dns));
    };
    asio::co_spawn(io, body(this), asio::detached);
    settle();
  }
  void TearDown() override {
    // A read of size 0 ends the accept loop, and the short run afterwards lets its coroutines
    // finish before the fixture's members go away.
    wire.in.push_back({});  // end of device
    wire.wake.cancel();
    io.run_for(std::chrono::milliseconds(20));
  }
  // Runs what is ready until nothing is (the stack's timers are not due in that time).
  void settle() {
    // poll runs only handlers that are ready and does not wait for timers. The cap of 1000 rounds
    // keeps handlers that go on rescheduling themselves from hanging the test.
    for (int i = 0; i < 1000 && io.poll() > 0; ++i) {
    }
  }
  // The packet is queued before the timer is cancelled, so the woken reader finds it. On return,
  // whatever the stack sent at once is in wire.out.
  void feed(std::vector<std::uint8_t> p) {
    wire.in.push_back(std::move(p));
    wire.wake.cancel();
    settle();
  }
  // Connects from the client to dst:port and returns the stack's initial sequence number + 1, or 0
  // when the SYN got no SYN-ACK.
  std::uint32_t handshake(const pk::IpAddr& dst, std::uint16_t port, std::uint16_t sport = 40000) {
    // Leaves only replies to this SYN to search. It also means that flags_out() called afterwards
    // covers this connection alone.
    wire.out.clear();
    feed(pk::build_ip(client, dst, 6, tcp(sport, port, 1000, 0, kSyn)));
    for (auto& o : wire.out) {
      auto p = pk::parse_ip(o);
      if (p && p->protocol == 6 && (p->payload[13] & (kSyn | kAck)) == (kSyn | kAck)) {
        // A SYN uses up one sequence number, so the acknowledgement is the stack's number plus
        // one, just as the client goes from 1000 to 1001.
        std::uint32_t s = be32(&p->payload[4]) + 1;
        feed(pk::build_ip(client, dst, 6, tcp(sport, port, 1001, s, kAck)));
        // Has to leave the loop here: feed may have added to wire.out, which invalidates the
        // iteration and the packet it refers to.
        return s;
      }
    }
    return 0;
  }
  // Collects the flag byte of each TCP packet sent since wire.out was last cleared, in sending
  // order.
  std::vector<std::uint8_t> flags_out() {
    std::vector<std::uint8_t> f;
    for (auto& o : wire.out)
      if (auto p = pk::parse_ip(o); p && p->protocol == 6) f.push_back(p->payload[13]);
    return f;
  }
};

bool has_flag(const std::vector<std::uint8_t>& fs, std::uint8_t f) {
  return std::any_of(fs.begin(), fs.end(), [&](std::uint8_t x) { return x & f; });
}

TEST_F(Loop, TcpToADeviceReachesTheConnectorWithHalfClose) {
  start();
  auto dev = ip("198.18.1.1");
  std::uint32_t s = handshake(dev, 8080);
  ASSERT_NE(s, 0u);
  feed(pk::build_ip(client, dev, 6, tcp(40000, 8080, 1001, s, kAck, "GET /")));
  // The five bytes of "GET /" move the client's sequence number from 1001 to 1006, where the FIN
  // belongs. It must reach the stream as a half-close.
  feed(pk::build_ip(client, dev, 6, tcp(40000, 8080, 1006, s, kAck | kFin)));
  EXPECT_EQ(backend->tcp_calls, 1);
  EXPECT_EQ(backend->sent, "GET /");
  EXPECT_TRUE(backend->shut);
}

TEST_F(Loop, TcpToTheIpv6FormOfADeviceAddressIsMapped) {
  cfg.ipv6 = true;
  start();
  client = ip("fd64:6f72:7600::1");
  // The last 32 bits hold the IPv4 address: c6 12 01 01 is 198.18.1.1.
  ASSERT_NE(handshake(ip("fd64:6f72:7600::c612:101"), 22), 0u);
  EXPECT_EQ(backend->tcp_calls, 1);
  // A new source port makes this a separate connection, so the missing SYN-ACK is due to the
  // address alone.
  EXPECT_EQ(handshake(ip("fd64:6f72:7600:1::c612:101"), 22, 40001), 0u);  // another /64: no device
  EXPECT_EQ(backend->tcp_calls, 1);
}

TEST_F(Loop, TheDnsAddressPort53GoesToTheResponderOverIpv4AndTcpOverIpv6) {
  cfg.ipv6 = true;
  start();
  // Not a DNS message, which is fine here: the counting responders never parse it.
  std::vector<std::uint8_t> q{1};
  feed(pk::build_udp(client, 5000, ip("198.18.0.53"), 53, q));
  feed(pk::build_udp(client, 5000, ip("198.18.0.53"), 5353, q));  // another port: the connector
  EXPECT_EQ(dns_udp, 1);
  EXPECT_EQ(backend->udp_calls, 1);
  ASSERT_NE(handshake(ip("198.18.0.53"), 53), 0u);
  // 0x35 is 53, so this is the IPv6 form of 198.18.0.53.
  auto v6dns = ip("fd64:6f72:7600::c612:35");
  client = ip("fd64:6f72:7600::1");
  ASSERT_NE(handshake(v6dns, 53, 40001), 0u);
  EXPECT_EQ(dns_tcp, 2);
  feed(pk::build_udp(client, 5001, v6dns, 53, q));  // UDP over IPv6 is not tested for DNS
  EXPECT_EQ(dns_udp, 1);
  EXPECT_EQ(backend->udp_calls, 2);
  EXPECT_EQ(backend->tcp_calls, 0);
}

TEST_F(Loop, DnsQueriesOverTheStackReachTheResponder) {
  // Swaps the counters for the real responder before start() passes them on. The query then
  // travels from UDP packet to FakeBackend::resolve_name and back.
  dns = dns_servers(cfg, backend, std::make_shared<DnsUpstreams>());
  start();
  namespace dns = dorv_net::dns;
  dns::Message q;
  q.header.id = 0x4242;
  q.header.rd = true;
  q.questions.push_back({*dns::parse_name("box." + cfg.domain), dns::kTypeA, dns::kClassIn});
  auto bytes = dns::encode(q);
  ASSERT_TRUE(bytes.ok());
  wire.out.clear();
  feed(pk::build_udp(client, 5353, ip("198.18.0.53"), 53, *bytes));
  ASSERT_EQ(wire.out.size(), 1u);
  auto p = pk::parse_ip(wire.out[0]);
  ASSERT_TRUE(p);
  auto u = pk::parse_udp(*p);
  ASSERT_TRUE(u);
  // The reply has to come from the address that was asked and go to the port that asked, or a
  // client would not accept it.
  EXPECT_EQ(p->source, ip("198.18.0.53"));
  EXPECT_EQ(u->destination_port, 5353);
  auto answer = dns::decode(u->payload);
  ASSERT_TRUE(answer.ok()) << answer.error().message();
  EXPECT_EQ(answer->header.id, 0x4242);
  ASSERT_EQ(answer->answers.size(), 1u);
  EXPECT_EQ(std::get<dns::Ipv4Bytes>(answer->answers[0].data), (dns::Ipv4Bytes{198, 18, 1, 1}));
}

TEST_F(Loop, RefusedAndDnsPortTcpGetAnOrderlyClose) {
  backend->exposed = false;
  start();
  // The handshake succeeds even though the device refuses the port, so the client can learn of the
  // refusal only through the close that follows: a FIN, not a reset.
  ASSERT_NE(handshake(ip("198.18.1.1"), 8080), 0u);
  EXPECT_TRUE(logs().has("dial 198.18.1.1:8080 failed: " + ConnectError::not_exposed(8080, "box").display()));
  auto f = flags_out();
  EXPECT_TRUE(has_flag(f, kFin));
  EXPECT_FALSE(has_flag(f, kRst));

  // The DNS address on a port other than 53 is closed in the same way. handshake() cleared
  // wire.out, so the flags below belong to this connection only.
  ASSERT_NE(handshake(ip("198.18.0.53"), 80, 40001), 0u);
  f = flags_out();
  EXPECT_TRUE(has_flag(f, kFin));
  EXPECT_FALSE(has_flag(f, kRst));
  EXPECT_EQ(backend->tcp_calls, 1);  // the DNS address never reaches the connector
}

TEST_F(Loop, TcpOutsideTheRangeIsDroppedWithoutTheConnector) {
  start();
  EXPECT_EQ(handshake(ip("10.1.2.3"), 80), 0u);
  feed(pk::build_udp(client, 5000, ip("10.1.2.3"), 53, std::vector<std::uint8_t>{1}));
  EXPECT_TRUE(wire.out.empty());  // not even a reset
  EXPECT_EQ(backend->tcp_calls, 0);
  EXPECT_EQ(backend->udp_calls, 0);
}

TEST_F(Loop, UdpRepliesAreBoundedByTheMtu) {
  struct Case {
    const char* dst;
    std::size_t limit;
  };
  cfg.ipv6 = true;
  backend->reply_sizes = {0, 0};
  // The limits are 1500 bytes less the headers: 20 for IPv4 and 8 for UDP leave 1472, while 40 for
  // IPv6 and 8 leave 1452.
  for (Case c : {Case{"198.18.1.1", 1472}, Case{"fd64:6f72:7600::c612:101", 1452}}) {
    SCOPED_TRACE(c.dst);
    // One reply fits exactly and one is a byte too long; only the first may appear on the wire,
    // and the second must be logged.
    backend->reply_sizes = {c.limit, c.limit + 1};
    start();
    wire.out.clear();
    std::vector<std::uint8_t> q{1, 2, 3};
    // Source and destination must be of the same family to share a packet.
    pk::IpAddr src = ip(c.dst).v6 ? ip("fd64:6f72:7600::1") : client;
    feed(pk::build_udp(src, 5000, ip(c.dst), 9000, q));
    std::vector<std::size_t> got;
    for (auto& o : wire.out)
      if (auto p = pk::parse_ip(o))
        if (auto u = pk::parse_udp(*p)) got.push_back(u->payload.size());
    EXPECT_EQ(got, std::vector<std::size_t>{c.limit});
    EXPECT_TRUE(logs().has("udp: " + std::to_string(c.limit + 1) + "-byte reply exceeds the TUN MTU; dropped"));
    // Ends this round's loop so that the next can start on the same fixture. The context needs a
    // restart once it has run out of work. A cancelled flag or an end-of-device packet left behind
    // would stop the new loop at its first read.
    TearDown();
    io.restart();
    wire.cancelled = false;
    wire.in.clear();
  }
}

TEST_F(Loop, EchoRepliesKeepIdSequenceAndDataOnlyWhenTheDeviceAnswers) {
  start();
  // An echo request: type 8, code 0, checksum still zero, id 0x1234, sequence 7, then the data.
  // The checksum is computed while its field is zero and filled in afterwards.
  std::vector<std::uint8_t> req{8, 0, 0, 0, 0x12, 0x34, 0x00, 0x07, 'p', 'i', 'n', 'g', '!'};
  auto c = pk::checksum(req);
  req[2] = std::uint8_t(c >> 8), req[3] = std::uint8_t(c);
  feed(pk::build_ip(client, ip("198.18.1.1"), 1, req));
  ASSERT_EQ(wire.out.size(), 1u);
  auto p = pk::parse_ip(wire.out[0]);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->source, ip("198.18.1.1"));
  EXPECT_EQ(p->destination, client);
  std::vector<std::uint8_t> body(p->payload.begin(), p->payload.end());
  ASSERT_EQ(body.size(), req.size());
  EXPECT_EQ(body[0], 0);
  // Summing a message that includes its correct checksum gives 0, so this verifies the one the
  // stack wrote.
  EXPECT_EQ(pk::checksum(body), 0);
  // From byte 4 on come id, sequence and data, which a ping client uses to match the reply.
  EXPECT_TRUE(std::equal(req.begin() + 4, req.end(), body.begin() + 4));

  wire.out.clear();
  feed(pk::build_ip(client, ip("10.0.0.1"), 1, req));  // outside the range
  backend->online = false;
  feed(pk::build_ip(client, ip("198.18.1.1"), 1, req));
  EXPECT_TRUE(wire.out.empty());
}

TEST_F(Loop, MtuBelow1280IsRefusedAtStart) {
  // 1280 is the smallest MTU IPv6 allows, so 1279 and 1280 test both sides of the limit.
  cfg.mtu = 1279;
  start();
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->ok());
  EXPECT_NE(result->error().message().find("MTU"), std::string::npos);
  // The result must be cleared and the stopped context restarted, or the second start would be
  // judged by the first one's outcome.
  result.reset();
  io.restart();
  cfg.mtu = 1280;
  start();
  EXPECT_FALSE(result.has_value());  // running
}

}  // namespace

#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "dorv/net/pipe_device.hpp"

namespace {

// Uses the real PipeDevice on a connected socket pair, so the length framing is exercised along
// with the stack.
TEST(LoopOverPipe, FramedPacketsOfTheHelperConnectionReachTheStackAndItsEndEndsTheLoop) {
  asio::io_context io;
  asio::local::stream_protocol::socket ours(io), helper(io);
  asio::local::connect_pair(ours, helper);
  auto backend = std::make_shared<FakeBackend>();
  std::optional<dorv::Result<void>> result;
  auto body = [](asio::local::stream_protocol::socket s, std::shared_ptr<FakeBackend> b,
                 std::optional<dorv::Result<void>>& out) -> asio::awaitable<void> {
    out.emplace(co_await accept_loop(make_device<dorv_net::packet::PipeDevice>(std::move(s)),
                                     dorv_net::config::default_config(), b, {}));
  };
  asio::co_spawn(io, body(std::move(ours), backend, result), asio::detached);

  auto syn = pk::build_ip(ip("198.18.0.1"), ip("198.18.1.1"), 6, tcp(40000, 22, 1000, 0, kSyn));
  // Each packet is preceded by its length, high byte first: this SYN has 20 bytes of IPv4 and 20
  // of TCP header, so the frame starts with 00 28.
  std::vector<std::uint8_t> frame{std::uint8_t(syn.size() >> 8), std::uint8_t(syn.size())};
  frame.insert(frame.end(), syn.begin(), syn.end());
  asio::write(helper, asio::buffer(frame));
  // The stack runs on this same thread, so a blocking read at this point would stop it from ever
  // replying. The loop runs it in 2 ms steps, for about a second at most, until the length has
  // arrived.
  for (int i = 0; i < 500 && helper.available() < 2; ++i) io.run_for(std::chrono::milliseconds(2));
  std::array<std::uint8_t, 2> len{};
  ASSERT_FALSE(result.has_value()) << result->error().message();
  ASSERT_GE(helper.available(), 2u);
  asio::read(helper, asio::buffer(len));
  std::vector<std::uint8_t> reply(std::size_t(len[0]) << 8 | len[1]);
  // The body may arrive after its length, so it too is awaited before the blocking read.
  for (int i = 0; i < 500 && helper.available() < reply.size(); ++i) io.run_for(std::chrono::milliseconds(2));
  asio::read(helper, asio::buffer(reply));
  auto p = pk::parse_ip(reply);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->source, ip("198.18.1.1"));
  EXPECT_EQ(p->payload[13] & (kSyn | kAck), kSyn | kAck);

  helper.close();
  for (int i = 0; i < 500 && !result; ++i) io.run_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(result.has_value());
  // The helper going away counts as a normal end, not an error.
  EXPECT_TRUE(result->ok());
}

}  // namespace
