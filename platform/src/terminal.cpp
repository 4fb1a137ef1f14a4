/*
 * Reads one line with the terminal's echo switched off, and puts the saved settings back before
 * the outcome of the reading is returned. Input that is not a terminal is read the same way, with
 * no settings touched.
 */
#include "dorv/platform/terminal.hpp"

#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace dorv::platform {

bool is_terminal(std::FILE* f) { return f && ::isatty(::fileno(f)) == 1; }

dorv::Result<std::optional<std::string>> read_line_without_echo(std::FILE* in, std::size_t max) {
  const int fd = ::fileno(in);
  termios saved{};
  const bool have_tty = ::tcgetattr(fd, &saved) == 0;
  if (have_tty) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    if (::tcsetattr(fd, TCSAFLUSH, &quiet) != 0) return dorv::os_error(errno).context("switching the echo off");
  }
  std::string line;
  errno = 0;
  int c = EOF;
  bool ended = false;
  while ((c = std::fgetc(in)) != EOF) {
    if (c == '\n') {
      ended = true;
      break;
    }
    // Past max the characters are read but dropped: with max 4, "abcdef" gives "abcd".
    if (line.size() < max) line.push_back(static_cast<char>(c));
  }
  // Taken before tcsetattr, which may overwrite errno.
  const int read_errno = errno;
  const bool failed = std::ferror(in) != 0;
  if (have_tty) (void)::tcsetattr(fd, TCSAFLUSH, &saved);
  if (failed) return dorv::os_error(read_errno ? read_errno : EIO).context("reading the terminal");
  if (!ended && line.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(line));
}

}  // namespace dorv::platform
