// The virtual network as a local program meets it, end to end: in network and mount namespaces of
// the test's own, the TUN adapter with the stack's accept loop and the real connector, the lab
// relay and the lab device agent in front of an HTTP server, a throwaway sshd and a UDP service,
// and the real curl, ssh and kernel sockets as the local programs. Names resolve through the
// network's DNS address (the namespace's resolv.conf names it, as where no split-DNS resolver
// runs). Creating the adapter needs root; without it the tests are skipped.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "dorv/session/config.hpp"
#include "dorv/common/log.hpp"
#include "net/net_state.hpp"
#include "support/lab_agent.hpp"
#include "support/log_lines.hpp"
#include "support/lab_relay.hpp"
#include "support/run_program.hpp"
#include "support/test_runtime.hpp"
#include "support/tun_network.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace net = dorv_cli::net;
using namespace std::chrono_literals;

// Set by a static initialiser, so the move happens before main starts any thread; a thread
// inherits the namespaces of the one that creates it. When it is false, SetUp skips every test and
// no Lab is built.
const bool g_in_namespace = dorv_test::enter_private_namespaces(true);

// The Lab constructor calls this before it starts anything, so the tests that search the log do
// not depend on which of them asks first.
dorv_test::LogLines& logs() { return dorv_test::log_lines("dorv_net::stack=debug"); }

// A UDP service that answers a datagram holding the decimal number N with N bytes.
class SizedReplies {
 public:
  // The zero port left in the address makes the kernel pick a free one, and getsockname reads it
  // back. The socket is bound before the constructor returns, so port() is valid at once and early
  // datagrams wait in the socket's queue.
  SizedReplies() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      std::vector<char> buf(65536);
      for (;;) {
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        const ssize_t n = ::recvfrom(fd_, buf.data(), 64, 0, reinterpret_cast<sockaddr*>(&from), &fl);
        // A shutdown wakes the thread here. An empty datagram also gives 0 and ends the service,
        // so a request must hold at least one byte.
        if (n <= 0 || stop_) return;
        // The copy into a string supplies the terminating NUL that strtoul needs. "12" gives 12
        // bytes and text without a leading number gives an empty reply; the cap of 65000 stays
        // under the largest IPv4 UDP payload, 65507.
        const std::size_t want = std::min<std::size_t>(std::strtoul(std::string(buf.data(), n).c_str(), nullptr, 10), 65000);
        std::vector<char> reply(want, 'u');
        ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
      }
    });
  }
  // The flag is set before the shutdown, so the woken thread sees it. The descriptor is closed
  // only after the join, so the thread cannot read from a number that has been reused.
  ~SizedReplies() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::uint16_t free_port() { return dorv_test::free_loopback_port(); }

// Tries 200 times with 25 ms between, so it gives up after about 5 s. Each try takes a new socket,
// because one whose connect failed cannot be relied on for another attempt.
bool wait_port(std::uint16_t port) {
  for (int i = 0; i < 200; ++i) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    if (ok) return true;
    std::this_thread::sleep_for(25ms);
  }
  return false;
}

// 104857600 bytes, a multiple of 8, so the page test can fill it exactly with 64-bit words.
constexpr std::size_t kPageSize = 100u << 20;

// The lab, the network over it, and the addresses the tests use; shared by every test.
struct Lab {
  fs::path dir;
  std::unique_ptr<dorv_test::RunningProgram> http, sshd;
  // As a member it is running before the constructor body asks for its port, and it is destroyed
  // after the destructor body has stopped the agent that forwards to it.
  SizedReplies sizer;
  std::unique_ptr<dorv_test::LabRelay> relay;
  std::unique_ptr<dorv_test::LabAgent> agent;
  std::shared_ptr<net::NetState> state;
  std::unique_ptr<dorv_test::NetworkUp> network;
  dorv_net::config::NetConfig cfg = dorv_net::config::default_config();
  std::uint16_t http_port = 0, ssh_port = 0;
  std::string alpha, beta;  // device addresses
  // Empty only after a complete setup. Otherwise the constructor returned early and the members of
  // later steps are still null, so a test must not touch them before SetUp has checked this.
  std::string skip_reason;

