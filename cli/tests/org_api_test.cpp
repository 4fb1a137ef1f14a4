// The org requests against the lab relay: bodies, reply records and the status texts of the lock,
// unlock, lock query, custodian and operator-queue operations.
#include <gtest/gtest.h>

#include "api/org.hpp"
#include "support/lab_relay.hpp"

namespace api = dorv_cli::api;
namespace lq = dorv_cli::api::lock_query;
using dorv_test::LabRelay;
using dorv_test::LabRelayOptions;
using dorv_test::run_sync;

namespace {

// Only dev_alpha has a live entry, so it alone counts as connected. dev_beta is active but offline
// and has no public key. The counts and query states expected below depend on this difference.
constexpr const char* kSeed = R"({
  "tokens": [{"token": "owner-token", "role": "owner"}, {"token": "admin-token", "role": "admin"},
             {"token": "member-token", "role": "member"}],
  "devices": [{"id": "dev_alpha", "name": "alpha", "status": "active", "publicKey": "PKa"},
              {"id": "dev_beta", "name": "beta", "status": "active"}],
  "live": {"dev_alpha": {"status": "online", "connected": true}}
})";

const std::string kRotation =
    "this org is already locked to a different key. Replacing it is a rotation signed by the outgoing key, "
    "which isn't wired yet.";
// Appended to the name of the operation, as in "org unlock" + k401. org_lock does not use it for a
// 401; its text is the short "org lock failed: 401".
const std::string k401 =
    ": unauthorized (401) \u2014 your API token is missing, invalid, or expired. Re-run `dorv login` (it opens "
    "your browser to sign this machine in).";
// Serves the custodian and operator operations. Lock and unlock answer a 403 with texts of their
// own that ask for the owner's token.
const std::string k403 = ": forbidden (403) \u2014 your token lacks permission (check your role).";

LabRelayOptions seeded(std::string script = {}) {
  LabRelayOptions o;
  o.seed_json = kSeed;
  o.script_json = std::move(script);
  return o;
}

// A script that answers `path` with each (status, body) in turn.
std::string script_of(const std::string& method, const std::string& path,
                      const std::vector<std::pair<int, std::string>>& replies) {
  // Bodies are pasted in unquoted, so each must already be a JSON text. Two replies give two route
  // objects for the same path, joined by one comma.
  std::string out = R"({"routes":[)";
  for (size_t i = 0; i < replies.size(); ++i) {
    if (i) out += ",";
    // With "times" at 1 a route is used up by one request, so the n-th call to the path meets the
    // n-th reply. Tests must therefore make their calls in script order.
    out += R"({"method":")" + method + R"(","path":")" + path + R"(","times":1,"status":)" +
           std::to_string(replies[i].first) + R"(,"body":)" + replies[i].second + "}";
  }
  return out + "]}";
}

// Wraps a reply body as a JSON string, so even a broken body such as {"devices":3 without its
// closing brace fits in a valid script. The relay sends the string's content, not the quoted form.
std::string json_text(const std::string& s) { return dorv::json::to_string(dorv::json::Value::string(s)); }

// Gives "<ok>" for a success, so a call that should have failed shows up as a plain text mismatch
// and error() is not touched on a good result. Only the outermost message is compared; causes are
// left out.
template <class T>
std::string error_of(const dorv::Result<T>& r) {
  return r.ok() ? std::string("<ok>") : r.error().message();
}

// Reads the newest recorded request, so it has to come directly after the call being checked,
// before another request replaces it.
std::string last_body(const LabRelay& relay) {
  auto rq = relay.requests();
  return rq.empty() ? std::string() : rq.back().body;
}

}  // namespace

