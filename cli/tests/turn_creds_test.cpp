// TURN credentials: the relay request and its reply rules, `turn-creds.json` with its freshness
// rule, and the background task of a session, against the lab relay as a separate process.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "dorv/runtime/runtime.hpp"
#include "main/turn_creds_task.hpp"
#include "support/lab_relay.hpp"
#include "turn_creds/turn_creds.hpp"
#include "dorv/session/clock.hpp"

namespace fs = std::filesystem;
namespace api = dorv_cli::api;
namespace tc = dorv_cli::turn_creds;
using dorv_test::LabRelay;
using dorv_test::LabRelayOptions;
using dorv_test::read_file;
using dorv_test::write_file;
using dorv_turn::TurnSettings;

namespace {

// One runtime for the whole program: pooled connections of the shared client belong to it.
dorv::rt::Runtime& runtime() {
  // The static is built on the first call and then shared. If the build fails, the throw leaves it
  // uninitialised, so the next call tries again instead of handing out a null pointer.
  static std::unique_ptr<dorv::rt::Runtime> rt = [] {
    auto r = dorv::rt::Runtime::build({2, 8});
    if (!r) throw std::runtime_error(r.error().joined());
    return std::move(r).value();
  }();
  return *rt;
}

// The `urls` list mixes four forms on purpose. Only the lower-case `turn:` and `turns:` entries
// come back in kLabSettings; the `stun:` entry and the upper-case `TURN:` one are dropped. The
// separate `stunUrls` do not show up there either.
constexpr const char* kSeed = R"({
  "tokens": [{"token": "lab-token", "role": "admin"}],
  "turn": {"stunUrls": ["stun:127.0.0.1:3478"],
           "urls": ["stun:127.0.0.1:3478", "turn:127.0.0.1:3478?transport=udp",
                    "turns:127.0.0.1:5349?transport=tcp", "TURN:127.0.0.1:3479?transport=udp"],
           "username": "lab-user", "credential": "lab-pass"}
})";

LabRelayOptions seeded(std::string script = {}) {
  LabRelayOptions o;
  o.seed_json = kSeed;
  o.script_json = std::move(script);
  return o;
}

const TurnSettings kLabSettings{"127.0.0.1:3478",
                                {"turn:127.0.0.1:3478?transport=udp", "turns:127.0.0.1:5349?transport=tcp"},
                                "lab-user",
                                "lab-pass"};

// The TURN requests in the relay's log as path plus raw query members.
std::vector<std::string> turn_requests(const LabRelay& relay) {
  std::vector<std::string> out;
  for (const std::string& line : relay.log_lines()) {
    auto doc = dorv::json::parse(line);
    if (!doc) continue;
    const auto* path = doc->root.find("path");
    if (!path || path->str != "/api/turn-credentials") continue;
    out.push_back(path->str + " " + dorv::json::to_string(*doc->root.find("query")));
  }
  return out;
}
// The log holds each query parameter as a list of strings, hence the brackets. 172800 seconds is
// 48 hours, the same span that `store` adds to the clock for `expires_at`.
const std::string kExpectedRequest = R"(/api/turn-credentials {"ttl":["172800"]})";

// Each test gets its own temporary folder. The `cfg` folder inside it is not created here: tests
// that write the cache file by hand must create it first, while `store` is expected to make it
// itself.
class TurnCreds : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime();  // tasks are spawned onto it
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/dorv-turn-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  // No config file has to exist; its path only decides the folder in which `turn-creds.json` is
  // placed. The relay string is the key of the entry, used exactly as given.
  tc::TurnCredsCache cache(const std::string& relay = "https://relay.test") const {
    return tc::for_relay(dir_ / "cfg" / "config.json", relay);
  }
  fs::path dir_;
};

