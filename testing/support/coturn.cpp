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
      if (!(f >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode)) continue;
      const auto colon = local.rfind(':');
      if (colon == std::string::npos) continue;
      const unsigned long p = std::strtoul(local.c_str() + colon + 1, nullptr, 16);
      if (p != port && p != static_cast<unsigned long>(port) + 1) continue;
      any = true;
      if (std::find(own.begin(), own.end(), inode) == own.end()) return false;
    }
  }
  return any;
}

std::uint16_t free_udp_port() {
  for (int attempt = 0; attempt < 200; ++attempt) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    std::uint16_t port = ntohs(a.sin_port);
    ::close(fd);
    // Below the relay port range, so a relayed address never takes it; coturn also listens on TCP
    // and on the next port (its alternative port), on both families.
    if (port >= 49151) continue;
    bool all = true;
    for (std::uint16_t p : {port, static_cast<std::uint16_t>(port + 1)})
      for (int family : {AF_INET, AF_INET6})
        for (int type : {SOCK_DGRAM, SOCK_STREAM}) all = all && bindable(family, type, p);
    if (all) return port;
  }
  throw std::runtime_error("no free UDP port");
}

Coturn::Coturn(CoturnOptions options) {
  char pattern[] = "/tmp/i22-coturn-XXXXXX";
  if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  // Another process may take the port between the check and coturn's bind: then another port.
  std::string last_log;
  for (int attempt = 0; attempt < 4; ++attempt) {
    if (start(options)) return;
    last_log = log();
    stop();
  }
  throw std::runtime_error("coturn does not answer; log: " + last_log);
}

bool Coturn::start(const CoturnOptions& options) {
  port_ = free_udp_port();
  std::vector<std::string> argv = {std::string(DORV_SOURCE_DIR) + "/lab/coturn/coturn.sh", "--dir", dir_, "--port",
                                   std::to_string(port_)};
  if (options.max_lifetime > 0) argv.insert(argv.end(), {"--max-lifetime", std::to_string(options.max_lifetime)});
  if (options.user_quota > 0) argv.insert(argv.end(), {"--user-quota", std::to_string(options.user_quota)});
  argv.insert(argv.end(), options.extra_args.begin(), options.extra_args.end());
  std::filesystem::remove(dir_ + "/turnserver.log");
  dorv::platform::SpawnOptions o;
  o.in = o.out = o.err = dorv::platform::ChildIo::null;
  o.end_with_parent = true;  // a crashed test leaves no server behind
  auto child = dorv::platform::spawn_child(argv, o);
  if (!child.ok()) throw std::runtime_error(child.error().message());
  child_ = std::move(*child);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  while (!answers_binding(port_)) {
    if (child_.wait_for(std::chrono::milliseconds(0))) return false;
    if (std::chrono::steady_clock::now() > deadline) return false;
  }
  // Another coturn that took the same port after the check answers as well: then another port.
  return udp_ports_only_of(child_.pid(), port_);
}

void Coturn::stop() { child_.stop(); }

Coturn::~Coturn() {
  stop();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string Coturn::log() const {
  std::ifstream in(dir_ + "/turnserver.log");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace dorv_test
