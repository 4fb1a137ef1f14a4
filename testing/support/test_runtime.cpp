#include "test_runtime.hpp"

#include <gtest/gtest.h>

namespace dorv_test {

dorv::rt::Runtime& test_runtime() {
  static auto r = [] {
    auto built = dorv::rt::Runtime::build({.worker_threads = 2});
    EXPECT_TRUE(built.ok());
    return std::move(built).value();
  }();
  return *r;
}

dorv::rt::Runtime& driven_test_runtime() {
  static auto r = [] {
    auto built = dorv::rt::Runtime::build({.caller_driven = true});
    EXPECT_TRUE(built.ok());
    return std::move(built).value();
  }();
  return *r;
}

}  // namespace dorv_test