  // The steps build on each other: the agent needs the ports of the running servers, the names
  // need the relay, and the network needs the state. A failed step records its reason and returns,
  // which turns into skipped tests; only a failed mkdtemp throws.
  Lab() {
    logs();
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/dorv-tun-lab-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    dir = tmpl;
    // The namespace's resolver is the network's DNS address.
    std::ofstream(dir / "resolv.conf") << "nameserver " << cfg.dns_addr.to_string() << "\noptions timeout:2 attempts:2\n";
    // The bind mount covers the file only inside this mount namespace, so the machine's own
    // resolv.conf is not changed. The temporary stream above is closed at the end of its
    // statement, so the content is complete by now.
    if (::mount((dir / "resolv.conf").c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
      skip_reason = "could not give the namespace a resolv.conf of its own";
      return;
    }

    fs::create_directories(dir / "www");
    http_port = free_port();
    // The shell is there for the redirection into the log, which a failed page test prints. With
    // exec the server replaces the shell, so the process held here is the server itself.
    http = std::make_unique<dorv_test::RunningProgram>(
        "/bin/sh", std::vector<std::string>{"-c", "exec /usr/bin/python3 -m http.server --bind 127.0.0.1 " +
                                                      std::to_string(http_port) + " --directory " + (dir / "www").string() +
                                                      " 2>" + (dir / "http.log").string()});

    // Empty passphrases let sshd and ssh use the keys without a prompt. The public half of
    // user_key becomes the only authorized key.
    for (const char* k : {"host_key", "user_key"})
      dorv_test::run_program("/usr/bin/ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", (dir / k).string()});
    fs::copy_file(dir / "user_key.pub", dir / "authorized_keys");
    std::error_code ec;
    // Some builds of sshd refuse to start without this directory. An error is ignored here, since
    // it would show up as a port that never opens.
    fs::create_directories("/run/sshd", ec);
    ssh_port = free_port();
    // The SSH test logs in as root with a key, which prohibit-password still allows. StrictModes
    // is off so that the ownership and modes of the temporary directory cannot make sshd reject
    // the key file.
    std::ofstream(dir / "sshd_config") << "ListenAddress 127.0.0.1\nPort " << ssh_port << "\nHostKey "
                                       << (dir / "host_key").string() << "\nAuthorizedKeysFile "
                                       << (dir / "authorized_keys").string()
                                       << "\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                                          "PermitRootLogin prohibit-password\nStrictModes no\nUsePAM no\nPidFile none\n";
    sshd = std::make_unique<dorv_test::RunningProgram>(
        "/bin/sh", std::vector<std::string>{"-c", "exec /usr/sbin/sshd -D -e -f " + (dir / "sshd_config").string() +
                                                      " 2>" + (dir / "sshd.log").string()});
    if (!wait_port(http_port) || !wait_port(ssh_port)) {
      skip_reason = "the HTTP server or sshd did not start";
      return;
    }

    dorv_test::LabRelayOptions o;
    // The tests lean on these details: alpha has a connectedAt and three services, none on port
    // 9999, while beta has no connectedAt and so counts as offline.
    o.seed_json =
        R"({"tokens":[{"token":"lab-token","role":"admin"}],"agentTokens":{"dev_alpha":"agent-secret"},)"
        R"("devices":[{"id":"dev_alpha","name":"alpha","status":"active","connectedAt":1700000000000,"services":[)"
        R"({"name":"http","type":"http","port":8080,"enabled":true},{"name":"ssh","type":"ssh","port":22,"enabled":true},)"
        R"({"name":"sizer","type":"udp","port":9000,"enabled":true}]},)"
        R"({"id":"dev_beta","name":"beta","status":"active","services":[)"
        R"({"name":"http","type":"http","port":8080,"enabled":true}]}],"policy":{},"turn":{"urls":["turn:127.0.0.1:3478"]}})";
    relay = std::make_unique<dorv_test::LabRelay>(o);
    // The service names tie the seed's device ports to the real loopback ports: a connection to
    // alpha on 8080 ends at http_port, 22 at ssh_port and 9000 at the sizer.
    agent = std::make_unique<dorv_test::LabAgent>(
        *relay, std::string(43, 'A'),
        std::vector<std::string>{"--service", "http=tcp:127.0.0.1:" + std::to_string(http_port), "--service",
                                 "ssh=tcp:127.0.0.1:" + std::to_string(ssh_port), "--service",
                                 "sizer=udp:127.0.0.1:" + std::to_string(sizer.port())});
    if (!agent->wait_for("waiting")) {
      skip_reason = "the lab agent did not reach the relay";
      return;
    }

    auto& rt = dorv_test::test_runtime();
    state = dorv_test::lab_net_state(relay->url(), dir, cfg);
    // Resolving here gives both devices their addresses before the network starts, so tests can
    // dial them by number. Being offline does not keep beta from having one.
    auto a = rt.block_on(net::resolve_name(*state, "alpha"));
    auto b = rt.block_on(net::resolve_name(*state, "beta"));
    if (!a || !b) {
      skip_reason = "the devices have no addresses";
      return;
    }
    alpha = a->to_string(), beta = b->to_string();
    auto up = dorv_test::NetworkUp::start(rt.next_home(), cfg, state);
    if (!up.ok()) {
      skip_reason = "bring-up failed: " + up.error().joined();
      return;
    }
    network = std::move(*up);
  }
  // The network goes first so that no new flow arrives while the sessions are joined, and the
  // sessions end before the agent and relay they run through. After an early return some of these
  // are null, hence the check on state. The mount is undone before the directory holding its
  // source is removed.
  ~Lab() {
    network.reset();
    if (state) dorv_test::test_runtime().block_on(net::join_sessions(*state));
    agent.reset();
    relay.reset();
    ::umount("/etc/resolv.conf");
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Lab* lab = nullptr;

class TunLab : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (g_in_namespace && !lab) lab = new Lab();
  }
  static void TearDownTestSuite() {
    delete lab;
    // Cleared so that a repeated run in the same process builds a new Lab.
    lab = nullptr;
  }
  void SetUp() override {
    // This check must come first, because lab is null outside the namespaces and the next line
    // dereferences it.
    if (!g_in_namespace) GTEST_SKIP() << "needs root for network and mount namespaces of its own";
    if (!lab->skip_reason.empty()) GTEST_SKIP() << lab->skip_reason;
  }
};

