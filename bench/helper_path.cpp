// Packets through the network helper: the kernel answers ICMP echo requests that a client hands
// the helper as frames (client → socket → helper → TUN → kernel → TUN → helper → socket → client),
// beside the elevated way, where the process owns the TUN itself. 1400-byte packets, one in flight
// (latency) and 32 in flight (throughput); the helper's CPU time per packet as a counter.
// Needs root: the helper runs in a network namespace of the benchmark's own.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dorv/platform/netlink.hpp"
#include "dorv/platform/spawn.hpp"
#include "dorv/platform/tun.hpp"

namespace fs = std::filesystem;

namespace {

// Feeds prebuilt ICMP echo requests to the kernel and counts the replies, once through a helper
// process on a Unix stream socket and once over a TUN held by this process. Helper starts that
// process in a new network namespace, connects to it and sends the up command; both cases depend
// on its ok flag, because the direct one enters the same namespace through the helper's pid. Each
// pass sends a window of packets and then waits for as many replies. On the socket a two-byte
// big-endian length goes before each packet, while a TUN read returns one bare packet.
constexpr size_t kPacket = 1400;

// The Internet checksum: adds big-endian 16-bit words, folds the carries back in and inverts the
// result. The fold has to loop, since it can carry again: 0x2fffe gives 0x10000, then 1, and the
// result is 0xfffe. The checksum field itself must be zero when this runs.
std::uint16_t checksum(const std::uint8_t* p, size_t n) {
  std::uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += (p[i] << 8) | p[i + 1];
  if (n % 2) sum += p[n - 1] << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// An echo request of kPacket bytes from `src` to the adapter address `dst`.
std::vector<std::uint8_t> echo(std::array<std::uint8_t, 4> src, std::array<std::uint8_t, 4> dst) {
  std::vector<std::uint8_t> p(kPacket, 0xab);
  // IPv4 without options: 0x45 is version 4 with five 32-bit header words, and the length 1400 is
  // stored as 5 and 0x78. 0x40 forbids fragmentation, 64 is the TTL and protocol 1 is ICMP.
  // Unlisted bytes are zero, including the checksum field.
  const std::uint8_t head[20] = {0x45, 0, kPacket >> 8, kPacket & 0xff, 0, 1, 0x40, 0, 64, 1, 0, 0};
  std::memcpy(p.data(), head, 20);
  std::memcpy(p.data() + 12, src.data(), 4);
  std::memcpy(p.data() + 16, dst.data(), 4);
  // Must come after the addresses are copied in, because the header checksum covers them.
  auto c = checksum(p.data(), 20);
  p[10] = c >> 8, p[11] = c & 0xff;
  // Type 8 is an echo request, here with identifier 7 and sequence 1. The checksum bytes are
  // cleared first because the buffer was filled with 0xab.
  p[20] = 8, p[21] = 0, p[22] = 0, p[23] = 0, p[24] = 0, p[25] = 7, p[26] = 0, p[27] = 1;
  c = checksum(p.data() + 20, kPacket - 20);
  p[22] = c >> 8, p[23] = c & 0xff;
  return p;
}

// A stream read may return only part of a frame, so this repeats until n bytes are in. End of
// stream and errors both give false.
bool read_exact(int fd, std::uint8_t* p, size_t n) {
  for (size_t got = 0; got < n;) {
    const ssize_t r = ::read(fd, p + got, n - got);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

long long cpu_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  // The program name in this file is in parentheses and may itself hold spaces or parentheses, so
  // parsing starts after the last one. The state field is then index 0, which puts user time at 11
  // and system time at 12.
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string f;
  long long ut = 0, st = 0;
  for (int i = 0; rest >> f; ++i) {
    if (i == 11) ut = std::stoll(f);
    if (i == 12) {
      st = std::stoll(f);
      break;
    }
  }
  return ut + st;
}

struct Helper {
  fs::path dir;
  dorv::platform::Child child;
  pid_t pid = -1;
  int conn = -1;
  bool ok = false;

  Helper() {
    if (::geteuid() != 0) return;
    char tmpl[] = "/tmp/dorv-bench-helper-XXXXXX";
    if (!::mkdtemp(tmpl)) return;
    dir = tmpl;
    fs::create_directories(dir / "run");
    const fs::path sock = dir / "run" / "dorv-net-helper.sock";
    dorv::platform::SpawnOptions o;
    o.env = {{"DORV_HELPER_SOCKET_DIR", (dir / "run").string()},
             {"DORV_HELPER_PROGRAM_DIR", dir.string()},
             {"DORV_HELPER_LOG_PATH", (dir / "helper.log").string()},
             {"INVOCATION_ID", std::nullopt}};
    o.err = dorv::platform::ChildIo::null;
    auto started = dorv::platform::spawn_child(
        {"/usr/bin/unshare", "-n", "--", DORV_BINARY_DIR "/cli/dorv", "net", "helper-serve"}, o);
    if (!started.ok()) return;
    child = std::move(*started);
    // unshare replaces itself with the given program when it isn't asked to fork, so this pid is
    // the helper's own. The CPU readings and the namespace path both rely on that.
    pid = child.pid();
    // Waits at most 200 times 25 ms, or 5 seconds. If the socket never appears, the connect below
    // fails and ok stays false.
    for (int i = 0; i < 200 && !fs::exists(sock); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    conn = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, sock.c_str());
    if (::connect(conn, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    const std::string up = "{\"cmd\":\"up\",\"range\":\"198.18.0.0/15\",\"domain\":\"dorv.lan\"}\n";
    if (::write(conn, up.data(), up.size()) != static_cast<ssize_t>(up.size())) return;
    // Read byte by byte so that nothing after the newline is taken; the bytes that follow belong
    // to the packet frames.
    std::string line;
    char c;
    while (::read(conn, &c, 1) == 1 && c != '\n') line += c;
    ok = line.rfind("{\"resp\":\"up\"", 0) == 0;
  }
  ~Helper() {
    if (conn >= 0) ::close(conn);
    child.stop(std::chrono::seconds(10));
    if (!dir.empty()) fs::remove_all(dir);
  }
};

Helper& helper() {
  static Helper h;
  return h;
}

// Reads frames until `n` echo replies have come back (other packets of the kernel's are skipped).
bool await_replies(int fd, int n, std::vector<std::uint8_t>& buf) {
  while (n > 0) {
    std::uint8_t len[2];
    if (!read_exact(fd, len, 2)) return false;
    const size_t size = (len[0] << 8) | len[1];
    if (!read_exact(fd, buf.data(), size)) return false;
    // 28 bytes are a 20-byte IP header and an 8-byte ICMP header. Byte 9 is the protocol and byte
    // 20 the ICMP type, where 0 is an echo reply.
    if (size >= 28 && buf[9] == 1 && buf[20] == 0) --n;
  }
  return true;
}

void BM_ThroughHelper(benchmark::State& state) {
  Helper& h = helper();
  if (!h.ok) {
    state.SkipWithError("needs root and /dev/net/tun (the helper's up failed)");
    return;
  }
  const int window = static_cast<int>(state.range(0));
  auto ping = echo({198, 18, 1, 1}, {198, 18, 0, 1});
  std::vector<std::uint8_t> frame{kPacket >> 8, kPacket & 0xff};
  frame.insert(frame.end(), ping.begin(), ping.end());
  std::vector<std::uint8_t> burst;
  for (int i = 0; i < window; ++i) burst.insert(burst.end(), frame.begin(), frame.end());
  // A two-byte length can be at most 65535, so any frame fits.
  std::vector<std::uint8_t> buf(65536);
  const long long cpu0 = cpu_ticks(h.pid);
  for (auto _ : state) {
    if (::write(h.conn, burst.data(), burst.size()) != static_cast<ssize_t>(burst.size()) ||
        !await_replies(h.conn, window, buf)) {
      state.SkipWithError("the relay ended");
      return;
    }
  }
  const double packets = 2.0 * window * static_cast<double>(state.iterations());  // each way
  state.SetItemsProcessed(static_cast<int64_t>(packets));
  state.SetBytesProcessed(static_cast<int64_t>(packets * kPacket));
  // Turns clock ticks into microseconds: at 100 ticks a second, 64 ticks are 640000 µs, or 100 µs
  // each over 6400 packets.
  state.counters["helper_cpu_us_per_packet"] =
      static_cast<double>(cpu_ticks(h.pid) - cpu0) * 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK)) / packets;
}

// The elevated way: this process owns a TUN in the same namespace and talks to it directly.
void BM_DirectTun(benchmark::State& state) {
  Helper& h = helper();
  if (!h.ok) {
    state.SkipWithError("needs root and /dev/net/tun");
    return;
  }
  // Static because the library may call this function several times, for calibration and for each
  // window size; the adapter is made once and reused.
  static int fd = -1;
  if (fd < 0) {
    // Only this thread enters the helper's namespace to make the adapter; the adapter stays there.
    std::thread([&] {
      const int ns = ::open(("/proc/" + std::to_string(h.pid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
      if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) return;
      auto t = dorv::platform::open_tun("dorvbench%d");
      if (!t.ok()) return;
      auto idx = dorv::platform::link_index(t->name);
      if (!idx.ok() || !dorv::platform::add_address(*idx, dorv::platform::IpAddr::v4_of({198, 20, 0, 1}), 16).ok() ||
          !dorv::platform::set_link_up(*idx).ok())
        return;
      // Set only after each step has succeeded, so a failure on the way leaves -1 for the check
      // after the join.
      fd = t->fd;
    }).join();
  }
  if (fd < 0) {
    state.SkipWithError("could not open a TUN in the namespace");
    return;
  }
  const int window = static_cast<int>(state.range(0));
  auto ping = echo({198, 20, 1, 1}, {198, 20, 0, 1});
  std::vector<std::uint8_t> buf(65536);
  for (auto _ : state) {
    for (int i = 0; i < window; ++i) (void)!::write(fd, ping.data(), ping.size());
    for (int got = 0; got < window;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0) {
        state.SkipWithError("no reply from the kernel");
        return;
      }
      const ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n >= 28 && buf[9] == 1 && buf[20] == 0) ++got;
    }
  }
  const double packets = 2.0 * window * static_cast<double>(state.iterations());
  state.SetItemsProcessed(static_cast<int64_t>(packets));
  state.SetBytesProcessed(static_cast<int64_t>(packets * kPacket));
}

BENCHMARK(BM_ThroughHelper)->Arg(1)->Arg(32)->UseRealTime();
BENCHMARK(BM_DirectTun)->Arg(1)->Arg(32)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
