/*
 * Sends one datagram without blocking in sendto, and when the socket is full polls for room before
 * another try. Failures come back as negated errno values.
 */
#include "dorv/platform/udp_socket.hpp"

#include <poll.h>

#include <cerrno>

namespace dorv::platform {

dorv::Result<void> disable_udp_connreset(int fd) {
  if (fd < 0) return dorv::os_error(EBADF);
  return {};
}

long udp_send_to(int fd, const void* data, std::size_t size, const sockaddr* to, socklen_t to_len, int wait_ms) {
  for (int attempt = 0;; ++attempt) {
    ssize_t n = ::sendto(fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL, to, to_len);
    if (n >= 0) return static_cast<long>(n);
    int err = errno;
    if (err == EINTR) continue;
    if ((err != EAGAIN && err != EWOULDBLOCK) || attempt > 0) return -err;
    pollfd p{fd, POLLOUT, 0};
    int r;
    do r = ::poll(&p, 1, wait_ms);
    while (r < 0 && errno == EINTR);
    // A timeout and a failed poll both come back as -EAGAIN.
    if (r <= 0) return -EAGAIN;
  }
}

}  // namespace dorv::platform