// The host goes into both the `host` member and the single turn url. It is pasted in without
// escaping, so pass only text that is valid inside a JSON string. `expires_at` is in Unix seconds.
std::string entry_json(const std::string& host, std::uint64_t expires_at) {
  return R"({"host":")" + host + R"(","urls":["turn:)" + host + R"(?transport=udp"],"username":"u",)" +
         R"("credential":"c","expires_at":)" + std::to_string(expires_at) + "}";
}

}  // namespace

TEST(TurnCredsRequest, TargetAndTheFirstEntryWithCredentials) {
  LabRelay relay(seeded());
  // Slashes at the end of the base url must not reach the request path: with and without `//` the
  // relay has to log the same kExpectedRequest.
  for (const char* suffix : {"", "//"}) {
    auto r = runtime().block_on(api::turn_credentials(relay.url() + suffix, "lab-token"));
    ASSERT_TRUE(r.ok()) << r.error().joined();
    EXPECT_EQ(*r, kLabSettings);
  }
  // Both log checks come before the call with the wrong token, so that request can neither add to
  // the list nor spoil the `ok` check.
  EXPECT_EQ(turn_requests(relay), (std::vector<std::string>{kExpectedRequest, kExpectedRequest}));
  for (const auto& rq : relay.requests()) EXPECT_EQ(rq.auth, "ok");

  auto denied = runtime().block_on(api::turn_credentials(relay.url(), "nobody"));
  ASSERT_FALSE(denied.ok());
  // rfind with position 0 can only match at the start, so this is a prefix test and any detail
  // after the status stays free.
  EXPECT_EQ(denied.error().message().rfind("turn credentials: unauthorized (401)", 0), 0u);
}

// The first entry with both a username and a credential wins. Null counts as missing, but an empty
// string counts as present, so the second case skips `a:1` and takes `b:2`. The two halves are not
// joined across entries. If the chosen entry has no turn url, its login is kept and the host falls
// back to the default with port 3478. A `urls` given as plain text, or an `iceServers` that is
// null or absent, fails the decoding, whereas an empty list is only a reply without credentials.
TEST(TurnCredsRequest, ReplyRules) {
  struct Case {
    const char* body;
    const char* error;  // nullptr: reads
    TurnSettings want;
  } cases[] = {
      {R"({"iceServers":[{"urls":["stun:a:1"]},{"urls":["turn:b:2?transport=udp"],"username":"u","credential":"c"}]})",
       nullptr, {"b:2", {"turn:b:2?transport=udp"}, "u", "c"}},
      {R"({"iceServers":[{"urls":["turn:a:1?transport=udp"],"username":"u","credential":null},)"
       R"({"urls":["turn:b:2?transport=udp"],"username":"","credential":""}]})",
       nullptr, {"b:2", {"turn:b:2?transport=udp"}, "", ""}},
      {R"({"iceServers":[{"urls":["stun:a:1"],"username":"u","credential":"c"}]})", nullptr,
       {std::string(dorv_turn::default_turn_host) + ":3478", {}, "u", "c"}},
      {R"({"iceServers":[{"username":"u","credential":"c"}]})", nullptr,
       {std::string(dorv_turn::default_turn_host) + ":3478", {}, "u", "c"}},
      {R"({"iceServers":[{"urls":["turn:a:1"],"username":"u"},{"credential":"c"}]})",
       "no TURN credentials in response", {}},
      {R"({"iceServers":[]})", "no TURN credentials in response", {}},
      {R"({"iceServers":[{"urls":"turn:a:1?transport=udp","username":"u","credential":"c"}]})",
       "error decoding response body", {}},
      {R"({"iceServers":null})", "error decoding response body", {}},
      {R"({})", "error decoding response body", {}},
  };
  for (const auto& c : cases) {
    auto r = api::turn_settings_from_reply(c.body);
    if (c.error) {
      ASSERT_FALSE(r.ok()) << c.body;
      EXPECT_EQ(r.error().message(), c.error) << c.body;
    } else {
      ASSERT_TRUE(r.ok()) << c.body << ": " << r.error().joined();
      EXPECT_EQ(*r, c.want) << c.body;
    }
  }
}

