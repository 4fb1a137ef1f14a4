/*
 * Connects to and listens on Unix stream sockets, and checks the folders they live in. The sockets
 * made here are nonblocking, so UnixStream's reads and writes try the call first and go to wait
 * only on EAGAIN; wait turns the caller's deadline into poll timeouts. On the server side,
 * listen_unix binds, sets access, listens and then renames, and that order must be kept.
 */
#include "dorv/platform/unix_socket.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "dorv/platform/file_acl.hpp"

namespace dorv::platform {

namespace {

dorv::Result<sockaddr_un> address_of(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& p = path.native();
  // addr is zeroed and at least one byte must stay zero to end the path: with Linux's 108-byte
  // sun_path, 107 bytes fit.
  if (p.empty() || p.size() >= sizeof addr.sun_path)
    return dorv::Error("socket path too long for the system: " + p);
  std::memcpy(addr.sun_path, p.data(), p.size());
  return addr;
}

}  // namespace

dorv::Result<UnixStream> UnixStream::connect(const std::filesystem::path& path, ConnectFailure& why) {
  // Set first so that the early returns below report a reason too.
  why = ConnectFailure::other;
  DORV_TRY_AS(sockaddr_un addr, address_of(path));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return dorv::os_error(errno);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    const int err = errno;
    ::close(fd);
    // A nonblocking Unix connect gives EAGAIN when the listener's queue is full, so a server is
    // there and a later try may work.
    if (err == EAGAIN) why = ConnectFailure::busy;
    else if (err == EACCES || err == EPERM) why = ConnectFailure::denied;
    return dorv::os_error(err);
  }
  why = ConnectFailure::none;
  return UnixStream(fd);
}

UnixStream& UnixStream::operator=(UnixStream&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

UnixStream::~UnixStream() {
  if (fd_ >= 0) ::close(fd_);
}

int UnixStream::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

dorv::Result<void> UnixStream::wait(short events, Deadline deadline) {
  while (true) {
    // Rounded up, so 0.4 ms left polls for 1 ms instead of counting as expired. The time left is
    // worked out afresh each round: 90 s polls for 60 s, then for the rest.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return dorv::Error("timed out", std::string(kTimedOut));
    pollfd p{fd_, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60000)));
    if (n > 0) return dorv::Ok{};
    if (n < 0 && errno != EINTR) return dorv::os_error(errno);
  }
}

// The deadline counts only while the socket is full. On an error part of data may have been sent
// already, and how much is not reported. MSG_NOSIGNAL turns a closed peer into EPIPE instead of a
// SIGPIPE.
dorv::Result<void> UnixStream::write_all(std::string_view data, Deadline deadline) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      DORV_TRY(wait(POLLOUT, deadline));
      continue;
    }
    return dorv::os_error(n < 0 ? errno : EPIPE);
  }
  return dorv::Ok{};
}

dorv::Result<std::size_t> UnixStream::read_some(char* buf, std::size_t n, Deadline deadline) {
  while (true) {
    const ssize_t got = ::recv(fd_, buf, n, 0);
    // For a nonzero n, 0 means the peer has finished sending.
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return dorv::os_error(errno);
    DORV_TRY(wait(POLLIN, deadline));
  }
}

dorv::Result<void> prepare_socket_dir(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
    return dorv::os_error(errno).context("creating " + dir.string());
  struct stat st{};
  // lstat does not follow links, so a link to a folder fails the S_ISDIR test. A folder that was
  // already there gets the same checks as a new one: mode 0775 is refused for its group write bit.
  if (::lstat(dir.c_str(), &st) != 0) return dorv::os_error(errno).context("checking " + dir.string());
  if (!S_ISDIR(st.st_mode)) return dorv::Error(dir.string() + " is not a folder");
  if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)))
    return dorv::Error(dir.string() + " must belong to this account and be writable by nobody else");
  return dorv::Ok{};
}

dorv::Result<void> make_private_dir(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return dorv::os_error(errno).context("creating " + dir.string());
  return check_private_dir(dir);
}

dorv::Result<void> check_private_dir(const std::filesystem::path& dir) {
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return dorv::os_error(errno).context("checking " + dir.string());
  if (!S_ISDIR(st.st_mode)) return dorv::Error(dir.string() + " is not a folder");
  // Stricter than prepare_socket_dir: read and search bits for others fail too, so 0750 is
  // refused.
  if (st.st_uid != ::geteuid() || (st.st_mode & (S_IRWXG | S_IRWXO)))
    return dorv::Error(dir.string() + " must belong to this account and be closed to everyone else (mode 0700)");
  return dorv::Ok{};
}

namespace {

// Removes a socket an earlier run left at `path`; anything else there is an error.
dorv::Result<void> remove_old_socket(const std::filesystem::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return dorv::Ok{};
  if (!S_ISSOCK(st.st_mode)) return dorv::Error(path.string() + " exists and is not a socket");
  if (::unlink(path.c_str()) != 0) return dorv::os_error(errno).context("removing the old " + path.string());
  return dorv::Ok{};
}

}  // namespace

dorv::Result<int> listen_unix(const std::filesystem::path& path, const std::vector<uid_t>& users,
                              const std::vector<gid_t>& groups) {
  DORV_TRY(address_of(path));
  // The socket is bound under a side name and renamed into place once it listens: a client that
  // finds the name then always reaches a listening socket with its access in place, never a bound
  // one that refuses it. A path too long for the side name is bound where it stands.
  std::filesystem::path side = path;
  side += ".new";
  // A 103-byte path gives a 107-byte side name, which fits; from 104 bytes on the socket is bound
  // in place.
  const bool in_place = !address_of(side).ok();
  const std::filesystem::path& bound = in_place ? path : side;
  DORV_TRY_AS(sockaddr_un addr, address_of(bound));
  // The rename below would replace a plain file at path without a word, so one is refused here
  // first.
  DORV_TRY(remove_old_socket(path));
  if (!in_place) DORV_TRY(remove_old_socket(side));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return dorv::os_error(errno);
  // Only for use after bind has succeeded, since it unlinks the bound name, which until then is
  // not this socket's.
  auto fail = [&](dorv::Error e) -> dorv::Result<int> {
    ::close(fd);
    ::unlink(bound.c_str());
    return e;
  };
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    const int err = errno;
    ::close(fd);
    return dorv::os_error(err);
  }
  if (auto a = set_read_write_access(bound, users, groups); !a) return fail(std::move(a).error());
  if (::listen(fd, SOMAXCONN) != 0) return fail(dorv::os_error(errno));
  if (!in_place && ::rename(side.c_str(), path.c_str()) != 0)
    return fail(dorv::os_error(errno).context("putting the socket in place at " + path.string()));
  return fd;
}

// stat follows links, so a link to a socket counts as one.
bool is_socket(const std::filesystem::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

void close_listener(int fd) {
  if (fd >= 0) ::close(fd);
}

}  // namespace dorv::platform
