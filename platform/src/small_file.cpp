/*
 * Creates, reads and replaces files through plain POSIX calls, reporting failures as Result
 * values. Descriptors come from open_retrying and live in an Fd; content goes out through
 * write_all and then close_written, so short writes and late close errors are noticed. The
 * replacing functions fill a temporary file beside the target, fsync it and rename it over the
 * target, so a reader meets either the old content or the new. Syncing the folder that holds the
 * renamed entry is the separate job of sync_folder.
 */
#include "dorv/platform/small_file.hpp"

#include <fcntl.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>

namespace dorv::platform {

namespace {

// Owns one descriptor, with -1 for none. Code that closes fd early must set it to -1, or the
// destructor would close a number that may belong to another file by then.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

int open_retrying(const std::filesystem::path& path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// write() may take only part of the bytes, so the view shrinks by what was taken: if 4 of 10 go
// out, the next call offers the last 6. An empty view succeeds without a call.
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

// Closes a descriptor that was written to: a failing close can mean the data did not arrive.
dorv::Result<void> close_written(Fd& f) {
  // The number leaves f before the close, so neither the destructor nor a caller's cleanup closes
  // it twice. EINTR counts as success because Linux has released the descriptor by then.
  const int fd = f.fd;
  f.fd = -1;
  if (::close(fd) != 0 && errno != EINTR) return dorv::os_error(errno);
  return dorv::Ok{};
}

}  // namespace

dorv::Result<std::string> read_small_file(const std::filesystem::path& path, size_t max_bytes) {
  Fd f{open_retrying(path, O_RDONLY | O_CLOEXEC)};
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
    // Checked before the append: with max_bytes 10, a 10-byte file passes and an 11-byte one
    // fails.
    if (out.size() + static_cast<size_t>(n) > max_bytes)
      return dorv::Error("file is longer than " + std::to_string(max_bytes) + " bytes");
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

dorv::Result<std::optional<std::string>> read_secret_file(const std::filesystem::path& path, size_t max_bytes) {
  Fd f{open_retrying(path, O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return dorv::os_error(errno);
  }
  // Room for all of it up front: a growing text would leave copies of the secret behind.
  std::string out;
  out.reserve(max_bytes + 1);
  char buf[4096];
  dorv::Result<std::optional<std::string>> outcome = std::optional<std::string>();
  for (;;) {
    // The one extra byte reveals an overlong file: with max_bytes 5000, a full first read of 4096
    // leaves 905 to ask for, within the reserve. Such a file comes back as max_bytes + 1 bytes
    // rather than an error, so callers must check the size.
    const size_t want = std::min(sizeof buf, max_bytes + 1 - out.size());
    const ssize_t n = ::read(f.fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      outcome = dorv::os_error(errno);
      break;
    }
    out.append(buf, static_cast<size_t>(n));
    if (n == 0 || out.size() > max_bytes) {
      outcome = std::optional<std::string>(std::move(out));
      break;
    }
  }
  ::explicit_bzero(buf, sizeof buf);
  // After a read error out still holds the part read so far; otherwise the text has been moved
  // into outcome.
  if (!out.empty()) ::explicit_bzero(out.data(), out.size());
  return outcome;
}

// Truncates the target in place and does not fsync, so a failed write can leave it cut short;
// replace_small_file keeps the old content instead.
dorv::Result<void> write_small_file(const std::filesystem::path& path, std::string_view bytes) {
  Fd f{open_retrying(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)};
  if (f.fd < 0) return dorv::os_error(errno);
  DORV_TRY(write_all(f.fd, bytes));
  return close_written(f);
}

dorv::Result<void> replace_small_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::path tmp = path;
  // The tag keeps concurrent writers apart, and staying in the target's folder lets rename work,
  // which cannot cross file systems.
  tmp += ".tmp-" + writer_tag();
  Fd f{open_retrying(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
  if (f.fd < 0) return dorv::os_error(errno);
  auto fail = [&](dorv::Error e) -> dorv::Result<void> {
    ::unlink(tmp.c_str());
    return e;
  };
  if (::fchmod(f.fd, 0600) != 0) return fail(dorv::os_error(errno));
  if (auto w = write_all(f.fd, bytes); !w) return fail(std::move(w).error());
  // Synced before the rename, or a crash could leave the target's name on content that never
  // reached the disk.
  if (::fsync(f.fd) != 0) return fail(dorv::os_error(errno));
  if (auto c = close_written(f); !c) return fail(std::move(c).error());
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(dorv::os_error(errno));
  return dorv::Ok{};
}

dorv::Result<void> create_private_file(const std::filesystem::path& path, std::string_view bytes) {
  const std::string shown = path.string();
  // O_EXCL refuses a path that already exists, and returning before give_up leaves that file
  // untouched.
  Fd f{open_retrying(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
  if (f.fd < 0) return dorv::os_error(errno).context("creating private file " + shown);
  const auto give_up = [&](dorv::Error e) -> dorv::Result<void> {
    if (f.fd >= 0) ::close(f.fd);
    f.fd = -1;
    ::unlink(path.c_str());
    return e;
  };
  // The mode given to open() is narrowed by the umask, never widened; set it exactly.
  if (::fchmod(f.fd, 0600) != 0) return give_up(dorv::os_error(errno).context("restricting access to " + shown));
  if (auto written = write_all(f.fd, bytes); !written.ok())
    return give_up(std::move(written).error().context("writing " + shown));
  if (::fsync(f.fd) != 0) return give_up(dorv::os_error(errno).context("writing " + shown));
  if (auto closed = close_written(f); !closed.ok()) return give_up(std::move(closed).error().context("writing " + shown));
  return dorv::Ok{};
}

dorv::Result<void> create_new_file(const std::filesystem::path& path, std::string_view bytes, unsigned mode) {
  // The umask still narrows mode here, since no fchmod follows as in create_private_file.
  Fd f{open_retrying(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, static_cast<mode_t>(mode))};
  if (f.fd < 0) return dorv::os_error(errno);
  auto done = [&]() -> dorv::Result<void> {
    DORV_TRY(write_all(f.fd, bytes));
    if (::fsync(f.fd) != 0) return dorv::os_error(errno);
    return close_written(f);
  }();
  if (!done.ok()) {
    if (f.fd >= 0) ::close(f.fd);
    f.fd = -1;
    ::unlink(path.c_str());
  }
  return done;
}

namespace {

// The shared steps of the two `replace_file_with` forms; `fill` writes the content to the
// temporary file's descriptor.
template <class Fill>
dorv::Result<void> replace_through_tmp(const std::filesystem::path& to, unsigned mode, Fill&& fill) {
  // The name is fixed, so a leftover from an interrupted run has to go first, or O_EXCL would
  // fail.
  const std::string tmp = to.string() + ".tmp";
  ::unlink(tmp.c_str());
  Fd out{open_retrying(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
  if (out.fd < 0) return dorv::os_error(errno);
  auto done = [&]() -> dorv::Result<void> {
    DORV_TRY(fill(out.fd));
    // The final mode is set only after filling, so the content stays at 0600 or less while it is
    // incomplete.
    if (::fchmod(out.fd, static_cast<mode_t>(mode)) != 0 || ::fsync(out.fd) != 0) return dorv::os_error(errno);
    DORV_TRY(close_written(out));
    if (::rename(tmp.c_str(), to.c_str()) != 0) return dorv::os_error(errno);
    return dorv::Ok{};
  }();
  if (!done.ok()) {
    if (out.fd >= 0) ::close(out.fd);
    out.fd = -1;
    ::unlink(tmp.c_str());
  }
  return done;
}

}  // namespace

dorv::Result<void> replace_file_with(const std::filesystem::path& to, std::string_view bytes, unsigned mode) {
  return replace_through_tmp(to, mode, [&](int fd) { return write_all(fd, bytes); });
}

dorv::Result<void> replace_file_with_copy(const std::filesystem::path& to, const std::filesystem::path& from,
                                          unsigned mode) {
  Fd in{open_retrying(from, O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) return dorv::os_error(errno).context("reading " + from.string());
  return replace_through_tmp(to, mode, [&](int fd) -> dorv::Result<void> {
    char buf[1 << 16];
    for (;;) {
      const ssize_t n = ::read(in.fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return dorv::os_error(errno);
      if (n == 0) return dorv::Ok{};
      DORV_TRY(write_all(fd, std::string_view(buf, static_cast<size_t>(n))));
    }
  });
}

dorv::Result<void> sync_folder(const std::filesystem::path& folder) {
  Fd f{open_retrying(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (f.fd < 0) return dorv::os_error(errno);
  // Some file systems cannot sync a folder and answer EINVAL or ENOTSUP, which is accepted as
  // done.
  if (::fsync(f.fd) != 0 && errno != EINVAL && errno != ENOTSUP) return dorv::os_error(errno);
  return dorv::Ok{};
}

std::string writer_tag() {
  static std::atomic<unsigned> counter{0};
  unsigned char rnd[6] = {};
  if (::getrandom(rnd, sizeof rnd, 0) != static_cast<ssize_t>(sizeof rnd)) {
    const unsigned c = ++counter;
    // Without random bytes a per-process counter, spread low byte first, keeps tags apart: c = 258
    // gives 02 01 00 00 02 01, so process 1234 gets "1234-020100000201".
    for (size_t i = 0; i < sizeof rnd; ++i) rnd[i] = static_cast<unsigned char>(c >> (8 * (i % 4)));
  }
  char tag[64];
  std::snprintf(tag, sizeof tag, "%ld-%02x%02x%02x%02x%02x%02x", static_cast<long>(::getpid()), rnd[0], rnd[1],
                rnd[2], rnd[3], rnd[4], rnd[5]);
  return tag;
}

}  // namespace dorv::platform
