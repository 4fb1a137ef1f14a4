/*
 * Starts the lab script as a child process and decides when its server is usable. The constructor
 * makes a temporary directory and tries start() up to four times; each try waits for the ports
 * file, then for a reply to a probe datagram, then checks through /proc that the UDP sockets on
 * those ports belong to the child. The logs and the ports file live in that directory, which the
 * destructor removes after stopping the child.
 */
#include "coturn.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#ifndef DORV_SOURCE_DIR
#error "DORV_SOURCE_DIR must name the source tree"
#endif

namespace dorv_test {
namespace {

// Sends one datagram and takes any reply within 200 ms as an answer. A false result normally takes
// that long, which paces the loop in start().
bool answers_binding(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  unsigned char req[20] = {0, 1, 0, 0, 0x21, 0x12, 0xA4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  ::sendto(fd, req, sizeof req, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  pollfd p{fd, POLLIN, 0};
  bool ok = ::poll(&p, 1, 200) == 1;
  ::close(fd);
  return ok;
}

}  // namespace

namespace {
// True when `port` can be bound for `type` on the loopback address of `family` right now.
bool bindable(int family, int type, std::uint16_t port) {
  int fd = ::socket(family, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok;
  if (family == AF_INET) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  } else {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons(port);
    ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ::close(fd);
  return ok;
}

}  // namespace

bool udp_ports_only_of(pid_t pid, std::uint16_t port) {
  std::vector<std::string> own;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code lec;
    const auto target = std::filesystem::read_symlink(e.path(), lec).string();
    // A socket's link reads like socket:[12345]: dropping the 8 characters before the number and
    // the closing bracket leaves 14 - 9 = 5 characters, 12345.
    if (!lec && target.rfind("socket:[", 0) == 0) own.push_back(target.substr(8, target.size() - 9));
  }
  if (ec) return false;
  bool any = false;
  for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
      // The tenth column is the socket's inode, the same number the descriptor links carry.
      if (!(f >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode)) continue;
      const auto colon = local.rfind(':');
      if (colon == std::string::npos) continue;
      // The port is hexadecimal after the last colon: a local address ending in :0D96 gives 3478.
      const unsigned long p = std::strtoul(local.c_str() + colon + 1, nullptr, 16);
      // Compared as unsigned long so that 65535 + 1 is 65536 instead of wrapping to 0.
      if (p != port && p != static_cast<unsigned long>(port) + 1) continue;
      any = true;
      if (std::find(own.begin(), own.end(), inode) == own.end()) return false;
    }
  }
  // No socket on either port counts as failure, not as ownership.
  return any;
}

// Binding to port 0 lets the kernel pick a candidate; the socket that held it is closed before the
// bind tests, which would otherwise fail because of it. Gives up after 200 candidates.
std::uint16_t free_udp_port() {
  for (int attempt = 0; attempt < 200; ++attempt) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    // 49150 is the highest port accepted, so the next one stays at or below 49151.
    std::uint16_t port = ntohs(a.sin_port);
    ::close(fd);
    // Below the relay port range, so a relayed address never takes it; coturn also listens on TCP
    // and on the next port (its alternative port), on both families.
    if (port >= 49151) continue;
    // Two ports, two families and two socket types make eight binds; the first failure skips the
    // rest.
    bool all = true;
    for (std::uint16_t p : {port, static_cast<std::uint16_t>(port + 1)})
      for (int family : {AF_INET, AF_INET6})
        for (int type : {SOCK_DGRAM, SOCK_STREAM}) all = all && bindable(family, type, p);
    if (all) return port;
  }
  throw std::runtime_error("no free UDP port");
}

Coturn::Coturn(CoturnOptions options) {
  char pattern[] = "/tmp/dorv-coturn-XXXXXX";
  if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  // Another process may take a port of the block between coturn.sh's check and coturn's bind:
  // then another block.
  std::string last_log;
  for (int attempt = 0; attempt < 4; ++attempt) {
    if (start(options)) return;
    // Read before the next try, since start() deletes turnserver.log.
    last_log = log();
    stop();
  }
  throw std::runtime_error("coturn does not answer; log: " + last_log);
}

