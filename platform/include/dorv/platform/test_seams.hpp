// Switches only the test suite uses: a program to start in place of a system one, a log file or a
// program folder of the test's own. A released program must not let its environment choose what
// it runs or where root writes, so they are read only in builds made with DORV_TEST_SEAMS.
#pragma once

#include <optional>
#include <string>

namespace dorv::platform {

// Whether this build honours the switches at all.
bool test_seams_built();

// The value of the environment variable `name` when the switches are built and it is set and not
// empty; nothing otherwise.
std::optional<std::string> test_seam(const char* name);

}  // namespace dorv::platform
