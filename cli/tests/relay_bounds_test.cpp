// The test-only override of the relay bounds: what it changes, and that a malformed item changes
// nothing (it must never make a bound zero or unbounded).
#include <gtest/gtest.h>

#include "dorv/session/bounds.hpp"

namespace {

namespace op = dorv_session;
using ms = std::chrono::milliseconds;

TEST(RelayBounds, DefaultsAndTheTestOverride) {
  const op::RelayBounds d;
  EXPECT_EQ(d.keepalive, ms(55000));
  EXPECT_GT(d.upgrade.count(), 0);
  EXPECT_GT(d.first_answer.count(), 0);
  EXPECT_LT(d.silence, d.keepalive);

  auto b = op::parse_test_bounds("upgrade=3000,answer=2500,keepalive=1000,silence=3000");
  EXPECT_EQ(b.upgrade, ms(3000));
  EXPECT_EQ(b.first_answer, ms(2500));
  EXPECT_EQ(b.keepalive, ms(1000));
  EXPECT_EQ(b.silence, ms(3000));

  for (const char* bad : {"silence=0", "silence=-1", "silence=3s", "silence=", "silence", "quiet=5", "silence=99999999"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(op::parse_test_bounds(bad).silence, d.silence);
  }
  EXPECT_EQ(op::parse_test_bounds("nonsense,keepalive=700").keepalive, ms(700));
}

}  // namespace
