/*
 * Runs a TURN server as a child process for as long as a Coturn object lives. The constructor
 * makes a temporary directory, picks a loopback port, starts the launcher script and returns only
 * once the server has replied to a STUN Binding request. The destructor stops the process and then
 * removes the directory, so log() has to be read before that.
 */
#include "coturn.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#ifndef DORV_SOURCE_DIR
#error "DORV_SOURCE_DIR must name the source tree"
#endif

namespace dorv_test {
namespace {

// Sends a bare 20-byte Binding request and takes the arrival of a datagram within 200 ms as the
// answer, without reading it. The wait also paces the constructor's retry loop.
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

// Binding to port 0 lets the kernel choose an IPv4 port, and the same number is then tried on ::1.
// Both sockets are closed before returning, so the port is free but not reserved.
std::uint16_t free_udp_port() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    std::uint16_t port = ntohs(a.sin_port);
    int fd6 = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 b{};
    b.sin6_family = AF_INET6;
    b.sin6_addr = in6addr_loopback;
    b.sin6_port = htons(port);
    bool free6 = ::bind(fd6, reinterpret_cast<sockaddr*>(&b), sizeof b) == 0;
    ::close(fd6);
    ::close(fd);
    // Below the relay port range, so a relayed address never takes it.
    if (free6 && port < 49152) return port;
  }
  throw std::runtime_error("no free UDP port");
}

Coturn::Coturn(CoturnOptions options) {
  // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
  char pattern[] = "/tmp/i22-coturn-XXXXXX";
  if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  port_ = free_udp_port();
  std::vector<std::string> argv = {std::string(DORV_SOURCE_DIR) + "/lab/coturn/coturn.sh", "--dir", dir_, "--port",
                                   std::to_string(port_)};
  // Zero or less leaves the flag out, and the launcher's own setting applies.
  if (options.max_lifetime > 0) argv.insert(argv.end(), {"--max-lifetime", std::to_string(options.max_lifetime)});
  if (options.user_quota > 0) argv.insert(argv.end(), {"--user-quota", std::to_string(options.user_quota)});
  argv.insert(argv.end(), options.extra_args.begin(), options.extra_args.end());
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // a crashed test leaves no server behind
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0), ::dup2(devnull, 1), ::dup2(devnull, 2);
    // execv wants a null-terminated array of pointers. They point into the strings of argv, which
    // must stay unchanged until the call.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!answers_binding(port_)) {
    int status = 0;
    // The child has ended and is now reaped, so pid_ no longer names it. Checking on each round
    // reports a failed start at once instead of after 10 seconds.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("coturn exited at start; log: " + log());
    }
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("coturn does not answer; log: " + log());
  }
}

Coturn::~Coturn() {
  // The guard matters because kill with -1 would signal every process the user may signal.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    // Allows about 2 seconds (100 waits of 20 ms) for a normal exit. If this loop reaps the child,
    // the waitpid below returns -1 rather than 0 and SIGKILL is skipped.
    for (int i = 0; i < 100 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (::waitpid(pid_, &status, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }
  // With an error_code, a failed removal is not thrown out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

// Gives an empty string when the log cannot be opened, so the constructor's error messages can use
// it even if the server never wrote one.
std::string Coturn::log() const {
  std::ifstream in(dir_ + "/turnserver.log");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace dorv_test