namespace {
// The ports coturn.sh took for this server, once it has written them down: "port P", "tls-port T"
// (with TLS), "relay-ports A-B".
struct TakenPorts {
  std::uint16_t port = 0, tls_port = 0, relay_min = 0, relay_max = 0;
};
// Returns nullopt until both the main port and the relay range are there, so a file that still
// lacks either makes start() poll again. For relay-ports 50000-50099 the reads give 50000, the
// dash and 50099. tls_port stays 0 when its line is absent.
std::optional<TakenPorts> read_ports(const std::string& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  TakenPorts t;
  std::string key;
  while (in >> key) {
    unsigned a = 0, b = 0;
    char dash = 0;
    if (key == "port" && in >> a) t.port = static_cast<std::uint16_t>(a);
    else if (key == "tls-port" && in >> a) t.tls_port = static_cast<std::uint16_t>(a);
    else if (key == "relay-ports" && in >> a >> dash >> b && dash == '-') {
      t.relay_min = static_cast<std::uint16_t>(a);
      t.relay_max = static_cast<std::uint16_t>(b);
    } else return std::nullopt;
  }
  if (t.port == 0 || t.relay_min == 0) return std::nullopt;
  return t;
}
}  // namespace

// Returns false when another try may help: the child ended, the 8 seconds ran out, or the
// ownership check on the ports failed. Throws when the child cannot be spawned at all.
bool Coturn::start(const CoturnOptions& options) {
  const bool tls = !options.tls_cert.empty() && !options.tls_key.empty();
  std::vector<std::string> argv = {std::string(DORV_SOURCE_DIR) + "/lab/coturn/coturn.sh", "--dir", dir_, "--port",
                                   "auto"};
  if (tls) argv.insert(argv.end(), {"--tls", options.tls_cert, options.tls_key, "auto"});
  if (options.max_lifetime > 0) argv.insert(argv.end(), {"--max-lifetime", std::to_string(options.max_lifetime)});
  if (options.user_quota > 0) argv.insert(argv.end(), {"--user-quota", std::to_string(options.user_quota)});
  argv.insert(argv.end(), options.extra_args.begin(), options.extra_args.end());
  const std::string ports_file = dir_ + "/ports";
  std::filesystem::remove(dir_ + "/turnserver.log");
  // A ports file left by an earlier try would be taken for this child's.
  std::filesystem::remove(ports_file);
  dorv::platform::SpawnOptions o;
  o.in = o.out = dorv::platform::ChildIo::null;
  o.err = dorv::platform::ChildIo::file;
  o.err_file = dir_ + "/coturn.err";  // why coturn.sh gave up, for the log
  o.end_with_parent = true;  // a crashed test leaves no server behind
  auto child = dorv::platform::spawn_child(argv, o);
  if (!child.ok()) throw std::runtime_error(child.error().message());
  child_ = std::move(*child);
  // A loaded machine can take seconds to bring up coturn's threads.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  std::optional<TakenPorts> taken;
  while (!(taken = read_ports(ports_file))) {
    if (child_.wait_for(std::chrono::milliseconds(0))) return false;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  port_ = taken->port;
  tls_port_ = taken->tls_port;
  relay_min_ = taken->relay_min;
  relay_max_ = taken->relay_max;
  // Shares the deadline of the wait above, and needs no sleep because a failed probe has already
  // waited.
  while (!answers_binding(port_)) {
    if (child_.wait_for(std::chrono::milliseconds(0))) return false;
    if (std::chrono::steady_clock::now() > deadline) return false;
  }
  // A coturn started by hand (not through coturn.sh's reservation) on the same port answers as
  // well: then another block.
  return udp_ports_only_of(child_.pid(), port_);
}

void Coturn::stop() { child_.stop(); }

// The child is stopped first so that it can't write into the directory during removal.
Coturn::~Coturn() {
  stop();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string Coturn::log() const {
  std::stringstream ss;
  for (const char* name : {"/coturn.err", "/turnserver.log"}) {
    std::ifstream in(dir_ + name);
    // Inserting an empty buffer would set failbit on ss and lose whatever follows, so empty or
    // missing files are skipped.
    if (in.peek() != std::ifstream::traits_type::eof()) ss << in.rdbuf();
  }
  return ss.str();
}

}  // namespace dorv_test
