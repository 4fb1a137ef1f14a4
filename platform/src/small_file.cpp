#include "dorv/platform/small_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>

namespace dorv::platform {

namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

dorv::Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return dorv::os_error(errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return dorv::Ok{};
}

}  // namespace

dorv::Result<std::string> read_small_file(const std::filesystem::path& path, size_t max_bytes) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return dorv::os_error(errno);
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return dorv::os_error(errno);
    }
    if (n == 0) break;
    if (out.size() + static_cast<size_t>(n) > max_bytes)
      return dorv::Error("file is longer than " + std::to_string(max_bytes) + " bytes");
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

dorv::Result<void> replace_small_file(const std::filesystem::path& path, std::string_view bytes) {
  std::random_device rd;
  char tag[32];
  std::snprintf(tag, sizeof tag, "%ld-%08x", static_cast<long>(::getpid()), static_cast<unsigned>(rd()));
  std::filesystem::path tmp = path;
  tmp += std::string(".tmp-") + tag;
  Fd f{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
  if (f.fd < 0) return dorv::os_error(errno);
  auto fail = [&](dorv::Error e) -> dorv::Result<void> {
    ::unlink(tmp.c_str());
    return e;
  };
  if (::fchmod(f.fd, 0600) != 0) return fail(dorv::os_error(errno));
  if (auto w = write_all(f.fd, bytes); !w) return fail(std::move(w).error());
  if (::fsync(f.fd) != 0) return fail(dorv::os_error(errno));
  if (::close(f.fd) != 0) {
    f.fd = -1;
    return fail(dorv::os_error(errno));
  }
  f.fd = -1;
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(dorv::os_error(errno));
  return dorv::Ok{};
}

}  // namespace dorv::platform
