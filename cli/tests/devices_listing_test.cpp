// `devices` against the lab relay: the line format, hidden and revoked devices, the empty org, the
// notes on standard error, escape sequences from the relay, and the device-id cache it fills.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "devices_fixture.hpp"

using devices_test::device;
using devices_test::Env;
using devices_test::seed;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Each record stands for one way to derive a line. dev_a has a live entry, which wins over its own
// lastSeenAt of 1. dev_b and dev_d have none, so their connection times decide: disconnected at
// 2000 after connecting at 1000 is offline, connected at 5 with no disconnect is online. dev_c
// carries control characters in its name, status, tag and version.
std::string fleet() {
  // 150'000 ms is two and a half minutes. Counted in whole minutes that reads as 2 until the age
  // reaches 180 s, so a slow run has 30 seconds to spare.
  const std::string seen = std::to_string(now_ms() - 150'000);  // "2m" for the next minute
  return seed(
      {device("dev_a", "alpha", "enrolled",
              R"("tags":["lab","x"],"agentVersion":"0.2.56","lastSeenAt":1,)"
              R"("services":[{"name":"ssh","type":"ssh","port":22,"enabled":true},)"
              R"({"name":"web","type":"http","port":8080,"enabled":false}])"),
       device("dev_b", "beta", "enrolled", R"("connectedAt":1000,"disconnectedAt":2000)"),
       device("dev_c", R"(\u001b[31mevil\u0007)", "pending\\u001b]0;x", R"("tags":["t\u009b1"],"agentVersion":"0.2.1\u0007x")"),
       device("dev_d", "delta", "enrolled", R"("agentVersion":"0.1.0","connectedAt":5)"),
       device("dev_r", "gone", "revoked", R"("agentVersion":"0.0.1")")},
      R"({"dev_a":{"status":"online","lastSeenAt":)" + seen + "}}");
}

TEST(DevicesListing, PrintsOneLinePerActiveDeviceAndTheNotes) {
  Env env(fleet());
  auto r = env.dorv({"devices"});
  ASSERT_EQ(r.status, 0) << r.err;
  // In dev_c the control characters vanish from the name, tag and status, leaving harmless text
  // such as "[31mevil", while the one in the version becomes "?". Its status is longer than the
  // column, so the rest of that line shifts right instead of being cut. dev_b reports no version
  // and shows "v?".
  EXPECT_EQ(r.out,
            "dev_a  alpha  [lab,x]  online   v0.2.56   seen 2m ago\n"
            "dev_b  beta  []  offline  v?        never seen\n"
            "dev_c  [31mevil  [t1]  pending]0;x v0.2.1?x  never seen\n"
            "dev_d  delta  []  online   v0.1.0    never seen\n");
  EXPECT_THAT(r.err, HasSubstr("(1 revoked hidden — use --all to show)\n"));
  // dev_d is enrolled and older; dev_c is older too but not enrolled, the revoked one is hidden.
  EXPECT_THAT(r.err, HasSubstr("(1 device(s) older than this CLI — `dorv upgrade --all` checks the signed manifest)\n"));
  // The note stream gets the same check as the listing, since a raw escape byte in either would
  // reach the terminal.
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
  EXPECT_EQ(r.err.find('\x1b'), std::string::npos);
}

TEST(DevicesListing, AllAndServicesShowEverything) {
  Env env(fleet());
  // `ls` runs the same listing as `devices`.
  auto r = env.dorv({"ls", "--all", "--services"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("dev_a  alpha  [lab,x]  online   v0.2.56   seen 2m ago\n"
                               "    - ssh        ssh :22\n"
                               "    - web        http :8080 (disabled)\n"
                               "dev_b  beta  []  offline  v?        never seen\n"
                               "    services: (none reported)\n"));
  EXPECT_THAT(r.out, HasSubstr("dev_r  gone  []  revoked  v0.0.1    never seen\n    services: (none reported)\n"));
  // With --all the revoked device has its own line, so the note about hidden ones must go.
  EXPECT_THAT(r.err, Not(HasSubstr("revoked hidden")));
}

TEST(DevicesListing, EmptyAndAllRevokedOrgs) {
  {
    Env env(seed({}));
    auto r = env.dorv({"devices"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "(no devices)\n");
    // The link is built from the configured relay's URL, which differs from run to run, so the
    // expected text takes it from the environment.
    EXPECT_THAT(r.err, HasSubstr("enroll one: create a token at " + env.url() +
                                 "/app/tokens (Add device), or run `dorv enroll-token`\n"));
  }
  {
    Env env(seed({device("dev_x", "x", "revoked"), device("dev_y", "y", "revoked")}));
    auto r = env.dorv({"devices"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Here the revoked count is the whole answer and goes to standard output; beside a non-empty
    // list it is a note on standard error.
    EXPECT_EQ(r.out, "(no active devices; 2 revoked — use --all to show)\n");
    auto all = env.dorv({"devices", "--all"});
    ASSERT_EQ(all.status, 0) << all.err;
    EXPECT_THAT(all.out, HasSubstr("dev_x  x  []  revoked"));
    EXPECT_THAT(all.out, HasSubstr("dev_y  y  []  revoked"));
  }
}

TEST(DevicesListing, FillsTheCacheWithUniqueActiveNamesOnly) {
  // "pi" and "PI" fold to one key, so neither is cached. The revoked "Gamma" does not compete with
  // the active "gamma". "bad/id" is left out because it does not have the shape of a device id.
  Env env(seed({device("dev_pi1", "pi"), device("dev_pi2", "PI"), device("dev_old", "Gamma", "revoked"),
                device("dev_new", "gamma"), device("dev_solo", "Solo"), device("bad/id", "weird")}));
  // Another relay's map in the same file stays as it was.
  dorv_cli::device_cache::CacheFile other;
  other.relays["https://other.example"]["pi"] = {"dev_elsewhere", 7};
  // This entry has to be gone afterwards: a fetched list replaces this relay's map and is not
  // merged into it.
  other.relays[env.url()]["stale"] = {"dev_stale", 7};
  ASSERT_TRUE(dorv_cli::device_cache::save(env.cache_path(), other).ok());

  // --all also prints the revoked device, yet what is printed must not change what is cached.
  auto r = env.dorv({"devices", "--all"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto map = env.cached();
  std::map<std::string, std::string> ids;
  // Only the ids are compared, because each entry also holds the time it was fetched.
  for (const auto& [name, entry] : map) ids[name] = entry.id;
  EXPECT_EQ(ids, (std::map<std::string, std::string>{{"gamma", "dev_new"}, {"solo", "dev_solo"}}));
  auto file = dorv_cli::device_cache::load(env.cache_path());
  // The comparison covers the time 7 as well as the id, so even a refreshed timestamp on the other
  // relay's entry would fail.
  EXPECT_EQ(file.relays["https://other.example"], other.relays["https://other.example"]);
}


// The lab relay prepares the list's body once; a change made in between must show in the next list.
TEST(DevicesListing, ListAfterARevokeShowsIt) {
  Env env(seed({device("dev_a", "a"), device("dev_b", "b")}));
  // This first list makes the relay prepare its body. Without it the list after the revoke would
  // be the first one built and could not show a stale copy.
  auto before = env.dorv({"devices"});
  ASSERT_EQ(before.status, 0) << before.err;
  EXPECT_THAT(before.out, HasSubstr("dev_b  b"));
  auto revoke = env.dorv({"revoke", "b"});
  ASSERT_EQ(revoke.status, 0) << revoke.err;
  auto after = env.dorv({"devices"});
  ASSERT_EQ(after.status, 0) << after.err;
  EXPECT_THAT(after.out, Not(HasSubstr("dev_b")));
  EXPECT_THAT(after.err, HasSubstr("(1 revoked hidden"));
}
TEST(DevicesListing, RelayErrorEndsTheCommand) {
  // The scripted route answers in place of the seeded list, so the device in the seed is never
  // shown.
  Env env(seed({device("dev_a", "a")}), R"({"routes":[{"method":"GET","path":"/api/devices","status":500}]})");
  auto r = env.dorv({"devices"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr("list devices"));
  // A failed fetch must not leave a cache file behind, not even an empty one.
  EXPECT_FALSE(std::filesystem::exists(env.cache_path()));
}

}  // namespace