// The steps build on one relay: KEY1 is set first, accepted again with adoptions, and then has to
// survive the refused calls that follow.
TEST(OrgApi, LockOnlyForTheOwnerWithBodiesInNameOrderAndItsOwnTexts) {
  LabRelay relay(seeded());
  const std::string url = relay.url();

  auto r = run_sync(api::org_lock(url, "owner-token", {}, "KEY1"));
  ASSERT_TRUE(r.ok()) << r.error().joined();
  // Without adoptions both counts are zero, although dev_alpha is connected: the second number
  // covers devices named in the request, not the whole fleet.
  EXPECT_EQ(*r, (api::OrgLockResult{0, 0}));
  // The comparison is on the exact text, so the order of the members is part of the check:
  // "adoptions" comes before "orgKey".
  EXPECT_EQ(last_body(relay), R"({"adoptions":[],"orgKey":"KEY1"})");

  // Locking again with the key already in force is no rotation; it succeeds and brings in the
  // adoptions.
  r = run_sync(api::org_lock(url, "owner-token", {{"dev_alpha", "SIGa"}, {"dev_beta", "SIGb"}}, "KEY1"));
  ASSERT_TRUE(r.ok()) << r.error().joined();
  EXPECT_EQ(*r, (api::OrgLockResult{2, 1}));  // only alpha is connected
  EXPECT_EQ(last_body(relay),
            R"({"adoptions":[{"deviceId":"dev_alpha","sig":"SIGa"},{"deviceId":"dev_beta","sig":"SIGb"}],)"
            R"("orgKey":"KEY1"})");

  EXPECT_EQ(error_of(run_sync(api::org_lock(url, "owner-token", {}, "KEY2"))), kRotation);
  EXPECT_EQ(error_of(run_sync(api::org_lock(url, "admin-token", {}, "KEY1"))),
            "forbidden \u2014 turning the org lock on needs the OWNER's token");
  EXPECT_EQ(error_of(run_sync(api::org_lock(url, "nobody", {}, "KEY1"))), "org lock failed: 401");

  // A member may read the lock state. Finding KEY1 here also shows that the refused KEY2 request
  // changed nothing.
  auto state = run_sync(api::org_lock_state(url, "member-token"));
  ASSERT_TRUE(state.ok()) << state.error().joined();
  EXPECT_EQ(state->org_key, "KEY1");
  EXPECT_TRUE(state->retirements.empty());
  EXPECT_EQ(error_of(run_sync(api::org_lock_state(url, "nobody"))), "org lock state" + k401);
}

// The first unlock runs before any lock exists, to get the "no lock" text. The lock that follows
// is needed for the role checks and for the unlock that succeeds.
TEST(OrgApi, UnlockRetiresTheKeyAndHasItsOwnTexts) {
  LabRelay relay(seeded());
  const std::string url = relay.url();
  EXPECT_EQ(error_of(run_sync(api::org_unlock(url, "owner-token", "USIG"))), "this org has no lock to turn off");
  ASSERT_TRUE(run_sync(api::org_lock(url, "owner-token", {}, "KEY1")).ok());
  EXPECT_EQ(error_of(run_sync(api::org_unlock(url, "admin-token", "USIG"))),
            "forbidden \u2014 turning the org lock off needs the OWNER's token");
  EXPECT_EQ(error_of(run_sync(api::org_unlock(url, "nobody", "USIG"))), "org unlock" + k401);

  auto reached = run_sync(api::org_unlock(url, "owner-token", "USIG"));
  ASSERT_TRUE(reached.ok()) << reached.error().joined();
  // One device is reached because only dev_alpha is connected. Unlike the lock count, this needs
  // no adoption: the lock above was made with none.
  EXPECT_EQ(*reached, 1u);
  EXPECT_EQ(last_body(relay), R"({"sig":"USIG"})");

  auto state = run_sync(api::org_lock_state(url, "owner-token"));
  ASSERT_TRUE(state.ok()) << state.error().joined();
  // The key leaves the state but is not forgotten: it moves to the retirements together with the
  // signature that ended it.
  EXPECT_FALSE(state->org_key);
  ASSERT_EQ(state->retirements.size(), 1u);
  EXPECT_EQ(state->retirements[0].org_key, "KEY1");
  EXPECT_EQ(state->retirements[0].unlock_sig, "USIG");
}

