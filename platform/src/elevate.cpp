/*
 * Runs a program through an elevation tool picked from the terminal and display variables, and
 * passes back the exit code.
 */
#include "dorv/platform/elevate.hpp"

#include <unistd.h>

#include <cstdlib>

#include "dorv/platform/test_seams.hpp"
#include "dorv/platform/spawn.hpp"

namespace dorv::platform {

namespace {
bool set(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}
}  // namespace

std::string elevation_program() {
  if (auto chosen = test_seam("DORV_ELEVATOR")) return *chosen;
  // pkexec is reached only when standard input is no terminal and a display variable is non-empty;
  // with neither a terminal nor a display, sudo is still the answer.
  if (::isatty(0) || !(set("DISPLAY") || set("WAYLAND_DISPLAY"))) return "sudo";
  return "pkexec";
}

dorv::Result<int> run_elevated(const std::filesystem::path& program, const std::vector<std::string>& args) {
  const std::string elevator = elevation_program();
  std::vector<std::string> argv{elevator};
  if (elevator == "sudo") argv.push_back("--");  // nothing after it is read as sudo's own option
  argv.push_back(program.string());
  argv.insert(argv.end(), args.begin(), args.end());
  return run_inherited(argv);
}

}  // namespace dorv::platform
