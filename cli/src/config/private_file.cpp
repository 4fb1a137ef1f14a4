#include "config/private_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "config/config.hpp"
#include "util/files.hpp"

namespace dorv_cli::config {

namespace detail {

dorv::Result<void> write_private_file(const std::filesystem::path& path, std::string_view bytes,
                                      bool durable) {
  const std::string shown = path.string();
  // The file must be created by us, new, so that no one else can hold it open or have given it
  // wider rights. An old file that cannot be removed is left exactly as it was.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return dorv::os_error(errno).context("removing the old " + shown);

  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return dorv::os_error(errno).context("creating private file " + shown);

  // The mode given to open() is narrowed by the umask only, never widened; set it exactly.
  if (::fchmod(fd, 0600) != 0) {
    const int err = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return dorv::os_error(err).context("restricting access to " + shown);
  }

  auto written = util::write_all(fd, bytes);
  if (written.ok() && durable && ::fsync(fd) != 0) written = dorv::os_error(errno);
  if (!written.ok()) {
    ::close(fd);
    return std::move(written).error().context("writing " + shown);
  }
  if (::close(fd) != 0 && errno != EINTR) return dorv::os_error(errno).context("writing " + shown);
  return {};
}

}  // namespace detail

dorv::Result<void> write_private_file(const std::filesystem::path& path, std::string_view bytes) {
  return detail::write_private_file(path, bytes, false);
}

}  // namespace dorv_cli::config
