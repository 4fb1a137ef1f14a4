/*
 * Opens a log file for appending, creating its folder first, and writes text to the descriptor. A
 * failed open gives -1, while a failed write drops the rest of the text without telling the
 * caller.
 */
#include "dorv/platform/helper_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "dorv/platform/unix_socket.hpp"

namespace dorv::platform {

int open_helper_log(const std::string& path) {
  const std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (!dir.empty() && !prepare_socket_dir(dir).ok()) return -1;
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
}

void append_log(int fd, std::string_view text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    // An interrupted write has taken no bytes, so the same range is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void close_log(int fd) { ::close(fd); }

}  // namespace dorv::platform
