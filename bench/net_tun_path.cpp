// TCP through the virtual network on one machine, beside `ssh -L` to the same service in the same
// run: kernel socket → TUN → the userspace stack → the device session through the lab relay → the
// lab agent → a local service, and back. One flow and 8 parallel flows (download), the connection
// set-up rate, and the resident memory that 1000 idle flows add. Beside them, the DNS responder
// through the TUN (UDP queries from a kernel socket to the network's DNS address) against a bare
// UDP echo on loopback.
//
// Needs root: the program moves itself into a network namespace of its own before main, and the
// whole lab (relay, agent, sshd, the service) lives there.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "dorv/session/config.hpp"
#include "dorv/net/dns.hpp"
#include "net/net_state.hpp"
#include "support/lab_agent.hpp"
#include "support/lab_relay.hpp"
#include "support/run_program.hpp"
#include "support/test_runtime.hpp"
#include "support/tun_network.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const bool g_in_namespace = dorv_test::enter_private_namespaces(false);

using dorv_test::to;

int connect_to(const std::string& addr, std::uint16_t port) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const auto a = to(addr, port);
  if (::connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

bool write_all(int fd, const void* p, std::size_t n) {
  auto* c = static_cast<const char*>(p);
  while (n > 0) {
    const ssize_t w = ::send(fd, c, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    c += w, n -= std::size_t(w);
  }
  return true;
}

// The service behind the device: a client sends an 8-byte big-endian count N and gets N bytes;
// the connection then stays open until the client ends it.
class Source {
 public:
  Source() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    auto a = to("127.0.0.1", 0);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4096);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    std::thread([fd = fd_] {
      for (;;) {
        const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::thread([c] {
          std::uint8_t n8[8];
          std::size_t got = 0;
          while (got < 8) {
            const ssize_t r = ::recv(c, n8 + got, 8 - got, 0);
            if (r <= 0) break;
            got += std::size_t(r);
          }
          if (got == 8) {
            std::uint64_t n = 0;
            for (auto b : n8) n = n << 8 | b;
            static const std::vector<char> chunk(1 << 18, 's');
            while (n > 0) {
              const std::size_t k = std::min<std::uint64_t>(n, chunk.size());
              if (!write_all(c, chunk.data(), k)) break;
              n -= k;
            }
            char b;
            while (::recv(c, &b, 1, 0) > 0) {
            }
          }
          ::close(c);
        }).detach();
      }
    }).detach();
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Asks for `n` bytes on a connected socket and reads them; false on a short read.
bool fetch(int s, std::uint64_t n, std::vector<char>& buf) {
  std::uint8_t n8[8];
  for (int i = 0; i < 8; ++i) n8[i] = std::uint8_t(n >> (56 - 8 * i));
  if (!write_all(s, n8, 8)) return false;
  while (n > 0) {
    const ssize_t r = ::recv(s, buf.data(), std::min<std::uint64_t>(n, buf.size()), 0);
    if (r <= 0) return false;
    n -= std::uint64_t(r);
  }
  return true;
}

long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

constexpr std::uint16_t kServicePort = 5001;

struct Lab {
  fs::path dir;
  Source source;
  std::unique_ptr<dorv_test::RunningProgram> sshd, forward;
  std::unique_ptr<dorv_test::LabRelay> relay;
  std::unique_ptr<dorv_test::LabAgent> agent;
  std::shared_ptr<dorv_cli::net::NetState> state;
  std::unique_ptr<dorv_test::NetworkUp> network;
  dorv_net::config::NetConfig cfg = dorv_net::config::default_config();
  std::string device;         // the device's virtual address
  std::uint16_t ssh_local = 0;  // the local port of `ssh -L`
  std::string error;

  Lab() {
    if (!g_in_namespace) {
      error = "needs root for a network namespace of its own";
      return;
    }
    char tmpl[] = "/tmp/dorv-bench-tun-XXXXXX";
    if (!::mkdtemp(tmpl)) return;
    dir = tmpl;
    for (const char* k : {"host_key", "user_key"})
      dorv_test::run_program("/usr/bin/ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", (dir / k).string()});
    fs::copy_file(dir / "user_key.pub", dir / "authorized_keys");
    std::error_code ec;
    fs::create_directories("/run/sshd", ec);
    const std::uint16_t ssh_port = dorv_test::free_loopback_port();
    std::ofstream(dir / "sshd_config") << "ListenAddress 127.0.0.1\nPort " << ssh_port << "\nHostKey "
                                       << (dir / "host_key").string() << "\nAuthorizedKeysFile "
                                       << (dir / "authorized_keys").string()
                                       << "\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                                          "PermitRootLogin prohibit-password\nStrictModes no\nUsePAM no\nPidFile none\n"
                                          "MaxSessions 2000\nMaxStartups 2000\n";
    sshd = std::make_unique<dorv_test::RunningProgram>(
        "/usr/sbin/sshd", std::vector<std::string>{"-D", "-f", (dir / "sshd_config").string()});
    std::this_thread::sleep_for(300ms);
    ssh_local = dorv_test::free_loopback_port();
    forward = std::make_unique<dorv_test::RunningProgram>(
        "/usr/bin/ssh",
        std::vector<std::string>{"-N", "-i", (dir / "user_key").string(), "-o", "BatchMode=yes", "-o",
                                 "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o",
                                 "ExitOnForwardFailure=yes", "-p", std::to_string(ssh_port), "-L",
                                 std::to_string(ssh_local) + ":127.0.0.1:" + std::to_string(source.port()),
                                 "root@127.0.0.1"});

    dorv_test::LabRelayOptions o;
    o.seed_json =
        R"({"tokens":[{"token":"lab-token","role":"admin"}],"agentTokens":{"dev_alpha":"agent-secret"},)"
        R"("devices":[{"id":"dev_alpha","name":"alpha","status":"active","connectedAt":1700000000000,"services":[)"
        R"({"name":"bulk","type":"tcp","port":5001,"enabled":true}]}],"policy":{}})";
    relay = std::make_unique<dorv_test::LabRelay>(o);
    agent = std::make_unique<dorv_test::LabAgent>(
        *relay, std::string(43, 'A'),
        std::vector<std::string>{"--service", "bulk=tcp:127.0.0.1:" + std::to_string(source.port())});
    if (!agent->wait_for("waiting")) {
      error = "the lab agent did not reach the relay";
      return;
    }
    auto& rt = dorv_test::test_runtime();
    state = dorv_test::lab_net_state(relay->url(), dir, cfg);
    auto a = rt.block_on(dorv_cli::net::resolve_name(*state, "alpha"));
    if (!a) {
      error = "the device has no address";
      return;
    }
    device = a->to_string();
    auto up = dorv_test::NetworkUp::start(rt.next_home(), cfg, state);
    if (!up.ok()) {
      error = "bring-up failed: " + up.error().joined();
      return;
    }
    network = std::move(*up);
    // The first flow opens the device session; ssh -L is listening by now.
    std::vector<char> buf(1 << 16);
    for (int i = 0; i < 100; ++i) {
      const int s = connect_to(device, kServicePort);
      const int t = connect_to("127.0.0.1", ssh_local);
      const bool ok = s >= 0 && t >= 0 && fetch(s, 1, buf) && fetch(t, 1, buf);
      if (s >= 0) ::close(s);
      if (t >= 0) ::close(t);
      if (ok) return;
      std::this_thread::sleep_for(100ms);
    }
    error = "no flow through the network or ssh -L";
  }
  ~Lab() {
    network.reset();
    if (state) dorv_test::test_runtime().block_on(dorv_cli::net::join_sessions(*state));
    forward.reset();
    sshd.reset();
    agent.reset();
    relay.reset();
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};

Lab& lab() {
  static Lab l;
  return l;
}

// Where a path's flows go: 0 through the virtual network, 1 through ssh -L.
std::pair<std::string, std::uint16_t> target(int path) {
  return path == 0 ? std::pair{lab().device, kServicePort} : std::pair{std::string("127.0.0.1"), lab().ssh_local};
}

void BM_Download(benchmark::State& state) {
  if (!lab().error.empty()) return state.SkipWithError(lab().error.c_str());
  const auto [addr, port] = target(static_cast<int>(state.range(0)));
  const int flows = static_cast<int>(state.range(1));
  const std::uint64_t total = 256ull << 20;
  for (auto _ : state) {
    std::atomic<bool> ok{true};
    std::vector<std::thread> ts;
    for (int f = 0; f < flows; ++f)
      ts.emplace_back([&, addr = addr, port = port] {
        std::vector<char> buf(1 << 18);
        const int s = connect_to(addr, port);
        if (s < 0 || !fetch(s, total / flows, buf)) ok = false;
        if (s >= 0) ::close(s);
      });
    for (auto& t : ts) t.join();
    if (!ok) return state.SkipWithError("a flow failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(total * state.iterations()));
  state.SetLabel(state.range(0) == 0 ? "dorv net" : "ssh -L");
}

// Connect, one byte back, close: the connection set-up rate of one client in sequence.
void BM_ConnectionSetup(benchmark::State& state) {
  if (!lab().error.empty()) return state.SkipWithError(lab().error.c_str());
  const auto [addr, port] = target(static_cast<int>(state.range(0)));
  std::vector<char> buf(64);
  for (auto _ : state) {
    const int s = connect_to(addr, port);
    const bool ok = s >= 0 && fetch(s, 1, buf);
    if (s >= 0) ::close(s);
    if (!ok) return state.SkipWithError("a connection failed");
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(state.range(0) == 0 ? "dorv net" : "ssh -L");
}

// 1000 flows opened end to end (a byte came back on each), then left idle: the resident memory
// they add to the process that carries them (this one for the network, the ssh client for ssh -L).
void BM_IdleFlowsMemory(benchmark::State& state) {
  if (!lab().error.empty()) return state.SkipWithError(lab().error.c_str());
  const int path = static_cast<int>(state.range(0));
  const auto [addr, port] = target(path);
  const pid_t carrier = path == 0 ? ::getpid() : lab().forward->pid();
  constexpr int kFlows = 1000;
  for (auto _ : state) {
    std::this_thread::sleep_for(500ms);
    const long before = rss_kib(carrier);
    std::vector<int> socks;
    std::vector<char> buf(64);
    for (int i = 0; i < kFlows; ++i) {
      const int s = connect_to(addr, port);
      if (s < 0 || !fetch(s, 1, buf)) {
        if (s >= 0) ::close(s);
        break;
      }
      socks.push_back(s);
    }
    std::this_thread::sleep_for(500ms);
    const long after = rss_kib(carrier);
    for (int s : socks) ::close(s);
    if (socks.size() != kFlows) return state.SkipWithError("not every flow opened");
    state.counters["rss_added_mib"] = double(after - before) / 1024.0;
    state.counters["kib_per_flow"] = double(after - before) / kFlows;
    std::this_thread::sleep_for(1s);  // the flows wind down before the next path
  }
  state.SetLabel(path == 0 ? "dorv net (this process)" : "ssh -L (the ssh client)");
}

std::vector<std::uint8_t> a_query(std::uint16_t id, const std::string& name) {
  dorv_net::dns::Message q;
  q.header.id = id;
  q.header.rd = true;
  q.questions.push_back({*dorv_net::dns::parse_name(name), dorv_net::dns::kTypeA, dorv_net::dns::kClassIn});
  return *dorv_net::dns::encode(q);
}

// A bare UDP echo on loopback: the floor a kernel socket round trip gives.
std::uint16_t udp_echo_port() {
  static std::uint16_t port = [] {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    auto a = to("127.0.0.1", 0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    std::thread([fd] {
      char buf[2048];
      for (;;) {
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        const ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n > 0) ::sendto(fd, buf, std::size_t(n), 0, reinterpret_cast<sockaddr*>(&from), fl);
      }
    }).detach();
    return ntohs(a.sin_port);
  }();
  return port;
}

// One client, one query in flight: queries per second and the latency percentiles.
void BM_DnsQuery(benchmark::State& state) {
  if (!lab().error.empty()) return state.SkipWithError(lab().error.c_str());
  const bool tun = state.range(0) == 0;
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const auto a = tun ? to(lab().cfg.dns_addr.to_string(), 53) : to("127.0.0.1", udp_echo_port());
  ::connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  const auto q = a_query(0x3030, "alpha." + lab().cfg.domain);
  std::vector<double> us;
  char buf[2048];
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    pollfd p{s, POLLIN, 0};
    if (::send(s, q.data(), q.size(), 0) != ssize_t(q.size()) || ::poll(&p, 1, 2000) <= 0 ||
        ::recv(s, buf, sizeof buf, 0) <= 0) {
      ::close(s);
      return state.SkipWithError("no answer");
    }
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  ::close(s);
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[us.size() * 99 / 100];
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(tun ? "responder through the TUN" : "bare UDP echo on loopback");
}

BENCHMARK(BM_Download)->ArgsProduct({{0, 1}, {1, 8}})->ArgNames({"ssh", "flows"})->Iterations(3)->UseRealTime();
BENCHMARK(BM_ConnectionSetup)->Arg(0)->Arg(1)->ArgName("ssh")->Iterations(2000)->UseRealTime();
BENCHMARK(BM_IdleFlowsMemory)->Arg(0)->Arg(1)->ArgName("ssh")->Iterations(1)->UseRealTime();
BENCHMARK(BM_DnsQuery)->Arg(0)->Arg(1)->ArgName("echo")->Iterations(20000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