using dorv_test::to;

// Waits up to `ms` for `fd` to become readable.
bool readable(int fd, int ms) {
  // A close or an error on the socket also counts as readable, so a recv after a true result
  // returns at once.
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) > 0;
}

// The first bytes (at most 64, shown escaped) that a connection to `addr`:`port` gets within `ms`
// after sending `request`, for a failure's message.
std::string first_bytes(const std::string& addr, std::uint16_t port, const std::string& request, int ms) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const auto a = to(addr, port);
  if (::connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return std::string("(connect: ") + std::strerror(errno) + ")";
  }
  if (!request.empty()) (void)::send(s, request.data(), request.size(), MSG_NOSIGNAL);
  std::string got;
  char buf[64];
  if (readable(s, ms)) {
    const ssize_t n = ::recv(s, buf, sizeof buf, 0);
    if (n > 0) got.assign(buf, static_cast<std::size_t>(n));
  }
  ::close(s);
  std::string shown;
  // The unsigned type keeps bytes from 0x80 up positive, so a carriage return shows as \x0d and
  // 0xff as \xff.
  for (unsigned char c : got) shown += c >= 0x20 && c < 0x7f ? std::string(1, char(c)) : fmt::format("\\x{:02x}", c);
  return "\"" + shown + "\"";
}

