/*
 * Derives the helper's socket and program locations from environment variables, with fixed
 * directories as fallbacks. The socket path builds on the socket directory, so one override moves
 * both.
 */
#include "dorv/platform/helper_paths.hpp"

#include <cstdlib>

namespace dorv::platform {

namespace {
std::filesystem::path env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  // A variable set to nothing counts as unset.
  return std::filesystem::path(v && *v ? v : fallback);
}
}  // namespace

std::filesystem::path helper_socket_dir() { return env_or("DORV_HELPER_SOCKET_DIR", "/run/dorv"); }

std::filesystem::path helper_socket_path() { return helper_socket_dir() / "dorv-net-helper.sock"; }

std::filesystem::path helper_program_dir() { return env_or("DORV_HELPER_PROGRAM_DIR", "/usr/local/lib/dorv"); }

}  // namespace dorv::platform
