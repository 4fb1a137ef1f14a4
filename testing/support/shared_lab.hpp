// The fixture of a test program whose tests share one lab (processes started once, for every test
// of the suite): `lab` is made before the first test and dropped after the last; a lab that sets
// `skip_reason` skips each test with it.
#pragma once

#include <gtest/gtest.h>

namespace dorv_test {

template <class Lab>
class SharedLabTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!lab) lab = new Lab();
  }
  static void TearDownTestSuite() {
    delete lab;
    lab = nullptr;
  }
  void SetUp() override {
    if (!lab->skip_reason.empty()) GTEST_SKIP() << lab->skip_reason;
  }
  static inline Lab* lab = nullptr;
};

}  // namespace dorv_test
