/*
 * Checks filter parsing and level lookup on Filter objects alone, without installing a global one.
 * The strict parser must refuse the whole text for one bad entry; the lenient one must report that
 * entry on stderr and keep the rest.
 */
#include "dorv/common/log.hpp"

#include <gtest/gtest.h>

using dorv::log::Filter;
using dorv::log::Level;

TEST(LogFilter, DefaultsAndMostSpecificEntry) {
  struct Case {
    const char* filter;
    const char* target;
    Level want;
  } cases[] = {
      {"warn,turn=error", "dorv_cli::main", Level::warn},
      {"warn,turn=error", "turn::client", Level::error},
      {"warn,turn=error", "turnstile", Level::error},  // a plain prefix of the target text
      {"info", "anything", Level::info},
      {"dorv_turn=debug,dorv_turn::natprobe=trace,error", "dorv_turn::natprobe", Level::trace},
      {"dorv_turn::natprobe=trace,dorv_turn=debug", "dorv_turn::alloc", Level::debug},
      {"dorv_turn=debug", "dorv_net", Level::off},  // no level-only entry: unnamed targets are off
      {"DORV_X=Warn, Info ", "DORV_X::y", Level::warn},
      {"dorv_net", "dorv_net::tun", Level::trace},  // a bare target enables everything for it
      {"3,a=0", "a::b", Level::off},
      {"", "x", Level::off},
      {",,", "x", Level::off},
  };
  for (const auto& c : cases) {
    auto f = Filter::parse(c.filter);
    // ASSERT ends the test here on failure, since f is dereferenced on the next line.
    ASSERT_TRUE(f.ok()) << c.filter;
    EXPECT_EQ(f->level_for(c.target), c.want) << c.filter << " / " << c.target;
  }
  auto f = Filter::parse("warn,turn=error");
  EXPECT_TRUE(f->allows(Level::error, "turn::x"));
  EXPECT_FALSE(f->allows(Level::warn, "turn::x"));
  EXPECT_TRUE(f->allows(Level::warn, "dorv"));
  EXPECT_FALSE(f->allows(Level::info, "dorv"));
  // The highest level among the entries counts, so this is warn although turn is held to error.
  EXPECT_EQ(f->max_level(), Level::warn);
}

TEST(LogFilter, OneBadEntryFailsTheWholeText) {
  // `a=b=c` splits at the first `=`, leaving `b=c` as the level; `x[span]` and `é` hold characters
  // that valid_target refuses.
  for (const char* bad : {"info,dorv=loud", "=info", "a b=info", "info,x[span]=debug", "a=b=c", "dorv=", "é"}) {
    EXPECT_FALSE(Filter::parse(bad).ok()) << bad;
  }
}

TEST(LogFilter, LenientParseSkipsBadEntries) {
  // Capture has to start before the parse, which writes its report straight to stderr.
  testing::internal::CaptureStderr();
  auto f = Filter::parse_lenient("info,dorv=loud,turn=error");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "ignoring `dorv=loud`: invalid level: `loud`\n");
  EXPECT_EQ(f.level_for("turn::x"), Level::error);
  EXPECT_EQ(f.level_for("dorv"), Level::info);
}
