// Device arguments: the lookup rule over a fetched list, the device id check, and the cached
// resolver as `services` uses it against the lab relay (fresh and stale hits, the background
// refresh and its note, damaged cache files).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "devices_fixture.hpp"
#include "main/resolve_device.hpp"
#include "dorv/session/clock.hpp"

namespace api = dorv_cli::api;
namespace cache = dorv_cli::device_cache;
using devices_test::device;
using devices_test::Env;
using devices_test::seed;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Sets just the three fields the lookup cases vary; the rest of the record keeps its defaults.
api::DeviceSummary summary(std::string id, std::string name, std::string status = "enrolled") {
  api::DeviceSummary d;
  d.id = std::move(id);
  d.name = std::move(name);
  d.status = std::move(status);
  return d;
}

TEST(DeviceLookup, MatchesNamesIgnoringCaseAndIdsExactly) {
  // The clashes are built in: "pi" and "PI" differ only in case, "box" exists once revoked and
  // once enrolled, and dev_y is named "dev_x", which is also another device's id. The last record
  // has a name that can be matched but an id that would alter a request path.
  const std::vector<api::DeviceSummary> list = {
      summary("dev_r5", "raspi5"),      summary("dev_pi1", "pi"),         summary("dev_pi2", "PI"),
      summary("dev_old", "box", "revoked"), summary("dev_box", "box"),    summary("dev_x", "a"),
      summary("dev_y", "dev_x"),        summary("dev_gone", "ghost", "revoked"),
      summary("dev_a/../b", "odd"),
  };
  struct Case {
    const char* arg;
    const char* id;     // expected id, or null for an error
    const char* error;  // part of the expected error
  };
  // An id does not win over an equal name: "dev_x" hits one device by id and another by name, so
  // it is ambiguous. Revoked devices are skipped both ways, which lets "box" resolve to the
  // enrolled one and makes "dev_gone" unknown even by its exact id. The argument is not trimmed,
  // so "raspi5 " with its space finds nothing.
  const Case cases[] = {
      {"Raspi5", "dev_r5", nullptr},
      {"raspi5", "dev_r5", nullptr},
      {"dev_r5", "dev_r5", nullptr},
      {"raspi5 ", nullptr, "no device named 'raspi5 ' (see `dorv devices`)"},
      {"pi", nullptr, "'pi' matches multiple devices (names are case-insensitive); use the id"},
      {"box", "dev_box", nullptr},
      {"dev_x", nullptr, "'dev_x' matches multiple devices"},
      {"dev_gone", nullptr, "no device named 'dev_gone'"},
      {"ghost", nullptr, "no device named 'ghost'"},
      {"odd", nullptr, "not a valid device id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    auto r = dorv::main::lookup_device_id(list, c.arg);
    // Each case sets exactly one of `id` and `error`, and the null one picks the branch.
    if (c.id) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(*r, c.id);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_THAT(r.error().message(), HasSubstr(c.error));
    }
  }
}

TEST(DeviceLookup, DeviceIdShape) {
  // The rule these lists pin down is a lower-case "dev_" followed by at least one ASCII letter,
  // digit, "-" or "_". Dots, slashes, percent signs and spaces fail, so an accepted id stays a
  // single segment when it is put into a request path.
  for (const char* good : {"dev_abc", "dev_A-b_9", "dev__"}) EXPECT_TRUE(dorv::main::is_valid_device_id(good)) << good;
  for (const char* bad : {"dev_", "DEV_abc", "dev_a/b", "dev_..", "dev_a%2f", "dev_a b", "dev_a\x1b", "dev_é", "abc"})
    EXPECT_FALSE(dorv::main::is_valid_device_id(bad)) << bad;
}

// `services ARG` on a device without services: the resolution is all that differs.
const std::string kNoServices = R"({"services":[],"policy":[]})";

