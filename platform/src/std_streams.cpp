/*
 * Reads one chunk from a descriptor or writes a whole buffer to it, whether it is blocking or not.
 * Both functions retry after a signal, and when a nonblocking descriptor has nothing to give or no
 * room they sit in wait_ready, without a time limit, and try again.
 */
#include "dorv/platform/std_streams.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace dorv::platform {

namespace {

// Waits until `fd` is ready for `events`; false with errno set when the wait itself fails.
bool wait_ready(int fd, short events) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int r = ::poll(&p, 1, -1);
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

}  // namespace

dorv::Result<std::size_t> read_stream(int fd, std::span<std::uint8_t> buf) {
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_ready(fd, POLLIN)) continue;
    return dorv::os_error(errno);
  }
}

dorv::Result<void> write_stream(int fd, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n > 0) {
      data = data.subspan(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_ready(fd, POLLOUT)) continue;
    // A write that returns 0 sets no errno, so EIO is reported instead of a stale value.
    return dorv::os_error(n < 0 ? errno : EIO);
  }
  return dorv::Ok{};
}

}  // namespace dorv::platform
