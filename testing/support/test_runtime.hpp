// The one runtime of a test program that runs coroutines of its own: two worker threads, built on
// first use and kept to the program's end.
#pragma once

#include "dorv/runtime/runtime.hpp"

namespace dorv_test {

dorv::rt::Runtime& test_runtime();

}  // namespace dorv_test
