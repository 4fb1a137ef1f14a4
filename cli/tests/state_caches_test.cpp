/*
 * Exercises two small on-disk caches: device ids kept per relay, and the last verdict on whether
 * UDP is blocked. The tests put text or values in a file, then check what the loaders and the
 * calls built on them return. Every test has its own temporary folder, so the file at the path
 * passed in is the state that links one call to the next. Damaged input is expected to read as no
 * data, not as an error. Where a window's edge matters the current time is passed in as seconds,
 * so the edge can be hit exactly.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "device_cache/device_cache.hpp"
#include "dorv/session/udp_state.hpp"
#include "dorv/session/clock.hpp"

namespace fs = std::filesystem;
namespace dc = dorv_cli::device_cache;
namespace us = dorv_session::udp_state;

namespace {

// Binary mode keeps the bytes exact for text comparison. A file that cannot be opened gives an
// empty string, not a failure.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The stream is a temporary, so the file is flushed and closed when the statement ends and a load
// right after sees all of it. Opening truncates, so nothing of a previous case is left behind.
void write_all(const fs::path& p, std::string_view bytes) { std::ofstream(p, std::ios::binary) << bytes; }

class StateDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/dorv-state-XXXXXX";
    // mkdtemp fills in the X's in place, so the template must be a writable array, and dir_ can
    // only be taken from it after the call.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// ---- device-id cache

using DeviceCache = StateDir;

TEST_F(DeviceCache, DamagedFilesLoadAsEmpty) {
  const fs::path p = dir_ / "device-cache.json";
  EXPECT_EQ(dc::load(p), dc::CacheFile{});  // missing
  // A valid entry placed next to one that lacks checked_at: the expected empty result shows that
  // one bad entry costs the whole file and is not just skipped.
  const std::string good_entry = R"("other":{"db":{"id":"d2","checked_at":5}})";
  const std::string cases[] = {
      "",
      "\xef\xbb\xbf{\"relays\":{}}",
      "[]",
      "{}",
      "{\"relays\":{\"https://r\":{\"web\":{\"id\":\"d1\"}}," + good_entry + "}}",
      R"({"relays":{"https://r":{"web":{"id":"d1","checked_at":-1}}}})",
      R"({"relays":{"https://r":{"web":{"id":"d1","checked_at":1.5}}}})",
      R"({"relays":{"https://r":{"web":{"id":"d1","id":"d2","checked_at":1}}}})",
      R"({"relays":{"https://r":{"web":{"id":7,"checked_at":1}}}})",
      R"({"relays":{"https://r":[]}})",
      R"({"relays":{}} trailing)",
      "{\"relays\":{\"https://r\":{\"w\xff\":{\"id\":\"d1\",\"checked_at\":1}}}}",
  };
  for (const auto& text : cases) {
    write_all(p, text);
    EXPECT_EQ(dc::load(p), dc::CacheFile{}) << text;
  }
}

TEST_F(DeviceCache, ReadsLenientlyWhereTheFormatAllows) {
  const fs::path p = dir_ / "device-cache.json";
  // Unlike a field repeated inside one entry, a device name repeated in a relay's map is accepted
  // and the later one wins, here "new" at 2. Fields may come in either order, unknown ones are
  // ignored, an entry may be an array of id and time, and "DB" is loaded as "db".
  write_all(p, R"( {"v":1,"relays":{"https://r":{"web":{"id":"old","checked_at":1},)"
               R"("web":{"checked_at":2,"id":"new","note":"x"},"DB":["d9",3]}}} )");
  dc::CacheFile want;
  want.relays["https://r"] = {{"web", {"new", 2}}, {"db", {"d9", 3}}};
  EXPECT_EQ(dc::load(p), want);
}

TEST_F(DeviceCache, SaveWritesCompactJsonAndCreatesFolders) {
  const fs::path p = dir_ / "sub" / "device-cache.json";
  dc::CacheFile cache;
  cache.relays["https://r"] = {{"web", {"d1", 100}}};
  // A relay with no devices must survive the round trip as an empty object, not be dropped.
  cache.relays["https://s"] = {};
  ASSERT_TRUE(dc::save(p, cache).ok());
  EXPECT_EQ(read_all(p),
            R"({"relays":{"https://r":{"web":{"id":"d1","checked_at":100}},"https://s":{}}})");
  EXPECT_EQ(dc::load(p), cache);
  // It names this user's devices: private, also when an older file was readable by others.
  fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  // The content is the same as before; this second save is here to show that the mode goes back to
  // owner read and write on a file that already exists.
  ASSERT_TRUE(dc::save(p, cache).ok());
  EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(DeviceCache, RefreshReplacesOnlyThatRelaysMap) {
  const fs::path p = dir_ / "device-cache.json";
  dc::CacheFile start;
  start.relays["https://r"] = {{"gone", {"d0", 1}}};
  start.relays["https://other"] = {{"db", {"d5", 2}}};
  ASSERT_TRUE(dc::save(p, start).ok());

  dc::refresh(p, "https://r", {{"Web", "d1"}, {"API", "d2"}, {"web", "d3"}}, 1000);
  dc::CacheFile want = start;
  want.relays["https://r"] = {{"web", {"d3", 1000}}, {"api", {"d2", 1000}}};
  EXPECT_EQ(dc::load(p), want);

  // A damaged file loses everything; the next refresh writes only its own relay.
  write_all(p, R"({"relays":{"https://other":{"db":{"id":"d5"}}}})");
  dc::refresh(p, "https://r", {{"web", "d1"}}, 1000);
  dc::CacheFile only;
  only.relays["https://r"] = {{"web", {"d1", 1000}}};
  EXPECT_EQ(dc::load(p), only);
}

TEST_F(DeviceCache, LookupUsesOnlyFreshEntriesOfTheExactRelayKey) {
  const fs::path p = dir_ / "device-cache.json";
  const uint64_t at = 1'000'000;
  dc::refresh(p, "https://relay.example", {{"Web-1", "d1"}}, at);
  // An entry is fresh while its age is below 600 seconds: at + 599 still hits, at + 600 misses.
  // The device name is matched without regard to case, but the relay is compared as written, so a
  // capital letter or a trailing slash makes it another key.
  struct Case {
    std::string relay;
    std::string name;
    uint64_t now;
    std::optional<std::string> want;
  } cases[] = {
      {"https://relay.example", "web-1", at, "d1"},
      {"https://relay.example", "WEB-1", at + 599, "d1"},
      {"https://relay.example", "web-1", at + 600, std::nullopt},
      {"https://relay.example", "web-1", at - 3600, "d1"},  // written in the future: age 0
      {"https://Relay.example", "web-1", at, std::nullopt},
      {"https://relay.example/", "web-1", at, std::nullopt},
      {"https://relay.example", "web-2", at, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(dc::lookup(p, c.relay, c.name, c.now), c.want) << c.relay << " " << c.name << " " << c.now;
}

TEST_F(DeviceCache, ForgetDropsTheNameAndKeepsTheRest) {
  const fs::path p = dir_ / "device-cache.json";
  dc::refresh(p, "https://r", {{"web", "d1"}, {"db", "d2"}}, 10);
  // "WEB" finds the entry stored as "web". The one for "db" must keep its time of 10, so
  // forgetting a name does not renew the others.
  dc::forget(p, "https://r", "WEB");
  dc::CacheFile want;
  want.relays["https://r"] = {{"db", {"d2", 10}}};
  EXPECT_EQ(dc::load(p), want);
  // A relay without a map is left alone, and nothing is created for it.
  dc::forget(p, "https://unknown", "db");
  EXPECT_EQ(dc::load(p), want);
}

// ---- UDP reachability verdict

using UdpState = StateDir;

// Two windows apply to a blocked verdict: it counts as blocked below 600 seconds and as just
// checked below 120, so at age 120 only the first still holds. A verdict of not blocked answers
// false to both, even at age 0.
TEST_F(UdpState, FreshnessWindows) {
  const fs::path p = dir_ / "udp-state.json";
  const uint64_t now = 2'000'000;
  struct Case {
    bool blocked;
    int64_t age;  // now minus checked_at; negative: from the future
    bool blocked_recently;
    bool checked_recently;
  } cases[] = {
      {true, 0, true, true},     {true, 119, true, true},   {true, 120, true, false},
      {true, 599, true, false},  {true, 600, false, false}, {true, -3600, true, true},
      {false, 0, false, false},  {false, 10, false, false},
  };
  for (const auto& c : cases) {
    // The subtraction is done in signed numbers because the age may be negative: 2000000 - (-3600)
    // gives 2003600, a time in the future. The text is written directly since save_udp_state
    // stamps the current time.
    write_all(p, us::to_text({c.blocked, static_cast<uint64_t>(static_cast<int64_t>(now) - c.age)}));
    EXPECT_EQ(us::blocked_recently(p, now), c.blocked_recently) << c.blocked << " " << c.age;
    EXPECT_EQ(us::checked_recently(p, now), c.checked_recently) << c.blocked << " " << c.age;
  }
}

TEST_F(UdpState, ReadingRules) {
  const fs::path p = dir_ / "udp-state.json";
  // The time must be written as a plain non-negative integer, so 5.0 and 5e2 are refused although
  // both are whole numbers. The flag must be true or false, not 1 or null, and a repeated key is
  // refused even when both values agree. The array form takes the flag first, then the time.
  struct Case {
    std::string text;
    std::optional<us::UdpState> want;
  } cases[] = {
      {R"({"blocked":true,"checked_at":5})", us::UdpState{true, 5}},
      {R"( {"checked_at":5,"x":[null],"blocked":false} )", us::UdpState{false, 5}},
      {R"([true,7])", us::UdpState{true, 7}},
      {R"({"blocked":true})", std::nullopt},
      {R"({"blocked":true,"checked_at":"5"})", std::nullopt},
      {R"({"blocked":true,"checked_at":-5})", std::nullopt},
      {R"({"blocked":true,"checked_at":5.0})", std::nullopt},
      {R"({"blocked":true,"checked_at":5e2})", std::nullopt},
      {R"({"blocked":null,"checked_at":5})", std::nullopt},
      {R"({"blocked":1,"checked_at":5})", std::nullopt},
      {R"({"blocked":true,"blocked":true,"checked_at":5})", std::nullopt},
      {R"({"blocked":true,"checked_at":5}x)", std::nullopt},
      {"\xef\xbb\xbf{\"blocked\":true,\"checked_at\":5}", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    write_all(p, c.text);
    EXPECT_EQ(us::load(p), c.want) << c.text;
  }
  EXPECT_EQ(us::load(dir_ / "missing.json"), std::nullopt);
  // A verdict that cannot be read never counts as blocked.
  write_all(p, R"({"blocked":true,"checked_at":"5"})");
  EXPECT_FALSE(us::blocked_recently(p));
  EXPECT_FALSE(us::checked_recently(p));
}

TEST_F(UdpState, SaveRecordsTheVerdictNowAndCreatesTheFolder) {
  const fs::path p = us::path(dir_ / "new" / "config.json");
  for (const bool udp_ok : {true, false}) {
    // Reading the clock on both sides of the save gives a range for the stamp, so the test holds
    // even when the second changes in between.
    const uint64_t before = dorv_session::util::unix_now_secs();
    us::save_udp_state(p, udp_ok);
    const uint64_t after = dorv_session::util::unix_now_secs();
    const std::string text = read_all(p);
    // The stored flag is the inverse of the argument: udp_ok true is written as blocked false.
    const std::string prefix = udp_ok ? R"({"blocked":false,"checked_at":)" : R"({"blocked":true,"checked_at":)";
    ASSERT_EQ(text.substr(0, prefix.size()), prefix) << text;
    ASSERT_EQ(text.back(), '}');
    // Takes the digits between the prefix and the closing brace. With blocked true the prefix has
    // 29 characters, so a text of 40 leaves 40 - 29 - 1 = 10 digits.
    const uint64_t at = std::stoull(text.substr(prefix.size(), text.size() - prefix.size() - 1));
    EXPECT_GE(at, before);
    EXPECT_LE(at, after);
  }
  // A file that cannot be written is given up on without a word.
  fs::create_directories(dir_ / "taken" / "udp-state.json" / "x");
  // A folder that is not empty stands where the file should go, so it can be neither opened for
  // writing nor replaced. The call returns nothing, so the check is that the folder's content is
  // still there.
  us::save_udp_state(dir_ / "taken" / "udp-state.json", false);
  EXPECT_TRUE(fs::is_directory(dir_ / "taken" / "udp-state.json" / "x"));
}

}  // namespace