TEST_F(TurnCreds, StoreWritesTheCompactRecordPrivately) {
  tc::TurnCredsCache c = cache();
  EXPECT_EQ(c.path, dir_ / "cfg" / "turn-creds.json");
  // A bare file name has an empty parent path; the folder then becomes `.` rather than an empty
  // prefix.
  EXPECT_EQ(tc::for_relay("config.json", "r").path, fs::path(".") / "turn-creds.json");

  // `store` reads the clock itself, so its expiry is not known exactly. The readings before and
  // after the call bracket it: the value must lie from before + 172800 to after + 172800.
  std::uint64_t before = dorv_session::util::unix_now_secs();
  tc::store(c, kLabSettings);  // the folder does not exist yet
  std::uint64_t after = dorv_session::util::unix_now_secs();
  std::string text = read_file(c.path.string());
  std::string head =
      R"({"relays":{"https://relay.test":{"host":"127.0.0.1:3478","urls":["turn:127.0.0.1:3478?transport=udp",)"
      R"("turns:127.0.0.1:5349?transport=tcp"],"username":"lab-user","credential":"lab-pass","expires_at":)";
  ASSERT_EQ(text.rfind(head, 0), 0u) << text;
  ASSERT_EQ(text.back(), '}');
  // What follows `head` is the number and then three closing braces, for the entry, for `relays`
  // and for the root. Taking off those three characters leaves just the digits.
  std::uint64_t expires = std::stoull(text.substr(head.size(), text.size() - head.size() - 3));
  EXPECT_EQ(text.substr(text.size() - 3), "}}}");
  EXPECT_GE(expires, before + 172800);
  EXPECT_LE(expires, after + 172800);
  struct stat st{};
  ASSERT_EQ(::stat(c.path.c_str(), &st), 0);
  // The mask removes the file type bits. 0600 lets only the owner read the stored credential.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_EQ(tc::cached_for(c), kLabSettings);
  // The same relay written with a trailing slash is another entry.
  EXPECT_FALSE(tc::cached_for(cache("https://relay.test/")));
  // Storing under a second key must keep the first entry, which gives two relays in one file.
  tc::store(cache("https://relay.test/"), kLabSettings);
  EXPECT_EQ(tc::load_cache(c.path).relays.size(), 2u);
}

// The limit is twelve hours and inclusive: 43200 seconds left is still used, 43199 is not. There
// is no upper limit, so an entry with ten times the requested lifetime is used too.
TEST_F(TurnCreds, FreshnessBoundary) {
  tc::TurnCredsCache c = cache();
  fs::create_directories(c.path.parent_path());
  struct Case {
    std::int64_t remaining;
    bool used;
  } cases[] = {{43200, true}, {43199, false}, {0, false}, {-5, false}, {172800, true}, {10 * 172800, true}};
  for (const auto& k : cases) {
    std::optional<TurnSettings> got;
    for (int attempt = 0; attempt < 5; ++attempt) {  // repeat if the second turned over mid-way
      std::uint64_t now = dorv_session::util::unix_now_secs();
      // A negative `remaining` wraps when it is added to the unsigned clock value, and the sum
      // wraps back: -5 gives now - 5.
      write_file(c.path.string(), R"({"relays":{"https://relay.test":)" +
                                      entry_json("h:1", static_cast<std::uint64_t>(now + k.remaining)) + "}}");
      got = tc::cached_for(c);
      // An entry written with 43200 seconds left has 43199 once the clock moves on, which would
      // turn the expected hit into a miss. Only a round that starts and ends in the same second is
      // conclusive.
      if (dorv_session::util::unix_now_secs() == now) break;
    }
    EXPECT_EQ(got.has_value(), k.used) << k.remaining;
    if (got) {
      EXPECT_EQ(*got, (TurnSettings{"h:1", {"turn:h:1?transport=udp"}, "u", "c"}));
    }
  }
  // An expired entry stays in the file.
  EXPECT_EQ(tc::load_cache(c.path).relays.count("https://relay.test"), 1u);
}

