#include "dorv/session/private_file.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "dorv/session/config.hpp"
#include "dorv/session/files.hpp"

namespace dorv_session::config {

namespace detail {

std::string writer_tag() {
  static unsigned counter = 0;
  unsigned char rnd[6] = {};
  if (::getrandom(rnd, sizeof rnd, 0) != static_cast<ssize_t>(sizeof rnd)) {
    const unsigned c = ++counter;
    for (size_t i = 0; i < sizeof rnd; ++i) rnd[i] = static_cast<unsigned char>(c >> (8 * (i % 4)));
  }
  char tag[64];
  std::snprintf(tag, sizeof tag, "%ld-%02x%02x%02x%02x%02x%02x", static_cast<long>(::getpid()), rnd[0],
                rnd[1], rnd[2], rnd[3], rnd[4], rnd[5]);
  return tag;
}

dorv::Result<void> create_private_file(const std::filesystem::path& path, std::string_view bytes) {
  const std::string shown = path.string();
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return dorv::os_error(errno).context("creating private file " + shown);

  const auto give_up = [&](dorv::Error e) {
    ::close(fd);
    ::unlink(path.c_str());
    return e;
  };
  // The mode given to open() is narrowed by the umask, never widened; set it exactly.
  if (::fchmod(fd, 0600) != 0) return give_up(dorv::os_error(errno).context("restricting access to " + shown));
  if (auto written = dorv_session::util::write_all(fd, bytes); !written.ok())
    return give_up(std::move(written).error().context("writing " + shown));
  if (::fsync(fd) != 0) return give_up(dorv::os_error(errno).context("writing " + shown));
  if (::close(fd) != 0 && errno != EINTR) {
    const int err = errno;
    ::unlink(path.c_str());
    return dorv::os_error(err).context("writing " + shown);
  }
  return {};
}

dorv::Result<void> sync_folder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return dorv::os_error(errno);
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0 && err != EINVAL && err != ENOTSUP) return dorv::os_error(err);
  return {};
}

}  // namespace detail

// The secret is written to a new private file beside the target and only then renamed over it,
// so the old file stays exactly as it was whenever the new one cannot be made private and whole.
dorv::Result<void> write_private_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::path tmp = path;
  tmp.replace_filename(path.filename().string() + "." + detail::writer_tag() + ".tmp");
  DORV_TRY(detail::create_private_file(tmp, bytes));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return dorv::os_error(err).context("replacing " + path.string());
  }
  (void)detail::sync_folder(state_folder(path));
  return {};
}

}  // namespace dorv_session::config
