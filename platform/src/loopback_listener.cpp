#include "dorv/platform/loopback_listener.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

namespace dorv::platform {

namespace fs = std::filesystem;

namespace {

// The inode of the socket listening on 127.0.0.1:port that this user owns.
std::optional<unsigned long> own_listener_inode(std::uint16_t port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // header
  char want[16];
  // The kernel prints the address as its raw 32-bit word, hence htonl: on a little-endian machine
  // port 8080 gives "0100007F:1F90".
  std::snprintf(want, sizeof want, "%08X:%04X", static_cast<unsigned>(htonl(INADDR_LOOPBACK)), port);
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string sl, local, remote, state, queues, timer, retr;
    unsigned long uid = 0, timeout = 0, inode = 0;
    if (!(f >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode)) continue;
    // State 0A is a listening socket; established connections on the same port carry other codes.
    if (local == want && state == "0A" && uid == ::getuid() && inode != 0) return inode;
  }
  return std::nullopt;
}

bool holds_socket(int pid, unsigned long inode) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  const std::string target = "socket:[" + std::to_string(inode) + "]";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;
  bool found = false;
  char buf[64];
  while (dirent* e = ::readdir(d)) {
    std::string link = dir + "/" + e->d_name;
    ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
    // readlink adds no terminator, so the length must come from n.
    if (n > 0 && std::string_view(buf, static_cast<size_t>(n)) == target) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

bool same_program(int pid) {
  std::error_code a, b;
  fs::path theirs = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", a);
  fs::path ours = fs::read_symlink("/proc/self/exe", b);
  return !a && !b && theirs == ours;
}

}  // namespace

bool loopback_listener_held_by_this_program(std::uint16_t port, int pid) {
  auto inode = own_listener_inode(port);
  return inode && holds_socket(pid, *inode) && same_program(pid);
}

bool loopback_port_answers(std::uint16_t port, std::chrono::milliseconds limit) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  if (rc == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    // A non-blocking connect ends by making the socket writable, even when it was refused, so
    // SO_ERROR has to tell success from failure.
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  ::close(fd);
  return ok;
}

int this_process_id() { return static_cast<int>(::getpid()); }

}  // namespace dorv::platform
