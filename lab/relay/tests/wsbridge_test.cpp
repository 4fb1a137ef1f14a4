// The lab relay's WebSocket endpoint (its own process) spoken to with raw frames by an operator and
// an agent connection: pairing, forwarding both ways, fragments, pings, closes, refused frames and a
// bulk copy. Every case runs against both byte paths, the C++ module and the Python one, which must
// speak the same bytes and log the same lines.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <random>
#include <thread>

#include "support/lab_relay.hpp"

namespace {

using Bytes = std::string;

struct Frame {
  std::uint8_t b0 = 0;  // FIN, RSV and opcode as sent
  Bytes payload;
  bool operator==(const Frame&) const = default;
};

Frame data(std::uint8_t opcode, Bytes payload) { return {static_cast<std::uint8_t>(0x80 | opcode), std::move(payload)}; }
Frame binary(Bytes payload) { return data(0x2, std::move(payload)); }
Frame close_frame(std::uint16_t code) { return data(0x8, Bytes{char(code >> 8), char(code & 0xff)}); }

Bytes control(std::string_view json) { return Bytes("\x30\0\0\0\0", 5) + std::string(json); }
Bytes relay_frame(std::uint8_t type, std::uint32_t id, Bytes body) {
  Bytes out{char(type), char(id >> 24), char(id >> 16), char(id >> 8), char(id)};
  return out + body;
}

// A client frame: masked unless told otherwise; `b0` carries FIN, RSV and opcode.
Bytes encode(std::uint8_t b0, const Bytes& payload, bool masked = true, std::optional<std::uint64_t> claimed = {}) {
  Bytes out(1, char(b0));
  std::uint64_t n = claimed.value_or(payload.size());
  std::uint8_t m = masked ? 0x80 : 0;
  if (n < 126) {
    out += char(m | n);
  } else if (n < 65536) {
    out += char(m | 126);
    out += char(n >> 8);
    out += char(n);
  } else {
    out += char(m | 127);
    for (int i = 7; i >= 0; --i) out += char(n >> (8 * i));
  }
  const char key[4] = {'\x12', '\x34', '\x56', '\x78'};
  if (masked) out.append(key, 4);
  for (std::size_t i = 0; i < payload.size(); ++i) out += masked ? char(payload[i] ^ key[i & 3]) : payload[i];
  return out;
}
Bytes encode(const Frame& f) { return encode(f.b0, f.payload); }

Bytes random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes out(n, '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

class Client {
 public:
  Client(std::uint16_t port, const std::string& path, const std::string& token, const Bytes& after_head = {}) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{20, 0};  // a bound on every read, so a broken relay fails the test instead of hanging it
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect failed");
    send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
         "Authorization: Bearer " + token + "\r\n\r\n" + after_head);
    Bytes head;
    char c;
    while (head.find("\r\n\r\n") == Bytes::npos && ::read(fd_, &c, 1) == 1) head += c;
    status = head.substr(0, head.find("\r\n"));
  }
  ~Client() { ::close(fd_); }