// A body that parses as JSON but holds no usable count still means the unlock succeeded, with zero
// devices: -1, "3", 1.5 and a top-level array all give 0. Only a body that is not JSON is an
// error.
TEST(OrgApi, UnlockReplyIsACountOnlyWhenDevicesIsANonNegativeInteger) {
  struct Case {
    std::string body;  // as a JSON text of the reply body
    // Empty means the call must fail to decode; a zero means it must succeed with a count of 0.
    std::optional<std::uint64_t> devices;
  } cases[] = {
      {json_text(R"({"devices":3})"), 3},   {json_text(R"({"devices":-1})"), 0},
      {json_text(R"({"devices":"3"})"), 0}, {json_text(R"({"devices":1.5})"), 0},
      {json_text(R"({"other":7})"), 0},     {json_text(R"([{"devices":3}])"), 0},
      {json_text("null"), 0},               {json_text(""), std::nullopt},
      {json_text("{\"devices\":3"), std::nullopt},
  };
  std::vector<std::pair<int, std::string>> replies;
  // Replies are queued in the order of the cases, and the loop below walks the same array, so each
  // call meets the body of its own case.
  for (const auto& c : cases) replies.emplace_back(200, c.body);
  // The seeded org has no lock, so the relay's own answer would be a refusal. The scripted replies
  // take its place, which lets the test reach the reply reader.
  LabRelay relay(seeded(script_of("POST", "/api/org/lock/off", replies)));
  for (const auto& c : cases) {
    auto r = run_sync(api::org_unlock(relay.url(), "owner-token", "USIG"));
    if (c.devices) {
      ASSERT_TRUE(r.ok()) << c.body << ": " << r.error().joined();
      EXPECT_EQ(*r, *c.devices) << c.body;
    } else {
      EXPECT_EQ(error_of(r), "error decoding response body") << c.body;
    }
  }
}

// An absent count reads as zero, but a null one is a decoding error, so this reader is stricter
// than the unlock one, which turns a wrongly typed count into 0. The three calls follow the script
// order.
TEST(OrgApi, LockResultReplyRules) {
  LabRelay relay(seeded(script_of("POST", "/api/org/lock",
                                  {{200, json_text("{}")}, {200, json_text(R"({"devices":null})")},
                                   {500, json_text("")}})));
  auto r = run_sync(api::org_lock(relay.url(), "owner-token", {}, "K"));
  ASSERT_TRUE(r.ok()) << r.error().joined();
  EXPECT_EQ(*r, (api::OrgLockResult{0, 0}));
  EXPECT_EQ(error_of(run_sync(api::org_lock(relay.url(), "owner-token", {}, "K"))), "error decoding response body");
  EXPECT_EQ(error_of(run_sync(api::org_lock(relay.url(), "owner-token", {}, "K"))), "org lock failed: 500");
}

TEST(OrgApi, LockQueryAgainstTheRelay) {
  LabRelay relay(seeded());
  const std::string url = relay.url();
  // This adoption is what later gives dev_alpha its vouch; dev_beta is left out on purpose so that
  // its vouch stays empty.
  ASSERT_TRUE(run_sync(api::org_lock(url, "owner-token", {{"dev_alpha", "SIGa"}}, "KEY1")).ok());
  auto r = run_sync(api::org_lock_query(url, "admin-token", {{"dev_alpha", "n1"}, {"dev_beta", "n2"}, {"dev_x", "n3"}}));
  ASSERT_TRUE(r.ok()) << r.error().joined();
  EXPECT_EQ(last_body(relay),
            R"({"queries":[{"deviceId":"dev_alpha","nonce":"n1"},{"deviceId":"dev_beta","nonce":"n2"},)"
            R"({"deviceId":"dev_x","nonce":"n3"}]})");
  // Two layers are checked: the result says the request worked, the optional inside says the relay
  // knows the query route.
  ASSERT_TRUE(r->has_value());
  const auto& results = (*r)->results;
  ASSERT_EQ(results.size(), 3u);
  // Results keep the order of the queries. dev_alpha is connected but nothing answers for it,
  // dev_beta is not connected, and dev_x is not in the seed yet still gets an entry.
  EXPECT_EQ(results[0].state, "no_reply");
  EXPECT_EQ(results[0].device_key, "PKa");
  ASSERT_TRUE(results[0].vouch);
  // The expected value is built as the vouch's own variant type, so the comparison covers both
  // which alternative is held and the signature in it.
  EXPECT_EQ(results[0].vouch->value,
            (decltype(results[0].vouch->value){api::DeviceVouch::Adopted{"SIGa"}}));
  EXPECT_EQ(results[1].state, "offline");
  EXPECT_FALSE(results[1].vouch);
  EXPECT_EQ(results[2].state, "not_found");
}

