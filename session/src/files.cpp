#include "dorv/session/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "dorv/common/text.hpp"

namespace dorv_session::util {

namespace {
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};
}  // namespace

dorv::Result<std::string> read_text_file(const std::filesystem::path& path, size_t max_bytes) {
  Fd f;
  do {
    f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (f.fd < 0 && errno == EINTR);
  if (f.fd < 0) return dorv::os_error(errno);
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return dorv::os_error(errno);
    }
    if (n == 0) break;
    if (out.size() + static_cast<size_t>(n) > max_bytes)
      return dorv::Error("file is larger than " + std::to_string(max_bytes) + " bytes");
    out.append(buf, static_cast<size_t>(n));
  }
  if (!dorv::text::is_valid_utf8(out)) return dorv::Error("stream did not contain valid UTF-8");
  return out;
}

dorv::Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return dorv::os_error(errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

dorv::Result<void> write_file(const std::filesystem::path& path, std::string_view bytes) {
  Fd f;
  do {
    f.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (f.fd < 0 && errno == EINTR);
  if (f.fd < 0) return dorv::os_error(errno);
  DORV_TRY(write_all(f.fd, bytes));
  const int fd = f.fd;
  f.fd = -1;
  if (::close(fd) != 0 && errno != EINTR) return dorv::os_error(errno);
  return {};
}

dorv::Result<std::filesystem::path> through_links(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec))) return path;
  auto target = std::filesystem::canonical(path, ec);
  if (ec) return dorv::os_error(ec.value()).context("following the link " + path.string());
  return target;
}

dorv::Result<void> create_folders(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return dorv::os_error(ec.value());
  return {};
}

}  // namespace dorv_session::util