  void send(const Bytes& b) {
    for (std::size_t off = 0; off < b.size();) {
      ssize_t n = ::send(fd_, b.data() + off, b.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;  // the relay closed: what was left is not wanted
      off += static_cast<std::size_t>(n);
    }
  }
  void send(const Frame& f) { send(encode(f)); }

  bool read_exact(char* into, std::size_t n) {
    while (n > 0) {
      ssize_t r = ::read(fd_, into, n);
      if (r <= 0) return false;
      into += r;
      n -= static_cast<std::size_t>(r);
    }
    return true;
  }
  // The next frame the relay sent (relay frames are never masked); nullopt at the end.
  std::optional<Frame> read() {
    unsigned char h[2];
    if (!read_exact(reinterpret_cast<char*>(h), 2)) return std::nullopt;
    EXPECT_EQ(h[1] & 0x80, 0) << "the relay masked a frame";
    std::uint64_t n = h[1] & 0x7f;
    if (n >= 126) {
      unsigned char ext[8];
      std::size_t len = n == 126 ? 2 : 8;
      if (!read_exact(reinterpret_cast<char*>(ext), len)) return std::nullopt;
      n = 0;
      for (std::size_t i = 0; i < len; ++i) n = (n << 8) | ext[i];
    }
    Frame f{h[0], Bytes(n, '\0')};
    if (!read_exact(f.payload.data(), n)) return std::nullopt;
    return f;
  }
  // Every frame up to the end of the connection.
  std::vector<Frame> rest() {
    std::vector<Frame> out;
    while (auto f = read()) out.push_back(std::move(*f));
    return out;
  }

  std::string status;

 private:
  int fd_ = -1;
};

const Frame kWelcome = binary(control(R"({"t":"welcome","proto":1,"relayFeatures":[]})"));
const Bytes kHello = control(R"({"t":"hello","proto":1})");

class WsBridgeTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    dorv_test::LabRelayOptions o;
    o.seed_json = R"({"agentTokens": {"dev_alpha": "agent-secret"}})";
    o.python_bridge = GetParam();
    relay_ = std::make_unique<dorv_test::LabRelay>(o);
  }
  std::unique_ptr<Client> agent() {
    auto c = std::make_unique<Client>(relay_->port(), "/agent?device=dev_alpha", "agent-secret");
    EXPECT_EQ(c->status, "HTTP/1.1 101 Switching Protocols");
    return c;
  }
  std::unique_ptr<Client> operator_(const Bytes& after_head = {}) {
    auto c = std::make_unique<Client>(relay_->port(), "/connect?device=dev_alpha", "lab-token", after_head);
    EXPECT_EQ(c->status, "HTTP/1.1 101 Switching Protocols");
    EXPECT_EQ(c->read(), kWelcome);
    return c;
  }
  // An operator paired with an agent: the hello went through.
  std::pair<std::unique_ptr<Client>, std::unique_ptr<Client>> pair() {
    auto a = agent();
    auto o = operator_();
    o->send(binary(kHello));
    EXPECT_EQ(a->read(), binary(kHello));
    return {std::move(o), std::move(a)};
  }
  std::vector<std::string> ws_log() const {
    std::vector<std::string> out;
    for (auto& l : relay_->log_lines())
      if (l.find(R"("event":"ws_)") != std::string::npos) out.push_back(l);
    return out;
  }

  std::unique_ptr<dorv_test::LabRelay> relay_;
};

TEST_P(WsBridgeTest, ForwardsMessagesBothWaysAsSingleFramesAndAnswersPings) {
  auto [op, ag] = pair();
  const Bytes big = relay_frame(0x01, 7, random_bytes((1 << 20) - 5, 1));  // the largest message
  const Bytes part1 = relay_frame(0x01, 9, "abc"), part2 = "defgh", part3 = random_bytes(70000, 2);

  // Operator to agent: a text message, the largest message, and one in three fragments with a
  // ping between them; the agent gets each message as one frame, the operator its pong.
  op->send(data(0x1, "text stays text"));
  op->send(binary(big));
  op->send(Frame{0x02, part1});
  op->send(Frame{0x89, "are you there"});
  op->send(Frame{0x00, part2});
  op->send(Frame{0x80, part3});
  EXPECT_EQ(ag->read(), data(0x1, "text stays text"));
  EXPECT_EQ(ag->read(), binary(big));
  EXPECT_EQ(ag->read(), binary(part1 + part2 + part3));
  EXPECT_EQ(op->read(), data(0xA, "are you there"));

  // Agent to operator, then the operator closes with its own code: it gets that code back, the
  // agent a normal close, and both connections end.
  ag->send(binary(relay_frame(0x02, 7, "reply")));
  ag->send(Frame{0x8A, "unsolicited pong"});
  ag->send(binary(Bytes()));
  EXPECT_EQ(op->read(), binary(relay_frame(0x02, 7, "reply")));
  EXPECT_EQ(op->read(), binary(Bytes()));
  op->send(close_frame(1001));
  EXPECT_EQ(op->rest(), std::vector<Frame>{close_frame(1001)});
  EXPECT_EQ(ag->rest(), std::vector<Frame>{close_frame(1000)});

  auto log = ws_log();
  auto has = [&](std::string_view line) { return std::find(log.begin(), log.end(), line) != log.end(); };
  EXPECT_TRUE(has(R"({"event":"ws_frame","conn":2,"role":"operator","from":"relay","opcode":"binary","len":49,"type":"0x30","id":0,"t":"welcome"})"));
  EXPECT_TRUE(has(R"({"event":"ws_frame","conn":2,"role":"operator","from":"operator","opcode":"binary","len":28,"type":"0x30","id":0,"t":"hello"})"));
  EXPECT_TRUE(has(R"({"event":"ws_paired","conn":2,"agent_conn":1,"device":"dev_alpha"})"));
  EXPECT_TRUE(has(R"({"event":"ws_frame","conn":2,"role":"operator","from":"operator","opcode":"text","len":15})"));
  EXPECT_TRUE(has(R"({"event":"ws_frame","conn":2,"role":"operator","from":"operator","opcode":"binary","len":1048576,"type":"0x01","id":7})"));
  EXPECT_TRUE(has(R"({"event":"ws_frame","conn":1,"role":"agent","from":"agent","opcode":"binary","len":10,"type":"0x02","id":7})"));
  EXPECT_TRUE(has(R"({"event":"ws_frame","conn":1,"role":"agent","from":"agent","opcode":"binary","len":0})"));
}