TEST_F(TunLab, CurlByNameGetsTheWholePageByteForByte) {
  {
    // Random words make a lost, repeated or swapped piece visible, and the fixed seed gives the
    // same page on each run. The enclosing block frees this buffer before curl starts.
    std::vector<std::uint64_t> page(kPageSize / 8);
    std::mt19937_64 g(30);
    for (auto& w : page) w = g();
    std::ofstream(lab->dir / "www" / "big.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(page.data()), static_cast<std::streamsize>(kPageSize));
  }
  dorv_test::ProgramOptions o;
  // Longer than curl's own limit of 110 s, so a stall ends with curl's error message and not with
  // a killed program.
  o.timeout = 120s;
  const fs::path out = lab->dir / "got.bin";
  auto r = dorv_test::run_program("/usr/bin/curl", {"-sS", "--max-time", "110", "-o", out.string(),
                                                    "http://alpha." + lab->cfg.domain + ":8080/big.bin"},
                                  o);
  // The streamed parts are evaluated only on failure. They compare the path through the network
  // with the HTTP port reached directly, which shows on which side the transfer broke.
  ASSERT_EQ(r.status, 0) << r.err << "through the network: "
                         << first_bytes(lab->alpha, 8080, "GET /big.bin HTTP/1.0\r\n\r\n", 5000)
                         << "\nthe HTTP port itself: " << first_bytes("127.0.0.1", lab->http_port, "", 500)
                         << "\nthe sshd port: " << lab->ssh_port << "\nHTTP server: "
                         << dorv_test::read_file((lab->dir / "http.log").string())
                         << "\nsshd: " << dorv_test::read_file((lab->dir / "sshd.log").string());
  ASSERT_EQ(fs::file_size(out), kPageSize);
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 100 MiB strings on a mismatch.
  EXPECT_TRUE(dorv_test::read_file(out.string()) == dorv_test::read_file((lab->dir / "www" / "big.bin").string()));
  fs::remove(out);
  fs::remove(lab->dir / "www" / "big.bin");
}

TEST_F(TunLab, SshToTheDeviceAddressReachesTheLabSshd) {
  dorv_test::ProgramOptions o;
  o.timeout = 30s;
  // The host key is new in each Lab, so host checking is off and nothing is remembered. BatchMode
  // makes a rejected key fail at once where ssh would otherwise prompt.
  auto r = dorv_test::run_program(
      "/usr/bin/ssh", {"-i", (lab->dir / "user_key").string(), "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no",
                       "-o", "UserKnownHostsFile=/dev/null", "-o", "ConnectTimeout=20", "-p", "22",
                       "root@" + lab->alpha, "echo through-the-tun"},
      o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "through-the-tun\n");
}

// Refused connections are accepted by the stack, then closed with a FIN (a read gives 0, not a
// reset); refusals of the connector are logged.
TEST_F(TunLab, RefusedConnectionsCloseInAnOrderlyWay) {
  struct Case {
    std::string address;
    std::uint16_t port;
    std::string line;  // the info line; empty: none
  };
  using net::ConnectError;
  // In order: the DNS address on a port other than 53, an online device without that service, an
  // offline device, and an address inside the block that belongs to no device. The expected lines
  // use the connector's own error texts, so a change of wording there needs no change here.
  const Case cases[] = {
      {lab->cfg.dns_addr.to_string(), 80, ""},
      {lab->alpha, 9999, "dial " + lab->alpha + ":9999 failed: " + ConnectError::not_exposed(9999, "alpha").display()},
      {lab->beta, 8080, "dial " + lab->beta + ":8080 failed: " + ConnectError::offline("beta").display()},
      {"198.18.200.7", 80, "dial 198.18.200.7:80 failed: " + ConnectError::no_device().display()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address + ":" + std::to_string(c.port));
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const auto a = to(c.address, c.port);
    // Success is expected even for a refused target, since the stack completes the handshake and
    // closes afterwards.
    ASSERT_EQ(::connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    ASSERT_TRUE(readable(s, 10000));
    char b;
    errno = 0;
    EXPECT_EQ(::recv(s, &b, 1, 0), 0) << std::strerror(errno);
    ::close(s);
    if (!c.line.empty()) {
      EXPECT_TRUE(logs().has(c.line)) << c.line;
    }
  }
}

TEST_F(TunLab, TrafficOutsideTheBlockGetsNothing) {
  // A route that sends another block into the adapter too: the stack answers none of it.
  auto table = dorv::platform::RouteTable::open();
  ASSERT_TRUE(table.ok());
  // The shared adapter gets this route only for the duration of the test; it is removed at the end
  // so that later tests see the usual routes.
  const dorv::platform::Route other{.destination = dorv::platform::IpAddr::v4_of({10, 99, 0, 0}),
                                    .prefix = 16,
                                    .interface_index = lab->network->guard().interface_index};
  ASSERT_TRUE(table->add(other).ok());
  // Non-blocking, so that connect returns EINPROGRESS and the poll below sets how long to wait.
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  const auto a = to("10.99.0.1", 80);
  ASSERT_EQ(::connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a), -1);
  ASSERT_EQ(errno, EINPROGRESS);
  pollfd p{s, POLLOUT, 0};
  // A completed handshake or a reset would each make poll return 1, so 0 after 1.5 s means
  // silence.
  EXPECT_EQ(::poll(&p, 1, 1500), 0);  // neither an answer nor a reset
  ::close(s);
  const int u = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const auto d = to("10.99.0.1", 9000);
  ASSERT_EQ(::sendto(u, "1", 1, 0, reinterpret_cast<const sockaddr*>(&d), sizeof d), 1);
  EXPECT_FALSE(readable(u, 1000));
  ::close(u);
  (void)table->remove(other);
}

TEST_F(TunLab, UdpRepliesUpToMtuMinus28PassAndOneByteMoreIsDropped) {
  const int u = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const auto d = to(lab->alpha, 9000);
  // Connecting the UDP socket makes the kernel deliver only datagrams from this address and port.
  ASSERT_EQ(::connect(u, reinterpret_cast<const sockaddr*>(&d), sizeof d), 0);
  std::vector<char> buf(65536);
  // Gives the reply's length, -1 when none came within 5 s, or -2 when the request was not sent.
  auto ask = [&](const std::string& n) -> ssize_t {
    if (::send(u, n.data(), n.size(), 0) != ssize_t(n.size())) return -2;
    if (!readable(u, 5000)) return -1;
    return ::recv(u, buf.data(), buf.size(), 0);
  };
  // 28 is the IPv4 header of 20 bytes plus the UDP header of 8; an MTU of 1280 would give a limit
  // of 1252.
  const std::size_t limit = lab->cfg.mtu - 28;
  EXPECT_EQ(ask(std::to_string(limit)), ssize_t(limit));
  EXPECT_EQ(ask(std::to_string(limit + 1)), -1);
  EXPECT_TRUE(logs().has_prefix("udp: " + std::to_string(limit + 1) + "-byte reply exceeds the TUN MTU; dropped"));
  EXPECT_EQ(ask("12"), 12);  // the flow goes on
  ::close(u);
}

TEST_F(TunLab, EchoRequestToAnOnlineDeviceIsAnsweredWithItsIdSequenceAndData) {
  // On a raw ICMP socket the kernel adds the IP header when sending, but hands it over with each
  // received packet. That is why the request starts at the ICMP type and the reply has to be
  // searched behind a header.
  const int s = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  ASSERT_GE(s, 0) << std::strerror(errno);
  const std::string data = "dorv echo data 0123456789";
  auto echo = [&](const std::string& dest) -> std::optional<std::vector<std::uint8_t>> {
    std::vector<std::uint8_t> req(8 + data.size());
    req[0] = 8;
    req[4] = 0x42, req[5] = 0x17;  // identifier
    req[6] = 0x00, req[7] = 0x09;  // sequence
    std::memcpy(req.data() + 8, data.data(), data.size());
    // The Internet checksum: 16-bit big-endian words are added while the checksum field is still
    // zero, carries are folded back, and the complement is stored. The request is 8 + 25 = 33
    // bytes, so its last byte is added as the high half of a word. Folding loops because it can
    // carry again: 0x1ffff becomes 0x10000, then 1.
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < req.size(); i += 2) sum += std::uint32_t(req[i]) << 8 | req[i + 1];
    if (req.size() % 2) sum += std::uint32_t(req.back()) << 8;
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    req[2] = std::uint8_t(~sum >> 8), req[3] = std::uint8_t(~sum);
    const auto a = to(dest, 0);
    if (::sendto(s, req.data(), req.size(), 0, reinterpret_cast<const sockaddr*>(&a), sizeof a) != ssize_t(req.size()))
      return std::nullopt;
    std::vector<std::uint8_t> buf(2048);
    // A fixed deadline, so unrelated ICMP packets cannot keep the wait going.
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!readable(s, 200)) continue;
      const ssize_t n = ::recv(s, buf.data(), buf.size(), 0);
      if (n < 28) continue;
      // The low four bits count 32-bit words: 5 means a header of 20 bytes.
      const std::size_t ihl = (buf[0] & 0x0f) * 4u;
      char src[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, buf.data() + 12, src, sizeof src);
      if (src != dest || buf[ihl] != 0) continue;  // our own request, or something else
      // Starts at the ICMP header, so the offsets checked below match those of the request.
      return std::vector<std::uint8_t>(buf.begin() + ihl, buf.begin() + n);
    }
    return std::nullopt;
  };
  auto reply = echo(lab->alpha);
  ASSERT_TRUE(reply.has_value());
  ASSERT_EQ(reply->size(), 8 + data.size());
  EXPECT_EQ((*reply)[4], 0x42);
  EXPECT_EQ((*reply)[5], 0x17);
  EXPECT_EQ((*reply)[7], 0x09);
  EXPECT_EQ(std::string(reply->begin() + 8, reply->end()), data);
  EXPECT_FALSE(echo(lab->beta).has_value());  // offline: the local ping times out
  ::close(s);
}

TEST_F(TunLab, AnMtuBelow1280IsRefusedAtStart) {
  // A block apart from the lab's, because the lab's network is still up beside this one.
  auto cfg = *dorv_net::config::new_config(asio::ip::make_address_v4("10.77.0.0"), 16);
  cfg.mtu = 1279;
  auto up = dorv_test::NetworkUp::start(dorv_test::test_runtime().next_home(), cfg, lab->state);
  // Bring-up itself succeeds; the MTU is refused once the network runs, so the error is read from
  // how it ended.
  ASSERT_TRUE(up.ok()) << up.error().joined();
  auto r = (*up)->ended_within(5000ms);
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->ok());
  EXPECT_EQ(r->error().message(), "invalid MTU 1279 (at least 1280)");
}

}  // namespace