TEST(OrgApi, LockQueryStatuses) {
  const std::string report =
      json_text(R"({"results":[{"deviceId":"d1","state":"report","deviceKey":"DK",)"
                R"("vouch":{"chain":{"enrollPub":"EP","enrollSig":"ES","bindSig":"BS"}},)"
                R"("report":{"orgKey":"OK","nonce":"n1","sig":"S"}}]})");
  LabRelay relay(seeded(script_of("POST", "/api/org/lock/query",
                                  {{404, json_text("")}, {429, json_text("")}, {500, json_text("")},
                                   {401, json_text("")}, {200, report}, {200, json_text("[]")}})));
  // Each call uses up one scripted reply, so the same query meets 404, 429, 500, 401, the full
  // report and the bare array in turn. Moving a call shifts all the later ones.
  auto query = [&] { return run_sync(api::org_lock_query(relay.url(), "admin-token", {{"d1", "n1"}})); };

  auto none = query();
  ASSERT_TRUE(none.ok()) << none.error().joined();
  // A 404 is not an error here: it comes back as a success with an empty optional, which callers
  // have to tell apart from an empty result list.
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(error_of(query()), "rate limited while sweeping the fleet \u2014 wait a minute and re-run");
  EXPECT_EQ(error_of(query()), "org lock query: request failed with status 500");
  EXPECT_EQ(error_of(query()), "org lock query" + k401);

  auto full = query();
  ASSERT_TRUE(full.ok()) << full.error().joined();
  ASSERT_TRUE(full->has_value());
  ASSERT_EQ((*full)->results.size(), 1u);
  const api::LockQueryResult& res = (*full)->results[0];
  EXPECT_EQ(res.device_key, "DK");
  ASSERT_TRUE(res.report);
  EXPECT_EQ(*res.report, (api::LockQueryReport{"OK", "n1", "S"}));
  ASSERT_TRUE(res.vouch);
  EXPECT_TRUE(std::holds_alternative<api::DeviceVouch::Chain>(res.vouch->value));

  auto bad = query();
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "error decoding response body");
  // The message is the general decoding text; the reader's detail is kept in the causes.
  EXPECT_FALSE(bad.error().causes().empty());
}

