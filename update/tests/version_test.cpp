/*
 * Runs version_newer over a table of version pairs, asking about each pair in both directions.
 */
#include "dorv/update/version.hpp"

#include <gtest/gtest.h>

#include <string>

using dorv_update::version_newer;

namespace {

struct Order {
  const char* a;
  const char* b;
  int expect;  // -1: a < b, 0: equal, 1: a > b
};

TEST(VersionOrder, ComparesDottedNumbersWithSuffixRules) {
  const Order cases[] = {
      {"1.2", "1.2.0", 0},
      {"1.2", "v1.2.0", 0},
      {"1.2", "  V1.2 ", 0},
      {"vV1.2", "1.2", 0},
      {"1.10", "1.9", 1},
      {"1.2.0-rc1", "1.2.0", -1},
      {"1.2.0-rc1", "1.2.0-rc2", 0},
      {"1.2.0+build5", "1.2.0", 0},
      {"1.x.3", "1.0.3", 0},
      {"abc", "0.0.1", -1},
      {"abc", "0", 0},
      {"", "0", 0},
      {"1.2+b-x", "1.2", -1},    // cut at "-" first: a pre-release of 1.2
      {"1.2+b-x", "1.2-rc", 0},
      {"0.2.57", "0.2.56", 1},
      {"0.2.56", "0.2.56", 0},
      {"1..2", "1.0.2", 0},
      {"18446744073709551616", "0", 0},  // overflow reads as 0
      {"18446744073709551615", "18446744073709551614", 1},
      {"2", "1.99.99", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    // The function only answers "newer or not", so one call cannot tell older from equal. Swapping
    // the arguments settles it: for 1.10 and 1.9 the answers are true then false, while 1.2 and
    // 1.2.0 give false twice.
    EXPECT_EQ(version_newer(c.a, c.b), c.expect > 0);
    EXPECT_EQ(version_newer(c.b, c.a), c.expect < 0);
  }
}

}  // namespace