// Writes a file with this single entry, dropping whatever was cached before. `age` is in seconds
// and is taken off the current time. A failed ASSERT here returns from the helper only, and the
// calling test goes on.
void write_cache(const Env& env, const std::string& name, const std::string& id, std::uint64_t age) {
  cache::CacheFile file;
  file.relays[env.url()][name] = {id, dorv_session::util::unix_now_secs() - age};
  ASSERT_TRUE(cache::save(env.cache_path(), file).ok());
}

TEST(DeviceResolve, AnIdArgumentIsUsedWithoutAnyLookup) {
  // Another device is named "dev_abc", so a lookup by name would end at dev_other. The scripted
  // route knows only the path with the id itself, and dev_abc is not in the seed.
  Env env(seed({device("dev_other", "dev_abc")}),
          R"({"routes":[{"method":"GET","path":"/api/devices/dev_abc/services","json":)" + kNoServices + "}]}");
  auto r = env.dorv({"services", "dev_abc"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "(no services declared — `dorv ssh dev_abc` works either way)\n");
  EXPECT_EQ(env.list_requests(), 0u);
  EXPECT_FALSE(std::filesystem::exists(env.cache_path()));
}

TEST(DeviceResolve, AMalformedIdIsRefusedBeforeAnyRequest) {
  Env env(seed({device("dev_a", "a")}));
  // All three start with "dev_", which makes them ids and not names; they are refused for their
  // shape and never looked up in the list.
  for (const char* arg : {"dev_../../x", "dev_a/services/ssh", "dev_"}) {
    auto r = env.dorv({"services", arg});
    EXPECT_EQ(r.status, 1) << arg;
    EXPECT_THAT(r.err, HasSubstr("is not a valid device id")) << arg;
  }
  // Not even the device list was asked for.
  EXPECT_TRUE(env.relay().requests().empty());
}

TEST(DeviceResolve, AMissFetchesAndCachesThenAFreshHitAsksNothing) {
  Env env(seed({device("dev_r5", "raspi5", "enrolled", R"("services":[{"name":"ssh","type":"ssh","port":22,"enabled":true}])")}));
  auto first = env.dorv({"services", "Raspi5"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(env.list_requests(), 1u);
  ASSERT_EQ(env.cached().count("raspi5"), 1u);
  EXPECT_EQ(env.cached().at("raspi5").id, "dev_r5");

  auto second = env.dorv({"services", "RASPI5"});
  ASSERT_EQ(second.status, 0) << second.err;
  // The count is still the one from the first run: the second took the id from the cache, although
  // the name was typed in another case.
  EXPECT_EQ(env.list_requests(), 1u);
  EXPECT_EQ(env.requests("GET", "/api/devices/dev_r5/services").size(), 2u);
}

TEST(DeviceResolve, AnEntryJustUnder600SecondsIsUsedWithoutARefresh) {
  // The relay maps "pi" to dev_new while the cache says dev_old, so a refresh would print the
  // note. The one-second delay keeps the command running long enough for a wrongly started refresh
  // to show up.
  Env env(seed({device("dev_new", "pi")}),
          R"({"routes":[{"method":"GET","path":"/api/devices/dev_old/services","delay":1.0,"json":)" + kNoServices +
              "}]}");
  // Together with the 600 used in the next test this brackets the limit: 595 leaves the command
  // under five seconds to start before the entry turns stale.
  write_cache(env, "pi", "dev_old", 595);  // a few seconds of margin for a slow start on a busy machine
  auto r = env.dorv({"services", "Pi"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(env.list_requests(), 0u);
  EXPECT_THAT(r.err, Not(HasSubstr("changed on the relay")));
}

TEST(DeviceResolve, AStaleEntryAnswersAtOnceAndRefreshesInTheBackground) {
  struct Case {
    const char* relay_devices;
    bool note;
    const char* cached_after;  // the cache's id for "pi" afterwards, or "" for none
  };
  // Only a change of id counts as a change. A name that differs in case keeps its mapping without
  // a note, a new id replaces the entry, and a revoked device removes it; the last two print the
  // note.
  const Case cases[] = {
      {R"({"id":"dev_old","name":"PI","status":"enrolled"})", false, "dev_old"},
      {R"({"id":"dev_new","name":"pi","status":"enrolled"})", true, "dev_new"},
      {R"({"id":"dev_old","name":"pi","status":"revoked"})", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relay_devices);
    // The cached id's reply is held back so the refresh finishes while the command still runs.
    Env env(seed({c.relay_devices}),
            R"({"routes":[{"method":"GET","path":"/api/devices/dev_old/services","delay":1.5,"json":)" + kNoServices +
                "}]}");
    // An age of exactly 600 seconds is already stale, and time passing before the command reads
    // the file can only make it older.
    write_cache(env, "pi", "dev_old", 600);
    auto r = env.dorv({"services", "Pi"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The command in progress keeps the cached id in all three cases, even where the refresh finds
    // that the mapping has changed.
    EXPECT_EQ(env.requests("GET", "/api/devices/dev_old/services").size(), 1u);
    EXPECT_EQ(env.list_requests(), 1u);
    // The note repeats the argument as typed, "Pi", and not the lower-case key of the cache.
    const std::string note = "note: device 'Pi' changed on the relay; future commands use the new mapping\n";
    if (c.note)
      EXPECT_THAT(r.err, HasSubstr(note));
    else
      EXPECT_THAT(r.err, Not(HasSubstr("changed on the relay")));
    auto map = env.cached();
    if (*c.cached_after) {
      ASSERT_EQ(map.count("pi"), 1u);
      EXPECT_EQ(map.at("pi").id, c.cached_after);
    } else {
      EXPECT_EQ(map.count("pi"), 0u);
    }
  }
}

TEST(DeviceResolve, TheCommandDoesNotWaitForARefreshStillRunning) {
  // The relay holds the refresh's list back; the command ends first and the process goes cleanly.
  Env env(seed({device("dev_new", "pi")}),
          R"({"routes":[{"method":"GET","path":"/api/devices","delay":3.0,"json":{"devices":[]}},)"
          R"({"method":"GET","path":"/api/devices/dev_old/services","json":)" + kNoServices + "}]}");
  // The entry is an hour old, so a refresh is due. The delayed list is empty: had the command
  // waited for it, the note would appear and "pi" would be gone from the cache.
  write_cache(env, "pi", "dev_old", 3600);
  auto r = env.dorv({"services", "pi"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("changed on the relay"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("panicked"), std::string::npos) << r.err;
  EXPECT_EQ(env.cached().at("pi").id, "dev_old");
}

TEST(DeviceResolve, ADamagedCacheCountsAsEmptyAndIsReplaced) {
  Env env(seed({device("dev_pi", "pi"), device("dev_a", "twin"), device("dev_b", "TWIN")}));
  dorv_test::write_file(env.cache_path().string(), "{\"relays\": nonsense");
  auto r = env.dorv({"services", "pi"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(env.list_requests(), 1u);
  // Parsed straight from the text to show that the broken file was really rewritten with valid
  // content.
  ASSERT_TRUE(cache::from_text(dorv_test::read_file(env.cache_path().string())).has_value());
  EXPECT_EQ(env.cached().at("pi").id, "dev_pi");

  // An ambiguous name fails, yet the list it fetched still refreshed the cache.
  std::filesystem::remove(env.cache_path());
  auto twin = env.dorv({"services", "twin"});
  EXPECT_EQ(twin.status, 1);
  EXPECT_THAT(twin.err, HasSubstr("'twin' matches multiple devices (names are case-insensitive); use the id"));
  // The cache file was removed just before, so this entry can only come from the list fetched for
  // the failed lookup. The two twins share a key and are not cached.
  EXPECT_EQ(env.cached().count("pi"), 1u);
  EXPECT_EQ(env.cached().count("twin"), 0u);
}

}  // namespace
