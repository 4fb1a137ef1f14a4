/*
 * Runs resolvectl with the given arguments and returns its standard output. A failed start or a
 * non-zero exit becomes an error, the latter with the program's trimmed error text.
 */
#include "dorv/platform/resolved.hpp"

#include <cstdlib>

#include "dorv/platform/spawn.hpp"

namespace dorv::platform {
namespace {
std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n");
  // Both ends are kept, hence the + 1: " ok\n" has b = 1 and e = 2 and gives "ok".
  return s.substr(b, e - b + 1);
}
}  // namespace

std::string resolvectl_program() {
  const char* v = std::getenv("DORV_RESOLVECTL");
  return (v && *v) ? v : "resolvectl";
}

dorv::Result<std::string> run_resolvectl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{resolvectl_program()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto run = run_captured(argv);
  if (!run.ok()) return std::move(run).error().context("running resolvectl");
  if (run->status != 0) return dorv::Error("resolvectl failed: " + trim(run->err));
  return std::move(run->out);
}

}  // namespace dorv::platform