TEST_F(TurnCreds, FileReadingRules) {
  tc::TurnCredsCache c = cache();
  fs::create_directories(c.path.parent_path());
  // 100000 seconds is well above the 43200 limit, so lookups further down cannot miss because of
  // age.
  std::uint64_t later = dorv_session::util::unix_now_secs() + 100000;
  // `load_cache` counts entries without regard to age, so `expires_at` 1 still counts. Unknown
  // members are ignored and `urls` may be absent, but not null. An entry may also be an array of
  // all five values in field order; the one with three values is refused. Text after the closing
  // brace costs the whole file, even with a valid entry in it.
  struct Case {
    std::string text;
    std::size_t entries;
  } cases[] = {
      {"not json", 0},
      {"", 0},
      {"{}", 0},
      {R"({"relays":{"a":)" + entry_json("h:1", later) + "}} x", 0},
      {R"({"relays":{"a":{"urls":[],"username":"u","credential":"c","expires_at":1}}})", 0},
      {R"({"relays":{"a":{"host":"h","urls":null,"username":"u","credential":"c","expires_at":1}}})", 0},
      {R"({"relays":{"a":{"host":"h","username":"u","credential":"c","expires_at":-1}}})", 0},
      {R"({"relays":{"a":{"host":"h","username":"u","credential":"c","expires_at":1,"x":{}}}})", 1},
      {R"({"relays":{"a":)" + entry_json("h:1", later) + R"(,"b":)" + entry_json("h:2", later) + "}}", 2},
      {R"({"relays":{"a":["h","u","c"]}})", 0},
      {R"({"relays":{"a":["h",[],"u","c",1]}})", 1},
      {"\xff\xfe", 0},
  };
  for (const auto& k : cases) {
    write_file(c.path.string(), k.text);
    EXPECT_EQ(tc::load_cache(c.path).relays.size(), k.entries) << k.text;
  }
  // A relay key given twice: the later entry wins.
  write_file(c.path.string(), R"({"relays":{"https://relay.test":)" + entry_json("h:1", later) +
                                  R"(,"https://relay.test":)" + entry_json("h:2", later) + "}}");
  ASSERT_TRUE(tc::cached_for(c));
  EXPECT_EQ(tc::cached_for(c)->host, "h:2");
  // An entry without urls reads as an empty list.
  write_file(c.path.string(),
             R"({"relays":{"https://relay.test":{"host":"h:3","username":"u","credential":"c","expires_at":)" +
                 std::to_string(later) + "}}}");
  EXPECT_EQ(tc::cached_for(c), (TurnSettings{"h:3", {}, "u", "c"}));

  // A damaged file is replaced by one holding only the stored relay.
  write_file(c.path.string(), "{broken");
  tc::store(c, kLabSettings);
  auto file = tc::load_cache(c.path);
  ASSERT_EQ(file.relays.size(), 1u);
  EXPECT_EQ(file.relays.begin()->first, "https://relay.test");
}

TEST_F(TurnCreds, ForgetRemovesOnlyItsRelayAndLeavesAFileWithoutItUntouched) {
  tc::TurnCredsCache c = cache();
  fs::create_directories(c.path.parent_path());
  std::uint64_t later = dorv_session::util::unix_now_secs() + 100000;
  // The odd spacing and line breaks differ from the compact form that `store` writes, so a rewrite
  // would show up even if the content stayed equal. The 0644 mode serves the same end, as `store`
  // leaves 0600.
  const std::string original = "{ \"relays\" : {\n  \"https://other.test\": " + entry_json("h:9", later) + " } }\n";
  write_file(c.path.string(), original);
  ::chmod(c.path.c_str(), 0644);
  tc::forget(c);
  EXPECT_EQ(read_file(c.path.string()), original);
  struct stat st{};
  ASSERT_EQ(::stat(c.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);  // not rewritten

  tc::forget(c);  // no file at all for a missing folder either
  tc::forget(tc::for_relay(dir_ / "nowhere" / "config.json", "r"));
  EXPECT_FALSE(fs::exists(dir_ / "nowhere"));

  // Now the file holds both relays, so `forget` really has to rewrite it and must carry the other
  // entry over.
  tc::store(c, kLabSettings);
  tc::forget(c);
  auto file = tc::load_cache(c.path);
  ASSERT_EQ(file.relays.size(), 1u);
  EXPECT_EQ(file.relays.begin()->first, "https://other.test");
}

TEST_F(TurnCreds, TaskReusesFreshCredentialsAndFetchesNearExpiry) {
  LabRelay relay(seeded());
  tc::TurnCredsCache c = cache(relay.url());
  // There are two layers of result: the join tells whether the task itself ran to its end, and the
  // optional inside tells whether it has credentials. A failed fetch is therefore an ok join
  // holding none.
  auto run_task = [&](const std::string& token) {
    auto t = dorv::main::fetch_turn_creds_task(c, relay.url(), token);
    auto r = runtime().block_on(t.join());
    EXPECT_TRUE(r.ok()) << r.error().joined();
    return r.ok() ? *r : std::nullopt;
  };

  EXPECT_EQ(run_task("lab-token"), kLabSettings);
  EXPECT_EQ(turn_requests(relay).size(), 1u);
  EXPECT_EQ(tc::cached_for(c), kLabSettings);

  EXPECT_EQ(run_task("lab-token"), kLabSettings);  // fresh: no request
  EXPECT_EQ(turn_requests(relay).size(), 1u);

  // Less than twelve hours left: fetched again and stored anew.
  write_file(c.path.string(), "{\"relays\":{" + dorv::json::to_string(dorv::json::Value::string(relay.url())) +
                                  ":" + entry_json("old:1", dorv_session::util::unix_now_secs() + 43199) + "}}");
  // With 43199 seconds left the entry is one second below the limit. Its host `old:1` differs from
  // the lab's, so kLabSettings can only come from a new request.
  EXPECT_EQ(run_task("lab-token"), kLabSettings);
  EXPECT_EQ(turn_requests(relay), (std::vector<std::string>{kExpectedRequest, kExpectedRequest}));
  EXPECT_EQ(tc::cached_for(c), kLabSettings);

  // A failed fetch ends with none and stores nothing.
  tc::forget(c);
  // The entry had to be forgotten first: a fresh one would be returned without a request, and the
  // wrong token would never be tried.
  EXPECT_EQ(run_task("nobody"), std::nullopt);
  EXPECT_FALSE(tc::cached_for(c));
}

TEST_F(TurnCreds, TaskEndsWithNoneOnABadReply) {
  // The scripted reply has status 200 but gives `urls` as a string, so the fetch fails in decoding
  // and not on the status.
  LabRelay relay(seeded(R"({"routes":[{"method":"GET","path":"/api/turn-credentials","status":200,)"
                        R"("body":"{\"iceServers\":[{\"urls\":\"turn:a:1\",\"username\":\"u\",\"credential\":\"c\"}]}"}]})"));
  tc::TurnCredsCache c = cache(relay.url());
  auto t = dorv::main::fetch_turn_creds_task(c, relay.url(), "lab-token");
  auto r = runtime().block_on(t.join());
  ASSERT_TRUE(r.ok()) << r.error().joined();
  EXPECT_FALSE(*r);
  // The temporary folder started empty, so a missing file shows that nothing was stored at any
  // point.
  EXPECT_FALSE(fs::exists(c.path));
}
