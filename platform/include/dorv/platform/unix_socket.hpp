// Local stream sockets: the blocking client side with deadlines, and a listening socket whose
// access is settled before it accepts anyone.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string_view>
#include <vector>

#include "dorv/common/error.hpp"

namespace dorv::platform {

class UnixStream {
 public:
  enum class ConnectFailure { none, busy, denied, other };
  using Deadline = std::chrono::steady_clock::time_point;

  // One connect attempt that does not wait: `busy` when the listener's queue is full, `denied`
  // when the socket's access does not admit this account, `other` for anything else (no socket,
  // nobody listening); the error is the system's.
  static dorv::Result<UnixStream> connect(const std::filesystem::path& path, ConnectFailure& why);

  // Kind of the error that a passed deadline gives.
  static constexpr std::string_view kTimedOut = "TimedOut";

  dorv::Result<void> write_all(std::string_view data, Deadline deadline);
  // Up to `n` bytes; 0 at the end of the stream.
  dorv::Result<std::size_t> read_some(char* buf, std::size_t n, Deadline deadline);

  UnixStream(UnixStream&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  UnixStream& operator=(UnixStream&& o) noexcept;
  UnixStream(const UnixStream&) = delete;
  UnixStream& operator=(const UnixStream&) = delete;
  ~UnixStream();
  int fd() const { return fd_; }
  // Hands the descriptor over (to an asynchronous socket); this object then owns nothing.
  int release();

 private:
  explicit UnixStream(int fd) : fd_(fd) {}
  dorv::Result<void> wait(short events, Deadline deadline);
  int fd_ = -1;
};

// Makes the socket folder when missing (mode 0755). An existing one must be a real folder owned
// by this user that nobody else may write to, so nobody else can put a socket in its place.
dorv::Result<void> prepare_socket_dir(const std::filesystem::path& dir);

// An existing real folder owned by this user that nobody else may enter (mode 0700): sockets in a
// shared place such as /tmp are trusted only inside one.
dorv::Result<void> check_private_dir(const std::filesystem::path& dir);
// Makes `dir` with mode 0700 when missing, then checks it as check_private_dir does.
dorv::Result<void> make_private_dir(const std::filesystem::path& dir);

// Binds a socket at `path` (a socket left there by an earlier run is removed first; anything else
// there is an error), gives it mode 0600 plus read and write for `users` and `groups`, and only
// then listens, so nobody connects before the access is in place. The path appears only once the
// socket listens, so a client that sees it can connect. Returns the descriptor (non-blocking,
// close-on-exec).
dorv::Result<int> listen_unix(const std::filesystem::path& path, const std::vector<uid_t>& users,
                              const std::vector<gid_t>& groups);

// The path names a socket.
bool is_socket(const std::filesystem::path& path);

// Closes a descriptor listen_unix gave that nothing else took over.
void close_listener(int fd);

}  // namespace dorv::platform
