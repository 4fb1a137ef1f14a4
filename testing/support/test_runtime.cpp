/*
 * Builds each shared runtime on the first call of its accessor and returns a reference to that
 * same one afterwards; the accessors differ only in the options they pass.
 */
#include "test_runtime.hpp"

#include <gtest/gtest.h>

namespace dorv_test {

namespace {
std::unique_ptr<dorv::rt::Runtime> built_runtime(dorv::rt::RuntimeOptions options) {
  auto built = dorv::rt::Runtime::build(options);
  EXPECT_TRUE(built.ok());
  return std::move(built).value();
}
}  // namespace

dorv::rt::Runtime& test_runtime() {
  static auto r = built_runtime({.worker_threads = 2});
  return *r;
}

dorv::rt::Runtime& one_worker_test_runtime() {
  static auto r = built_runtime({.worker_threads = 1});
  return *r;
}

dorv::rt::Runtime& driven_test_runtime() {
  static auto r = built_runtime({.caller_driven = true});
  return *r;
}

}  // namespace dorv_test
