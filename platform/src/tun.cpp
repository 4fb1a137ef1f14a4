#include "dorv/platform/tun.hpp"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace dorv::platform {

dorv::Result<TunHandle> open_tun(const std::string& pattern) {
  if (pattern.size() >= IFNAMSIZ) return dorv::Error("adapter name `" + pattern + "` is too long");
  const int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return dorv::Error(dorv::os_error(errno).context("opening /dev/net/tun"));
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::memcpy(ifr.ifr_name, pattern.data(), pattern.size());
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
    const int e = errno;
    ::close(fd);
    return dorv::Error(dorv::os_error(e).context("creating the TUN adapter"));
  }
  return TunHandle{fd, std::string(ifr.ifr_name, strnlen(ifr.ifr_name, IFNAMSIZ))};
}

}  // namespace dorv::platform