// Required members are results, deviceId, state and a report's nonce and sig. Null or absent
// optional members read as empty, unknown members are skipped, and a vouch must hold exactly one
// known variant: none or two is "invalid value".
TEST(OrgApi, LockQueryBodyReadingRules) {
  struct Case {
    const char* text;
    const char* error;  // prefix of the reader's message; nullptr: reads
  } cases[] = {
      {R"({})", "missing field `results`"},
      {R"({"results":[]})", nullptr},
      {R"({"results":null})", "invalid type: null"},
      {R"({"results":[{"deviceId":"d1","state":"offline"}]})", nullptr},
      {R"({"results":[{"deviceId":"d1","state":"offline","deviceKey":null,"vouch":null,"report":null}]})", nullptr},
      {R"({"results":[["d1","offline"]]})", nullptr},
      {R"({"results":[{"deviceId":"d1"}]})", "missing field `state`"},
      {R"({"results":[{"deviceId":"d1","deviceId":"d2","state":"offline"}]})", "duplicate field `deviceId`"},
      {R"({"results":[{"deviceId":"d1","state":"report","report":{"nonce":"n","sig":"s"}}]})", nullptr},
      {R"({"results":[{"deviceId":"d1","state":"report","report":{"orgKey":"k","nonce":"n"}}]})",
       "missing field `sig`"},
      {R"({"results":[{"deviceId":"d1","state":"x","vouch":{"adopted":{"sig":"s","note":1}}}]})", nullptr},
      {R"({"results":[{"deviceId":"d1","state":"x","vouch":{"adopted":{"sig":"s"},"chain":{}}}]})", "invalid value"},
      {R"({"results":[{"deviceId":"d1","state":"x","vouch":{}}]})", "invalid value"},
      {R"({"results":[{"deviceId":"d1","state":"x","vouch":{"other":{}}}]})", "unknown variant `other`"},
      {R"({"results":[{"deviceId":"d1","state":"x","vouch":"adopted"}]})", "invalid type"},
      {R"({"results":[]} x)", "trailing characters"},
  };
  // The reader is called without a relay, so its own messages are seen directly and not as causes
  // of a decoding error.
  for (const auto& c : cases) {
    auto r = lq::parse_body(c.text);
    if (!c.error) {
      EXPECT_TRUE(r.ok()) << c.text << ": " << r.error().joined();
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      // rfind from position 0 matches only at the start, so whatever follows the prefix in the
      // message is free to vary.
      EXPECT_EQ(r.error().message().rfind(c.error, 0), 0u) << c.text << ": " << r.error().message();
    }
  }
  auto offline = lq::parse_body(R"({"results":[["d1","offline"]]})");
  ASSERT_TRUE(offline.ok());
  // A result may also be an array of values in member order: "d1" becomes the device id, "offline"
  // the state, and the missing tail reads as empty.
  EXPECT_EQ(offline->results[0], (api::LockQueryResult{"d1", "offline", {}, {}, {}}));
  // Index 10 is the adopted vouch with the extra "note", which is dropped. This and index 8 below
  // are positions in the table, so new cases belong at its end.
  auto adopted = lq::parse_body(cases[10].text);
  ASSERT_TRUE(adopted.ok());
  EXPECT_EQ(adopted->results[0].vouch, (api::DeviceVouch{api::DeviceVouch::Adopted{"s"}}));
  // Index 8 is a report without orgKey: it reads with an empty key, whereas case 9, which lacks
  // sig, is refused.
  auto no_org = lq::parse_body(cases[8].text);
  ASSERT_TRUE(no_org.ok());
  EXPECT_FALSE(no_org->results[0].report->org_key);
}

TEST(OrgApi, Custodians) {
  LabRelay relay(seeded());
  const std::string url = relay.url();
  // Adding needs a lock first, and this step must run before the org_lock call below to see that
  // text.
  EXPECT_EQ(error_of(run_sync(api::add_custodian(url, "admin-token", "OPK1", "alice", "ENV"))),
            "this org has no lock yet \u2014 run `dorv org lock init` first");
  ASSERT_TRUE(run_sync(api::org_lock(url, "owner-token", {}, "KEY1")).ok());
  auto added = run_sync(api::add_custodian(url, "admin-token", "OPK1", "alice", "ENV"));
  ASSERT_TRUE(added.ok()) << added.error().joined();
  EXPECT_EQ(last_body(relay), R"({"envelope":"ENV","label":"alice","operatorKey":"OPK1"})");
  EXPECT_EQ(error_of(run_sync(api::add_custodian(url, "member-token", "OPK2", "bob", "ENV"))), "add custodian" + k403);

  auto list = run_sync(api::list_custodians(url, "member-token"));
  ASSERT_TRUE(list.ok()) << list.error().joined();
  // A count of one also shows that the member's refused attempt to add "bob" left nothing behind.
  ASSERT_EQ(list->custodians.size(), 1u);
  EXPECT_EQ(list->custodians[0], (dorv_cli::org::Custodian{"OPK1", "alice", "ENV"}));

  EXPECT_EQ(error_of(run_sync(api::remove_custodian(url, "admin-token", "OPK9"))), "no such custodian");
  EXPECT_EQ(error_of(run_sync(api::remove_custodian(url, "nobody", "OPK1"))), "remove custodian" + k401);
  ASSERT_TRUE(run_sync(api::remove_custodian(url, "admin-token", "OPK1")).ok());
  // The operator key travels in the path of the removal, not in a body.
  EXPECT_EQ(relay.requests().back().path, "/api/org/custodians/OPK1/remove");
  list = run_sync(api::list_custodians(url, "member-token"));
  ASSERT_TRUE(list.ok());
  EXPECT_TRUE(list->custodians.empty());
}

