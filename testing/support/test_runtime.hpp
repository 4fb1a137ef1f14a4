// The one runtime of a test program that runs coroutines of its own: two worker threads, built on
// first use and kept to the program's end.
#pragma once

#include "dorv/runtime/runtime.hpp"

namespace dorv_test {

dorv::rt::Runtime& test_runtime();

// The same with one worker thread, for a test whose tasks must all share one thread.
dorv::rt::Runtime& one_worker_test_runtime();

// Instead of test_runtime(), for a test program whose tasks run on the test thread alone: a timer
// test starts its tasks, advances a ManualClock and calls run_until_idle() before it checks.
dorv::rt::Runtime& driven_test_runtime();

}  // namespace dorv_test
