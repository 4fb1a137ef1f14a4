/*
 * Checks how a chain of errors is printed, joined and searched by kind.
 */
#include "dorv/common/error.hpp"

#include <gtest/gtest.h>

using dorv::Error;

// A single cause is printed without a number, two are numbered from 0, and continuation lines are
// indented to line up with the text of their cause.
TEST(ErrorReport, Forms) {
  struct Case {
    Error err;
    std::string want;
  };
  Case cases[] = {
      {Error("boom"), "Error: boom\n"},
      {Error("inner").context("outer"), "Error: outer\n\nCaused by:\n    inner\n"},
      {Error("c1").context("c0").context("top"),
       "Error: top\n\nCaused by:\n    0: c0\n    1: c1\n"},
      {Error("line1\nline2").context("top"), "Error: top\n\nCaused by:\n    line1\n    line2\n"},
      {Error("b\nb2").context("a").context("top"),
       "Error: top\n\nCaused by:\n    0: a\n    1: b\n       b2\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.report(), c.want);
}

// The kind is set on the innermost error and still found through two added contexts.
TEST(ErrorKinds, FoundAnywhereInChain) {
  Error e = Error("bad signature", "Refused").context("verifying manifest").context("upgrade");
  EXPECT_TRUE(e.has_kind("Refused"));
  EXPECT_FALSE(e.has_kind("NotApplicable"));
  EXPECT_EQ(e.joined(), "upgrade: verifying manifest: bad signature");
}
