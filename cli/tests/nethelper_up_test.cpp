// `up` through the helper, as root, with the helper in a network namespace of the test's own:
// the reply, the adapter's address and route, packets both ways as frames, the single lease, and
// the teardown after a bad frame or a dropped connection.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "dorv/platform/spawn.hpp"
#include "support/run_program.hpp"

namespace fs = std::filesystem;

namespace {

// The spaces, capitals and final dot are deliberate input: the helper accepts this name as
// `dorv.lan`, which is how the refusal of a second `up` spells it.
constexpr const char* kUp = "{\"cmd\":\"up\",\"range\":\"198.18.0.0/15\",\"domain\":\" Dorv.LAN. \"}\n";

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Calls `f` up to 200 times, 25 ms apart, so about five seconds plus the time `f` itself takes.
// `f` is run again on each try and must bear repeating.
template <class F>
bool eventually(F f) {
  for (int i = 0; i < 200; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

// The Internet checksum: big-endian 16-bit words are added, carries are folded back in, and the
// result is inverted. The checksum field must be zero in the input. For the IP header below the
// sum is 0x22477, which folds to 0x2479 and inverts to 0xdb86.
std::uint16_t checksum(const std::uint8_t* p, size_t n) {
  std::uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += (p[i] << 8) | p[i + 1];
  // An odd last byte counts as the high half of a word whose low half is zero.
  if (n % 2) sum += p[n - 1] << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// An ICMP echo request from 198.18.1.1 to the adapter's own address 198.18.0.1.
std::vector<std::uint8_t> echo_request() {
  // The total length of 28 is 20 bytes of IP header and 8 of ICMP; both checksum fields start as
  // zero.
  std::vector<std::uint8_t> p = {0x45, 0, 0, 28, 0x12, 0x34, 0, 0, 64, 1, 0, 0, 198, 18, 1, 1, 198, 18, 0, 1,
                                 8,    0, 0, 0,  0x00, 0x07, 0, 1};
  const auto ip = checksum(p.data(), 20);
  p[10] = ip >> 8;
  p[11] = ip & 0xff;
  // ICMP has a checksum of its own over its 8 bytes only: 0x0800 + 0x0007 + 0x0001 is 0x0808,
  // inverted 0xf7f7.
  const auto icmp = checksum(p.data() + 20, 8);
  p[22] = icmp >> 8;
  p[23] = icmp & 0xff;
  return p;
}

// The helper runs in a network namespace of its own, so the adapter and route it makes don't touch
// the host, and `in_ns` is the way to look at them. The connection that sent `up` stays open and
// turns into the packet stream, while `exchange` uses a separate connection for each further
// command.
class HelperUp : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "TUN adapters need root";
    if (::access("/dev/net/tun", F_OK) != 0) GTEST_SKIP() << "no /dev/net/tun";
    DORV_TEST_NEEDS_SEAMS();
    char tmpl[] = "/tmp/dorv-up-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ / "run");
    fs::create_directories(dir_ / "lib");
    socket_ = dir_ / "run" / "dorv-net-helper.sock";
    dorv::platform::SpawnOptions o;
    o.env = {{"DORV_HELPER_SOCKET_DIR", (dir_ / "run").string()},
             {"DORV_HELPER_PROGRAM_DIR", (dir_ / "lib").string()},
             {"DORV_HELPER_LOG_PATH", (dir_ / "helper.log").string()},
             {"DORV_LOG", "info"},
             {"INVOCATION_ID", std::nullopt}};
    o.err = dorv::platform::ChildIo::null;
    // Without --fork, the helper is this very process, inside the new namespace.
    auto child = dorv::platform::spawn_child({"/usr/bin/unshare", "-n", "--", DORV_EXE, "net", "helper-serve"}, o);
    ASSERT_TRUE(child.ok()) << child.error().message();
    helper_ = std::move(*child);
    // `in_ns` enters the namespace through this pid, so it works only while the helper is alive.
    pid_ = helper_.pid();
    ASSERT_TRUE(eventually([&] { return fs::exists(socket_); })) << "the helper's socket did not appear";
  }
  void TearDown() override {
    helper_.stop(std::chrono::seconds(10));
    // A skipped `SetUp` returns before the folder is made, which leaves `dir_` empty.
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  int connect_helper() {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, socket_.c_str());
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // A helper that stops answering makes a read fail after five seconds instead of hanging the
    // test.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
  }
  // ASSERT macros need a function returning void, and a failure here leaves only this function,
  // not the calling test.
  static void send_all(int fd, const void* p, size_t n) {
    ASSERT_EQ(::send(fd, p, n, MSG_NOSIGNAL), static_cast<ssize_t>(n));
  }
  // One byte at a time, because packet frames may follow the reply on the same connection and a
  // larger read would swallow their start. The line feed is dropped, so expected replies in these
  // tests have none.
  static std::string read_line(int fd) {
    std::string line;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  // A stream read may return less than was asked for, so it is repeated until `n` bytes are in. A
  // close, an error or a time-out gives false.
  static bool read_exact(int fd, std::uint8_t* p, size_t n) {
    for (size_t got = 0; got < n;) {
      const ssize_t r = ::read(fd, p + got, n - got);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }
  // Frames until one satisfies `want` (the kernel sends packets of its own on a new link).
  template <class F>
  static bool frame_where(int fd, F want) {
    for (int i = 0; i < 50; ++i) {
      // Each frame is a two-byte length, high byte first, and then the packet: 0 and 28 announce
      // 28 bytes. Frames that don't match are dropped, and the search ends after 50.
      std::uint8_t len[2];
      if (!read_exact(fd, len, 2)) return false;
      std::vector<std::uint8_t> p((len[0] << 8) | len[1]);
      if (!read_exact(fd, p.data(), p.size())) return false;
      if (want(p)) return true;
    }
    return false;
  }
  // A command inside the helper's network namespace.
  dorv_test::ProgramRun in_ns(std::vector<std::string> args) {
    std::vector<std::string> all{"-t", std::to_string(pid_), "-n", "--"};
    all.insert(all.end(), args.begin(), args.end());
    return dorv_test::run_program("/usr/bin/nsenter", all);
  }
  // `ip link show` exits with an error when there is no such device, so the status alone answers
  // the question.
  bool link_exists() { return in_ns({"ip", "link", "show", "dev", "dorv0"}).status == 0; }
  std::string exchange(const std::string& line) {
    const int fd = connect_helper();
    send_all(fd, line.data(), line.size());
    std::string reply = read_line(fd);
    ::close(fd);
    return reply;
  }

  fs::path dir_, socket_;
  dorv::platform::Child helper_;
  pid_t pid_ = -1;
};

TEST_F(HelperUp, BuildsTheNetworkRelaysBothWaysAndEndsOnABadFrame) {
  // This connection must stay open through the test, as closing it would end the network.
  const int fd = connect_helper();
  send_all(fd, kUp, std::strlen(kUp));
  const std::string reply = read_line(fd);
  const auto link = in_ns({"ip", "-o", "link", "show", "dev", "dorv0"});  // "N: dorv0: ..."
  ASSERT_EQ(link.status, 0) << reply;
  // The text before the first colon of the `ip -o` line is the interface index, which the reply
  // must carry as well.
  EXPECT_EQ(reply, "{\"resp\":\"up\",\"ifname\":\"dorv0\",\"ifindex\":" + link.out.substr(0, link.out.find(':')) + "}");
  // The adapter takes the first address after the network's own.
  EXPECT_NE(in_ns({"ip", "-o", "-4", "addr", "show", "dev", "dorv0"}).out.find("inet 198.18.0.1/15"), std::string::npos);
  EXPECT_NE(in_ns({"ip", "route", "show", "198.18.0.0/15"}).out.find("dev dorv0"), std::string::npos);

  // One lease: a second `up` is refused, and `status` names the holder.
  EXPECT_EQ(exchange(kUp), "{\"resp\":\"err\",\"message\":\"the network is already up (for S-1-22-1-0, 198.18.0.0/15 "
                           "on dorv.lan) — `dorv net down` first\"}");
  EXPECT_NE(exchange("{\"cmd\":\"status\"}\n").find("\"user\":\"S-1-22-1-0\",\"range\":\"198.18.0.0/15\""),
            std::string::npos);

  // A frame from the client reaches the kernel, which answers through the adapter.
  const auto ping = echo_request();
  const std::uint8_t len[2] = {0, static_cast<std::uint8_t>(ping.size())};
  send_all(fd, len, 2);
  send_all(fd, ping.data(), ping.size());
  EXPECT_TRUE(frame_where(fd, [](const std::vector<std::uint8_t>& p) {
    return p.size() >= 28 && p[9] == 1 && p[20] == 0 /* echo reply */ && p[16] == 198 && p[17] == 18 && p[18] == 1 &&
           p[19] == 1;
  }));
  // A datagram the kernel routes into the adapter arrives as a frame.
  EXPECT_EQ(in_ns({"bash", "-c", "echo ping > /dev/udp/198.18.3.3/9"}).status, 0);
  // Protocol 17 is UDP, and 28 bytes are the two headers with no data.
  EXPECT_TRUE(frame_where(fd, [](const std::vector<std::uint8_t>& p) {
    return p.size() >= 28 && p[9] == 17 && p[16] == 198 && p[17] == 18 && p[18] == 3 && p[19] == 3;
  }));

  // A frame of length 0 ends the network: the connection closes, the link goes, the lease too.
  const std::uint8_t zero[2] = {0, 0};
  send_all(fd, zero, 2);
  std::uint8_t rest[4096];
  // Frames already on their way may still arrive, so they are read off until the helper closes.
  while (::read(fd, rest, sizeof rest) > 0) {
  }
  ::close(fd);
  EXPECT_TRUE(eventually([&] { return !link_exists(); }));
  // Asked only after the link is gone, and answered over a new connection.
  EXPECT_EQ(exchange("{\"cmd\":\"status\"}\n"), "{\"resp\":\"status\",\"active\":null}");
  EXPECT_NE(read_file(dir_ / "helper.log").find("network down (bad frame length 0) user=S-1-22-1-0"), std::string::npos)
      << read_file(dir_ / "helper.log");
}

TEST_F(HelperUp, ADroppedConnectionOrADownEndsTheNetwork) {
  // First the client just closes its connection, then a `down` comes over another one. The second
  // round also shows that the network can be built again after a teardown.
  for (const bool by_down : {false, true}) {
    const int fd = connect_helper();
    send_all(fd, kUp, std::strlen(kUp));
    ASSERT_EQ(read_line(fd).rfind("{\"resp\":\"up\"", 0), 0u);
    ASSERT_TRUE(link_exists());
    if (by_down) {
      EXPECT_EQ(exchange("{\"cmd\":\"down\"}\n"), "{\"resp\":\"ok\"}");
      std::uint8_t rest[4096];
      // After `down` the helper closes the relay connection while the client still holds its end,
      // so the teardown can't be the result of a dropped client.
      while (::read(fd, rest, sizeof rest) > 0) {
      }
    }
    ::close(fd);
    EXPECT_TRUE(eventually([&] { return !link_exists(); })) << by_down;
    // The link and the lease need not go at the same moment, so the status is polled too.
    EXPECT_TRUE(eventually([&] { return exchange("{\"cmd\":\"status\"}\n") == "{\"resp\":\"status\",\"active\":null}"; }));
  }
  EXPECT_NE(read_file(dir_ / "helper.log").find("network down (lease released) user=S-1-22-1-0"), std::string::npos);
}

TEST_F(HelperUp, AServiceStopDuringTheRelayEndsCleanly) {
  const int fd = connect_helper();
  send_all(fd, kUp, std::strlen(kUp));
  ASSERT_EQ(read_line(fd).rfind("{\"resp\":\"up\"", 0), 0u);
  helper_.signal(SIGTERM);
  std::optional<int> status;
  // A wait of zero milliseconds only polls; the assignment keeps the exit status for the check
  // that follows.
  EXPECT_TRUE(eventually([&] { return (status = helper_.wait_for(std::chrono::milliseconds(0))).has_value(); }));
  EXPECT_TRUE(status == 0 && !helper_.signaled()) << status.value_or(-1);
  std::uint8_t rest[4096];
  // The client's end is still open at this point, so the helper has ended because of the signal
  // and not because of a lost connection.
  while (::read(fd, rest, sizeof rest) > 0) {
  }
  ::close(fd);
}

TEST_F(HelperUp, RefusesWhatItMustNotBuild) {
  const struct {
    const char* request;
    const char* message;
  } cases[] = {
      {"{\"cmd\":\"up\",\"range\":\"198.18.0.0/15\",\"domain\":\"evil.example\"}\n",
       "domain `evil.example` is not allowed by the helper (only `dorv.lan`)"},
      {"{\"cmd\":\"up\",\"range\":\"10.1.0.0/23\",\"domain\":\"dorv.lan\"}\n",
       "range /23: use /8 to /22 (at least 1024 addresses)"},
      {"{\"cmd\":\"up\",\"range\":\"10.1.0.1/16\",\"domain\":\"dorv.lan\"}\n",
       "range 10.1.0.1/16 is not a network address (host bits set)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(exchange(c.request), std::string("{\"resp\":\"err\",\"message\":\"") + c.message + "\"}") << c.request;
  // Checked after all the refusals: none of them may leave an adapter behind.
  EXPECT_FALSE(link_exists());
}

}  // namespace
