#include "main/tunnel_ports.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "main/rdp_file.hpp"

namespace dorv::main {

namespace fs = std::filesystem;

namespace {

std::string_view trim(std::string_view s) {
  const char* ws = " \t\r\n\f\v";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

template <class T>
std::optional<T> parse_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<std::string> read_text(const fs::path& p, std::size_t limit) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::string out(limit + 1, '\0');
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  out.resize(static_cast<std::size_t>(in.gcount()));
  if (out.size() > limit) return std::nullopt;
  return out;
}

// The inode of the socket listening on 127.0.0.1:port that this user owns.
std::optional<unsigned long> own_listener_inode(std::uint16_t port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // header
  char want[16];
  std::snprintf(want, sizeof want, "%08X:%04X", static_cast<unsigned>(htonl(INADDR_LOOPBACK)), port);
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string sl, local, remote, state, queues, timer, retr;
    unsigned long uid = 0, timeout = 0, inode = 0;
    if (!(f >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode)) continue;
    if (local == want && state == "0A" && uid == ::getuid() && inode != 0) return inode;
  }
  return std::nullopt;
}

bool holds_socket(pid_t pid, unsigned long inode) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  const std::string target = "socket:[" + std::to_string(inode) + "]";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;
  bool found = false;
  char buf[64];
  while (dirent* e = ::readdir(d)) {
    std::string link = dir + "/" + e->d_name;
    ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
    if (n > 0 && std::string_view(buf, static_cast<size_t>(n)) == target) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

bool same_program(pid_t pid) {
  std::error_code a, b;
  fs::path theirs = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", a);
  fs::path ours = fs::read_symlink("/proc/self/exe", b);
  return !a && !b && theirs == ours;
}

bool probe(std::uint16_t port) {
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
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 1000) == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  ::close(fd);
  return ok;
}

}  // namespace

fs::path tunnel_port_file(const fs::path& config_path, std::string_view device_id) {
  return tunnels_dir(config_path) / std::string(device_id);
}

std::optional<PortFile> parse_port_file(std::string_view text) {
  text = trim(text);
  size_t nl = text.find_first_of(" \t\r\n");
  std::string_view port_text = text.substr(0, nl);
  if (!port_text.empty() && port_text[0] == '+') port_text.remove_prefix(1);
  if (!port_text.empty() && port_text[0] == '+') return std::nullopt;
  auto port = parse_number<std::uint16_t>(port_text);
  if (!port) return std::nullopt;
  PortFile out{*port, std::nullopt};
  if (nl != std::string_view::npos) {
    auto pid = parse_number<pid_t>(trim(text.substr(nl)));
    if (!pid || *pid <= 0) return std::nullopt;
    out.pid = *pid;
  }
  return out;
}

void write_port_file(const fs::path& config_path, std::string_view device_id, std::uint16_t port) {
  std::error_code ec;
  fs::create_directories(tunnels_dir(config_path), ec);
  std::ofstream out(tunnel_port_file(config_path, device_id), std::ios::binary | std::ios::trunc);
  if (out) out << port << '\n' << ::getpid();
}

void remove_port_file(const fs::path& config_path, std::string_view device_id) {
  std::error_code ec;
  fs::remove(tunnel_port_file(config_path, device_id), ec);
}

bool listener_is_own_dorv(std::uint16_t port, pid_t pid) {
  auto inode = own_listener_inode(port);
  return inode && holds_socket(pid, *inode) && same_program(pid);
}

std::optional<std::uint16_t> existing_tunnel_port(const fs::path& config_path, std::string_view device_id) {
  auto text = read_text(tunnel_port_file(config_path, device_id), 64);
  if (!text) return std::nullopt;
  auto file = parse_port_file(*text);
  // A file without the owner's process id cannot be checked, so it is not trusted.
  if (!file || !file->pid) return std::nullopt;
  if (!listener_is_own_dorv(file->port, *file->pid)) return std::nullopt;
  if (!probe(file->port)) return std::nullopt;
  return file->port;
}

}  // namespace dorv::main
