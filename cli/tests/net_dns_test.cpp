// The DNS responder on loopback sockets, seen from a plain client: UDP datagrams and RFC 1035
// TCP framing, answers decoded with the DNS reader.
#include "net/dns_responder.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "dorv/net/dns.hpp"
#include "dorv/runtime/channel.hpp"
#include "dorv/runtime/runtime.hpp"
#include "dorv/runtime/task.hpp"
#include "dorv/session/tcp_stream.hpp"
#include "support/test_runtime.hpp"

namespace {

namespace asio = boost::asio;
namespace dns = dorv_net::dns;
namespace stack = dorv_net::stack;
namespace rt = dorv::rt;
using Bytes = std::vector<std::uint8_t>;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;

// Only the name "pi5" resolves here; anything else yields nullopt, and connecting or pinging
// always fails. An address in an answer can therefore come from nowhere but resolve_name.
struct FakeNet final : dorv_cli::net::NetBackend {
  asio::awaitable<std::optional<asio::ip::address_v4>> resolve_name(std::string name) override {
    // The comparison is exact, so a query for "Pi5.dorv.example" finds its address only when the
    // responder strips the domain and folds the case before calling.
    if (name == "pi5") co_return asio::ip::make_address_v4("198.18.1.1");
    co_return std::nullopt;
  }
  asio::awaitable<std::variant<dorv_turn::LocalStreamPtr, dorv_cli::net::ConnectError>> connect_tcp(
      asio::ip::address_v4, std::uint16_t) override {
    co_return dorv_cli::net::ConnectError::no_device();
  }
  asio::awaitable<std::variant<dorv_cli::net::UdpFlowPtr, dorv_cli::net::ConnectError>> connect_udp(
      asio::ip::address_v4, std::uint16_t) override {
    co_return dorv_cli::net::ConnectError::no_device();
  }
  asio::awaitable<bool> ping(asio::ip::address_v4) override { co_return false; }
};

// Names in the queries must end in this domain for the responder to look them up in FakeNet.
dorv_net::config::NetConfig config() {
  auto c = dorv_net::config::default_config();
  c.domain = "dorv.example";
  return c;
}

// Both the parsed name and the encoded message are dereferenced unchecked, so callers must pass a
// valid name. The id is what the tests match answers by.
Bytes query(const char* name, std::uint16_t type, std::uint16_t id = 1) {
  dns::Message q;
  q.header.id = id;
  q.header.rd = true;
  q.questions.push_back({*dns::parse_name(name), type, dns::kClassIn});
  return *dns::encode(q);
}

// Puts the message length in front as two bytes, high byte first: 300 bytes gives 0x01 0x2c. The
// prefix holds at most 65535.
Bytes framed(const Bytes& m) {
  Bytes out = {static_cast<std::uint8_t>(m.size() >> 8), static_cast<std::uint8_t>(m.size())};
  out.insert(out.end(), m.begin(), m.end());
  return out;
}

// Returns a blocking descriptor that the caller closes. For a datagram socket, connect only fixes
// the peer, which lets send and recv work without an address.
int client_socket(int type, std::uint16_t port) {
  int fd = socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // A reply that never comes makes recv fail after ten seconds instead of hanging the test run.
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// One call gives one whole datagram on UDP, but an arbitrary piece of the stream on TCP. A close,
// an error and the receive timeout all come back as an empty vector.
Bytes recv_some(int fd) {
  Bytes b(4096);
  const ssize_t n = recv(fd, b.data(), b.size(), 0);
  b.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return b;
}

// Everything until the server closes the connection.
Bytes read_to_end(int fd) {
  Bytes out;
  for (;;) {
    Bytes b = recv_some(fd);
    if (b.empty()) return out;
    out.insert(out.end(), b.begin(), b.end());
  }
}

// MSG_NOSIGNAL turns a write to a closed peer into a failed assertion; otherwise SIGPIPE would
// kill the test process. The assertion returns from this helper only, not from the calling test.
void put(int fd, const Bytes& b) { ASSERT_EQ(send(fd, b.data(), b.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.size())); }

// A decoding failure is recorded and an empty message returned, so the caller's later checks still
// run on a valid object.
dns::Message decoded(const Bytes& b) {
  auto m = dns::decode(b);
  EXPECT_TRUE(m.ok()) << (m.ok() ? "" : m.error().joined());
  return m.ok() ? *m : dns::Message{};
}

// The coroutine frame holds the shared pointer, which keeps the socket alive for as long as the
// responder uses the reference.
asio::awaitable<void> udp_server(std::shared_ptr<udp::socket> s) {
  co_await stack::serve_dns_udp_socket(*s, config(), std::make_shared<FakeNet>(),
                                       std::make_shared<stack::DnsUpstreams>());
}

// Each accepted connection runs in a task of its own, so a silent client does not hold up the next
// accept. The backend and the upstreams are shared by them all.
asio::awaitable<void> tcp_server(std::shared_ptr<tcp::acceptor> acc, std::chrono::milliseconds idle) {
  auto net = std::make_shared<FakeNet>();
  auto up = std::make_shared<stack::DnsUpstreams>();
  for (;;) {
    // as_tuple delivers an accept error as a value, so a closed acceptor ends the loop without an
    // exception.
    auto [ec, s] = co_await acc->async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    (void)rt::spawn("dns tcp", stack::serve_dns_tcp(dorv_session::tcp_local_stream(std::move(s)), config(),
                                                    net, up, idle));
  }
}

TEST(DnsResponder, AnswersUdpAndStaysSilentOnGarbage) {
  dorv_test::test_runtime();
  // Port 0 lets the kernel choose a free port; the client reads it back from the local endpoint.
  auto sock = std::make_shared<udp::socket>(rt::Runtime::current()->home(),
                                            udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto server = rt::spawn("dns udp", udp_server(sock));
  const int fd = client_socket(SOCK_DGRAM, sock->local_endpoint().port());
  // Sent first on purpose: a reply to it would be the first datagram read below, and the check for
  // id 77 would fail.
  put(fd, {0xde, 0xad});                   // unparsable: no reply
  put(fd, query("Pi5.dorv.example", dns::kTypeA, 77));
  auto m = decoded(recv_some(fd));
  EXPECT_EQ(m.header.id, 77);
  EXPECT_TRUE(m.header.aa && m.header.rd && m.header.qr);
  ASSERT_EQ(m.answers.size(), 1u);
  EXPECT_EQ(std::get<dns::Ipv4Bytes>(m.answers[0].data), (dns::Ipv4Bytes{198, 18, 1, 1}));
  // The answer repeats the name as the client spelled it, although the lookup used the lower-case
  // form.
  EXPECT_EQ(m.answers[0].name.labels.front(), "Pi5");

  // FakeNet returns nullopt for this name, which has to become NXDOMAIN with one authority record,
  // not silence.
  put(fd, query("ghost.dorv.example", dns::kTypeA, 78));
  auto nx = decoded(recv_some(fd));
  EXPECT_EQ(nx.header.id, 78);
  EXPECT_EQ(nx.header.rcode, dns::kRcodeNxDomain);
  EXPECT_EQ(nx.authority.size(), 1u);
  close(fd);
  server.abort();
}

// Gives each test its own acceptor on a kernel-chosen loopback port, with the accept loop already
// running when the test body dials it.
class DnsTcp : public ::testing::Test {
 protected:
  void start(std::chrono::milliseconds idle) {
    // The runtime has to exist before Runtime::current() is asked for its home executor.
    dorv_test::test_runtime();
    acc_ = std::make_shared<tcp::acceptor>(rt::Runtime::current()->home(),
                                           tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    loop_ = rt::spawn("accept", tcp_server(acc_, idle));
  }
  void SetUp() override { start(stack::kDnsIdle); }
  void TearDown() override { loop_.abort(); }
  int dial() { return client_socket(SOCK_STREAM, acc_->local_endpoint().port()); }

  std::shared_ptr<tcp::acceptor> acc_;
  rt::Task<void> loop_;
};

TEST_F(DnsTcp, TwoQueriesInOneWriteGetTwoFramedAnswers) {
  const int fd = dial();
  Bytes both = framed(query("pi5.dorv.example", dns::kTypeA, 1));
  // The name exists but has no MX record: the expected answer is empty with one authority record,
  // unlike the A query before it.
  const Bytes second = framed(query("pi5.dorv.example", dns::kTypeMx, 2));
  both.insert(both.end(), second.begin(), second.end());
  put(fd, both);
  Bytes got;
  std::vector<dns::Message> answers;
  while (answers.size() < 2) {
    Bytes b = recv_some(fd);
    // Empty means closed or timed out; stopping here keeps the loop from spinning when an answer
    // is missing.
    ASSERT_FALSE(b.empty());
    got.insert(got.end(), b.begin(), b.end());
    // Takes out every complete message and leaves a partial one for the next recv. With a 40-byte
    // message and 10 bytes of the next in hand, 42 bytes are removed and 10 stay. The size test
    // comes first so that the length bytes are read only when both are there.
    while (got.size() >= 2 && got.size() >= 2u + ((got[0] << 8) | got[1])) {
      const std::size_t len = (got[0] << 8) | got[1];
      answers.push_back(decoded(Bytes(got.begin() + 2, got.begin() + 2 + static_cast<std::ptrdiff_t>(len))));
      got.erase(got.begin(), got.begin() + 2 + static_cast<std::ptrdiff_t>(len));
    }
  }
  EXPECT_EQ(answers[0].header.id, 1);
  EXPECT_EQ(answers[0].answers.size(), 1u);
  EXPECT_EQ(answers[1].header.id, 2);
  EXPECT_TRUE(answers[1].answers.empty());
  EXPECT_EQ(answers[1].authority.size(), 1u);
  close(fd);
}

TEST_F(DnsTcp, BadLengthsCloseTheConnection) {
  for (Bytes prefix : {Bytes{0, 0}, Bytes{0x10, 0x01}}) {  // 0 and 4097
    const int fd = dial();
    Bytes b = prefix;
    b.resize(b.size() + 64, 0);
    put(fd, b);
    // A reset also reads as empty, so either kind of close passes as long as no answer bytes came
    // first. The last prefix byte, 0 or 1, names the case in a failure.
    EXPECT_TRUE(read_to_end(fd).empty()) << int(prefix[1]);
    close(fd);
  }
}

TEST_F(DnsTcp, GarbageQueryKeepsTheConnectionOpen) {
  const int fd = dial();
  // Three bytes are too few for the 12-byte DNS header, but the frame length is right, so the next
  // query still starts at the expected offset.
  put(fd, framed({1, 2, 3}));
  put(fd, framed(query("pi5.dorv.example", dns::kTypeA, 5)));
  Bytes b = recv_some(fd);
  ASSERT_GT(b.size(), 2u);
  // Skips the length prefix; id 5 shows that the garbage got no reply of its own.
  EXPECT_EQ(decoded(Bytes(b.begin() + 2, b.end())).header.id, 5);
  close(fd);
}

TEST(DnsTcpIdle, SilentClientIsClosed) {
  // A short idle bound stands in for the 2 seconds; the test only asserts that the close comes.
  dorv_test::test_runtime();
  auto acc = std::make_shared<tcp::acceptor>(rt::Runtime::current()->home(),
                                             tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto loop = rt::spawn("accept", tcp_server(acc, std::chrono::milliseconds(50)));
  const int fd = client_socket(SOCK_STREAM, acc->local_endpoint().port());
  // The idle bound must also cover a length that has only partly arrived, not just the wait
  // between messages.
  put(fd, {0});  // half a length, then silence
  EXPECT_TRUE(read_to_end(fd).empty());
  close(fd);
  loop.abort();
}

// A UDP flow fed from a channel; its end of input is the channel's close.
class ChannelFlow final : public stack::DnsDatagramFlow {
 public:
  // A closed channel is reported as size 0, the end of input. A datagram longer than the buffer is
  // cut to fit, so 600 bytes into a 512-byte buffer give 512.
  asio::awaitable<dorv::Result<std::size_t>> recv(std::span<std::uint8_t> buf) override {
    auto d = co_await in->recv();
    if (!d) co_return std::size_t{0};
    const std::size_t n = std::min(buf.size(), d->size());
    std::copy_n(d->begin(), n, buf.begin());
    co_return n;
  }
  // The bytes are copied because the span is only borrowed from the caller, while the channel
  // keeps them until the test reads them.
  asio::awaitable<dorv::Result<void>> send(std::span<const std::uint8_t> d) override {
    (void)co_await out->send(Bytes(d.begin(), d.end()));
    co_return dorv::Result<void>();
  }
  // Closing the input channel makes recv return 0, so the flow ends the same way as on a normal
  // end of input.
  void cancel() override { in->close(); }
  std::shared_ptr<rt::Channel<Bytes>> in = rt::Channel<Bytes>::bounded(8);
  std::shared_ptr<rt::Channel<Bytes>> out = rt::Channel<Bytes>::bounded(8);
};

// Holds the flow for the whole run, since the responder gets only a reference to it.
asio::awaitable<void> flow_task(std::shared_ptr<ChannelFlow> flow, std::chrono::milliseconds idle) {
  co_await stack::serve_dns_udp(*flow, config(), std::make_shared<FakeNet>(), std::make_shared<stack::DnsUpstreams>(),
                                idle);
}

asio::awaitable<std::optional<Bytes>> exchange(std::shared_ptr<ChannelFlow> flow, Bytes q) {
  (void)co_await flow->in->send(std::move(q));
  co_return co_await flow->out->recv();
}

TEST(DnsUdpFlow, SilentFlowIsReleased) {
  auto& r = dorv_test::test_runtime();
  auto flow = std::make_shared<ChannelFlow>();
  // The test neither closes the channel nor cancels the flow, so only the 50 ms idle bound can end
  // this task and let join return.
  auto task = rt::spawn("flow", flow_task(flow, std::chrono::milliseconds(50)));
  auto got = r.block_on(exchange(flow, query("pi5.dorv.example", dns::kTypeA, 3)));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(decoded(*got).header.id, 3);
  auto end = r.block_on(task.join());  // ends by itself once the flow is silent
  EXPECT_TRUE(end.ok());
}

}  // namespace
