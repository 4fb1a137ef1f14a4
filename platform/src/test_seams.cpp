/*
 * Reads settings for tests from the environment, and only in builds with DORV_TEST_SEAMS; an empty
 * variable counts as unset.
 */
#include "dorv/platform/test_seams.hpp"

#include <cstdlib>

namespace dorv::platform {

bool test_seams_built() {
#if defined(DORV_TEST_SEAMS)
  return true;
#else
  return false;
#endif
}

std::optional<std::string> test_seam(const char* name) {
  if (!test_seams_built()) return std::nullopt;
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

}  // namespace dorv::platform