// A missing list is an empty one, a null list is an error, and one entry without its envelope
// fails the whole list.
TEST(OrgApi, CustodianListReplyRules) {
  LabRelay relay(seeded(script_of("GET", "/api/org/custodians",
                                  {{200, json_text("{}")}, {200, json_text(R"({"custodians":null})")},
                                   {200, json_text(R"({"custodians":[{"operatorKey":"k","label":"l"}]})")}})));
  auto empty = run_sync(api::list_custodians(relay.url(), "admin-token"));
  ASSERT_TRUE(empty.ok()) << empty.error().joined();
  EXPECT_TRUE(empty->custodians.empty());
  EXPECT_EQ(error_of(run_sync(api::list_custodians(relay.url(), "admin-token"))), "error decoding response body");
  auto missing = run_sync(api::list_custodians(relay.url(), "admin-token"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().causes().at(0).rfind("missing field `envelope`", 0), 0u);

  // Members may come in any order, and an unknown one is skipped even when its value is an array.
  auto one = dorv_cli::org::parse_custodian(R"({"label":"l","operatorKey":"k","envelope":"e","x":[1]})");
  ASSERT_TRUE(one.ok()) << one.error().joined();
  EXPECT_EQ(*one, (dorv_cli::org::Custodian{"k", "l", "e"}));
}

// A member token may announce a machine and read the queue, but the grant is refused for it and
// needs the admin token.
TEST(OrgApi, OperatorQueue) {
  LabRelay relay(seeded());
  const std::string url = relay.url();
  ASSERT_TRUE(run_sync(api::announce_operator(url, "member-token", "OPK1", "laptop")).ok());
  EXPECT_EQ(last_body(relay), R"({"label":"laptop","operatorKey":"OPK1"})");
  EXPECT_EQ(error_of(run_sync(api::announce_operator(url, "nobody", "OPK1", "laptop"))), "announce operator" + k401);

  EXPECT_EQ(error_of(run_sync(api::grant_operator(url, "member-token", "OPK1", "ops", "GSIG"))), "sign operator" + k403);
  ASSERT_TRUE(run_sync(api::grant_operator(url, "admin-token", "OPK1", "ops", "GSIG")).ok());
  EXPECT_EQ(relay.requests().back().path, "/api/org/operators/OPK1/grant");
  EXPECT_EQ(last_body(relay), R"({"label":"ops","sig":"GSIG"})");

  auto list = run_sync(api::list_operators(url, "member-token"));
  ASSERT_TRUE(list.ok()) << list.error().joined();
  ASSERT_EQ(list->operators.size(), 1u);
  EXPECT_EQ(list->operators[0].operator_key, "OPK1");
  // The announced label and the signed one are kept side by side: granting as "ops" does not
  // overwrite "laptop".
  EXPECT_EQ(list->operators[0].label, "laptop");
  EXPECT_EQ(list->operators[0].grant_label, "ops");
  EXPECT_EQ(list->operators[0].grant_sig, "GSIG");

  EXPECT_EQ(error_of(run_sync(api::remove_operator(url, "admin-token", "OPK9"))), "no such machine in the queue");
  ASSERT_TRUE(run_sync(api::remove_operator(url, "admin-token", "OPK1")).ok());
  list = run_sync(api::list_operators(url, "member-token"));
  ASSERT_TRUE(list.ok());
  EXPECT_TRUE(list->operators.empty());
  EXPECT_EQ(error_of(run_sync(api::list_operators(url, "nobody"))), "list operators" + k401);
}

TEST(OrgApi, OperatorListReplyRules) {
  EXPECT_TRUE(api::parse_operator_list("{}").ok());
  EXPECT_FALSE(api::parse_operator_list(R"({"operators":null})").ok());
  auto unsigned_entry = api::parse_operator_list(R"({"operators":[{"operatorKey":"k","label":"l","grantSig":null}]})");
  ASSERT_TRUE(unsigned_entry.ok()) << unsigned_entry.error().joined();
  // A null grantSig reads as a machine still waiting for its grant, not as a malformed entry.
  EXPECT_FALSE(unsigned_entry->operators[0].grant_sig);
  auto missing = api::parse_operator_list(R"({"operators":[{"operatorKey":"k"}]})");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message().rfind("missing field `label`", 0), 0u);
}