TEST_P(WsBridgeTest, AgentCloseEndsTheOperator) {
  auto [op, ag] = pair();
  ag->send(close_frame(1000));
  EXPECT_EQ(ag->rest(), std::vector<Frame>{close_frame(1000)});
  EXPECT_EQ(op->rest(), std::vector<Frame>{close_frame(1000)});
}

TEST_P(WsBridgeTest, NoAgentWaitingGetsAgentOffline) {
  auto op = operator_();
  op->send(binary(kHello));
  EXPECT_EQ(op->read(), binary(control(R"({"t":"agent_offline"})")));
  op->send(binary("ignored"));
  op->send(Frame{0x89, "p"});
  op->send(Frame{0x88, ""});
  EXPECT_EQ(op->rest(), (std::vector<Frame>{data(0xA, "p"), Frame{0x88, ""}}));
}

TEST_P(WsBridgeTest, FirstFrameSentWithTheRequestHead) {
  auto ag = agent();
  auto op = operator_(encode(binary(kHello)));
  EXPECT_EQ(ag->read(), binary(kHello));
}

TEST_P(WsBridgeTest, IdleAgentChatterIsDropped) {
  auto ag = agent();
  ag->send(binary("before any operator"));
  ag->send(Frame{0x89, "idle ping"});
  EXPECT_EQ(ag->read(), data(0xA, "idle ping"));
  auto op = operator_();
  op->send(binary(kHello));
  EXPECT_EQ(ag->read(), binary(kHello));
  ag->send(binary("after"));
  EXPECT_EQ(op->read(), binary("after"));
}

// A frame the relay refuses ends the sender's connection without a close frame (after what came
// before it was delivered) and closes the other side normally.
TEST_P(WsBridgeTest, RefusedFramesEndBothSides) {
  struct Case {
    const char* name;
    Bytes bytes;
  };
  const Case cases[] = {
      {"unmasked", encode(0x82, "x", false)},
      {"reserved bit", encode(0xC2, "x")},
      {"longer than a message may be", encode(0x82, "", true, (1 << 20) + 1)},
      {"continuation without a start", encode(0x80, "x")},
      {"new message inside a fragmented one", encode(0x02, "a") + encode(0x82, "b")},
      {"unknown opcode", encode(0x83, "x")},
      {"fragments longer than a message", encode(0x02, Bytes(1 << 20, 'a')) + encode(0x80, "b")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [op, ag] = pair();
    op->send(binary("delivered first"));
    op->send(c.bytes);
    EXPECT_EQ(op->rest(), std::vector<Frame>{});
    EXPECT_EQ(ag->rest(), (std::vector<Frame>{binary("delivered first"), close_frame(1000)}));
  }
}

// Many frames in both directions at once, split across reads at every boundary: all arrive, in order.
TEST_P(WsBridgeTest, BulkBothWaysArrivesWhole) {
  auto ends = pair();  // (named, not a structured binding: the lambdas below use them)
  auto& op = ends.first;
  auto& ag = ends.second;
  constexpr int kFrames = 1500;
  auto payload = [](int i, unsigned side) { return random_bytes(1 + (i * 7919) % 40000, side * 100000 + i); };
  auto sender = [&](Client& c, unsigned side) {
    Bytes chunk;
    for (int i = 0; i < kFrames; ++i) {
      chunk += encode(binary(payload(i, side)));
      if (chunk.size() > 100000) {
        c.send(chunk);
        chunk.clear();
      }
    }
    c.send(chunk);
  };
  std::thread a(sender, std::ref(*op), 1u), b(sender, std::ref(*ag), 2u);
  int bad_at_agent = -1, bad_at_operator = -1;
  std::thread ra([&] {
    for (int i = 0; i < kFrames && bad_at_agent < 0; ++i)
      if (ag->read() != binary(payload(i, 1))) bad_at_agent = i;
  });
  for (int i = 0; i < kFrames && bad_at_operator < 0; ++i)
    if (op->read() != binary(payload(i, 2))) bad_at_operator = i;
  a.join();
  b.join();
  ra.join();
  EXPECT_EQ(bad_at_agent, -1);
  EXPECT_EQ(bad_at_operator, -1);
}

INSTANTIATE_TEST_SUITE_P(BytePaths, WsBridgeTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "python" : "native"; });

}  // namespace
