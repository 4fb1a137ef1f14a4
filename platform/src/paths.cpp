/*
 * Finds the log, home, runtime and configuration locations, mostly from environment variables, and
 * reports the user ids. The home directory falls back to the user database, and the configuration
 * directory falls back to the home directory; when these fail too, the result is empty.
 */
#include "dorv/platform/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "dorv/platform/test_seams.hpp"

namespace dorv::platform {

namespace {
std::optional<std::string> env_nonempty(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}
}  // namespace

std::string helper_log_path() {
  if (auto p = test_seam("DORV_HELPER_LOG_PATH")) return *p;
  return "/var/log/dorv/net-helper.log";
}

std::optional<std::string> home_dir() {
  if (auto h = env_nonempty("HOME")) return h;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system names no size, and the fixed size is used then.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  // A user without an entry still gives 0, with found left null.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir && *found->pw_dir)
    return std::string(found->pw_dir);
  return std::nullopt;
}

std::optional<std::string> runtime_dir() { return env_nonempty("XDG_RUNTIME_DIR"); }

unsigned current_uid() { return static_cast<unsigned>(getuid()); }
unsigned effective_uid() { return static_cast<unsigned>(geteuid()); }

std::optional<std::string> config_home() {
  // A relative value is ignored as if it were unset.
  if (auto x = env_nonempty("XDG_CONFIG_HOME"); x && x->front() == '/') return x;
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home + "/.config";
}

}  // namespace dorv::platform
