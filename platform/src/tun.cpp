/*
 * Creates a TUN adapter and moves one packet per call through its descriptor. open_tun opens the
 * descriptor nonblocking, so tun_read and tun_write answer with an empty optional when there is no
 * packet or no room, and leave the waiting to the caller. IFF_NO_PI means the buffers hold the
 * bare packet, with no header in front.
 */
#include "dorv/platform/tun.hpp"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace dorv::platform {

bool tun_driver_present() {
  struct stat st{};
  return ::stat("/dev/net/tun", &st) == 0 && S_ISCHR(st.st_mode);
}

dorv::Result<TunHandle> open_tun(const std::string& pattern) {
  // The name needs a terminating zero within the IFNAMSIZ bytes of ifr_name, so 15 bytes fit and
  // 16 do not.
  if (pattern.size() >= IFNAMSIZ) return dorv::Error("adapter name `" + pattern + "` is too long");
  const int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return dorv::Error(dorv::os_error(errno).context("opening /dev/net/tun"));
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::memcpy(ifr.ifr_name, pattern.data(), pattern.size());
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
    // Saved before close, which may overwrite errno.
    const int e = errno;
    ::close(fd);
    return dorv::Error(dorv::os_error(e).context("creating the TUN adapter"));
  }
  // The kernel writes the final name back: a pattern such as "tun%d" may return as "tun0".
  return TunHandle{fd, std::string(ifr.ifr_name, strnlen(ifr.ifr_name, IFNAMSIZ))};
}

dorv::Result<std::optional<std::size_t>> tun_read(int fd, std::span<std::uint8_t> buf) {
  // One byte past the caller's buffer shows a packet that did not fit.
  std::uint8_t extra = 0;
  iovec iov[2] = {{buf.data(), buf.size()}, {&extra, 1}};
  for (;;) {
    const ssize_t n = ::readv(fd, iov, 2);
    if (n >= 0) {
      // With a 1500-byte buffer, a packet of 1501 bytes or more also fills extra and gives n =
      // 1501.
      if (static_cast<std::size_t>(n) > buf.size())
        return dorv::Error("packet of more than " + std::to_string(buf.size()) + " bytes from the TUN adapter");
      return std::optional<std::size_t>(static_cast<std::size_t>(n));
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<std::size_t>();
    return dorv::os_error(errno);
  }
}

dorv::Result<std::optional<std::size_t>> tun_write(int fd, std::span<const std::uint8_t> packet) {
  for (;;) {
    const ssize_t n = ::write(fd, packet.data(), packet.size());
    if (n >= 0) {
      if (static_cast<std::size_t>(n) != packet.size()) return dorv::Error("the TUN adapter took part of a packet");
      return std::optional<std::size_t>(packet.size());
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<std::size_t>();
    return dorv::os_error(errno);
  }
}

}  // namespace dorv::platform
