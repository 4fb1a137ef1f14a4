/*
 * Peeks at a stream socket without blocking or consuming data, to tell whether it is idle.
 */
#include "dorv/platform/socket_peek.hpp"

#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>

namespace dorv::platform {

bool stream_socket_quiet(int fd) {
  char c;
  ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  // A result of 0 means the peer closed and 1 means data waits; neither is quiet.
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace dorv::platform
