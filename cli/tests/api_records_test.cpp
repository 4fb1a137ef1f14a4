// Reading the relay API's reply records: the strict rules, defaults, and the online rule.
#include <gtest/gtest.h>

#include "api/account.hpp"
#include "api/devices.hpp"
#include "dorv/http/request.hpp"

namespace api = dorv_cli::api;

namespace {

// The reader's message (the cause under "error decoding response body"), or "" on success.
template <class T>
std::string decode_cause(std::string_view body) {
  // Every failed reply shares the same outer message, so the reader's own reason has to come from
  // the first cause. The outer message is checked with EXPECT because gtest's ASSERT macros need a
  // void function. An error that carries no cause comes back as "<no cause>", so it cannot pass
  // for the "" of a success.
  auto r = dorv_http::decode_reply<T>(body);
  if (r) return "";
  EXPECT_EQ(r.error().message(), "error decoding response body");
  auto causes = r.error().causes();
  return causes.empty() ? "<no cause>" : causes.front();
}

// Searching backwards from position 0 can match only at the start, so text found later in the
// string does not count. An empty prefix matches every string, which is why a case that expects
// success must compare with "" instead.
bool starts_with(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

// The closing brace is left out on purpose: a case appends further fields such as ,"tags":null and
// then closes the object itself.
constexpr const char* kDev = R"({"id":"dev_1","name":"one","status":"active")";

}  // namespace

// Absent and null are different things here: a reply without "live" decodes, while "live":null is
// refused; yet "lastSeenAt":null is accepted. Unknown fields are skipped whatever they hold, but a
// known field given twice is an error. Port 65536 is one more than 16 bits can hold.
TEST(ApiRecords, DeviceListRules) {
  struct Case {
    std::string body;
    std::string cause_prefix;  // "" when the reply decodes
  } cases[] = {
      {R"({"devices":[]})", ""},
      {R"({"devices":[],"live":null})", "invalid type: null, expected a map"},
      {R"({"live":{}})", "missing field `devices`"},
      {std::string(R"({"devices":[)") + kDev + "}]}", ""},
      {std::string(R"({"devices":[)") + kDev + R"(,"tags":null}]})", "invalid type: null"},
      {std::string(R"({"devices":[)") + kDev + R"(,"lastSeenAt":null,"extra":{"x":[1,{}]}}]})", ""},
      {std::string(R"({"devices":[)") + kDev + R"(,"lastSeenAt":1.5}]})", "invalid type: floating point `1.5`"},
      {std::string(R"({"devices":[)") + kDev + R"(,"name":"again"}]})", "duplicate field `name`"},
      {R"({"devices":[{"tags":[]}]})", "missing field `id`"},
      {R"({"devices":[{"id":"dev_1"}]})", "missing field `name`"},
      {std::string(R"({"devices":[)") + kDev + R"(,"services":[{"name":"ssh","type":"ssh","port":22}]}]})",
       "missing field `enabled`"},
      {std::string(R"({"devices":[)") + kDev + R"(,"services":[{"name":"s","type":"t","port":65536,"enabled":true}]}]})",
       "invalid value: integer `65536`"},
      {R"({"devices":[],"live":{"d":{"status":"online","connected":null}}})", "invalid type: null"},
      {R"({"devices":[],"live":{"d":{"connected":true}}})", "missing field `status`"},
      {R"({"devices":[]} x)", "trailing characters"},
      {"", "EOF while parsing"},  // a 204 reply: an empty body is no JSON
  };
  for (const auto& c : cases) {
    std::string cause = decode_cause<api::DeviceList>(c.body);
    // An empty expected prefix means the reply must decode, so it is compared exactly; starts_with
    // would accept any error text for it.
    if (c.cause_prefix.empty()) EXPECT_EQ(cause, "") << c.body;
    else EXPECT_TRUE(starts_with(cause, c.cause_prefix)) << c.body << " gave: " << cause;
  }
}

// The device-list decoder walks the reply without a tree of it; whatever it meets, it must give
// what the whole-document decoder gives: the same records or the same error text and position.
TEST(ApiRecords, DeviceListDecoderAgreesWithTheWholeDocument) {
  // The tag "b]{" puts brackets inside a string, so a walker that counted brackets without
  // following the quotes would end the device too early.
  const std::string dev = std::string(kDev) + R"(,"tags":["a","b]{"],"services":[{"name":"ssh","type":"ssh","port":22,"enabled":true}]})";
  // Gives balanced brackets, so a refusal can only come from the depth. As the value of "x" the
  // outer object adds one level: deep(127) makes 128 levels and deep(128) makes 129, the two sides
  // of the limit.
  auto deep = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  const std::string bodies[] = {
      R"({"devices":[]})",
      " \n{ \"devices\" : [ " + dev + " , " + dev + " ] , \"live\" : { \"dev_1\" : {\"status\":\"online\"} } }\n ",
      R"({"x":{"devices":[1]},"devices":[)" + dev + R"(],"y":"a\"],}"})",
      R"({"live":{"d":{"status":"online"},"d":{"status":"stale"}},"devices":[]})",  // the later wins
      R"({"devices":[{"id":"dev_\u00e9","name":"\"quoted\"","status":"active","publicKey":null}]})",
      R"({"dev\u0069ces":[)" + dev + "]}",
      R"([[)" + dev + R"(],{}])",
      R"({"devices":[],"devices":[]})",
      R"({"devices":[],"live":{},"live":{}})",
      R"({"devices":[],"live":null})",
      R"({"devices":[{"id":"x","name":"n","status":"s","extra":)" + deep(126) + "}]}",
      R"({"devices":[{"id":"x","name":"n","status":"s","extra":)" + deep(127) + "}]}",
      R"({"devices":[],"x":)" + deep(127) + "}",
      R"({"devices":[],"x":)" + deep(128) + "}",
      R"({"devices":[)" + dev + "," + R"({"id":"dev_2","name":"two"}]})",
      R"({"devices":[)" + dev + R"(,]})",
      R"({"devices":[)" + dev + "]",
      R"({"devices":[)" + dev.substr(0, dev.size() / 2),
      R"({"devices":[1,2]})",
      R"({"devices":[],"x":tru})",
      R"({"devices":[],"x":"\xff"})",
      "{\"devices\":[],\"\xc3\":1}",
      "\xef\xbb\xbf{\"devices\":[]}",
      R"({"devices":[]} x)",
      R"({"devices":[]}})",
      R"({})",
      "",
  };
  for (const auto& body : bodies) {
    auto whole = dorv_http::decode_reply<api::DeviceList>(body);
    auto walked = api::decode_device_list(body);
    // This must stop the test on a mismatch, since the branch below is chosen by the
    // whole-document result alone and then reads the value or the error of both.
    ASSERT_EQ(bool(walked), bool(whole)) << body;
    // Records are compared through their JSON text, so a difference counts only if it is written
    // out. Errors are compared as the joined chain, which holds the outer message together with
    // its causes.
    if (whole) EXPECT_EQ(dorv::json::to_string(*walked), dorv::json::to_string(*whole)) << body;
    else EXPECT_EQ(walked.error().joined(), whole.error().joined()) << body;
  }
}

// A record may come as an object or as an array of its values. In the array the place alone tells
// the field, so moving or inserting a field in the record changes what such a reply means: here
// index 5 is connected_at and the last value is public_key. The nested service is an array too,
// with its port third.
TEST(ApiRecords, DeviceListValuesAndDefaults) {
  auto list = dorv_http::decode_reply<api::DeviceList>(
      std::string(R"({"devices":[)") + kDev + R"(},)" +
      R"(["dev_2","two",["a"],"revoked",5,2000,null,"1.0","linux",[["ssh","ssh",22,true]],"vouch","KEY"]],
         "live":{"dev_1":{"status":"stale"},"dev_1":{"status":"online","lastSeenAt":-7,"connected":true}}})");
  ASSERT_TRUE(list.ok()) << list.error().joined();
  ASSERT_EQ(list->devices.size(), 2u);
  const auto& one = list->devices[0];
  EXPECT_TRUE(one.tags.empty());
  EXPECT_TRUE(one.services.empty());
  // The first device gave none of these, so they stay unset rather than becoming 0 or "".
  EXPECT_FALSE(one.last_seen_at || one.connected_at || one.disconnected_at || one.org_vouch);
  const auto& two = list->devices[1];  // the array form, in declared order
  EXPECT_EQ(two.tags, std::vector<std::string>{"a"});
  EXPECT_EQ(two.status, "revoked");
  EXPECT_EQ(two.connected_at, 2000);
  EXPECT_EQ(two.services.at(0).port, 22);
  EXPECT_EQ(two.public_key, "KEY");
  // A live key given twice: the later value wins.
  ASSERT_EQ(list->live.size(), 1u);
  EXPECT_EQ(list->live.at("dev_1").status, "online");
  EXPECT_EQ(list->live.at("dev_1").last_seen_at, -7);
  EXPECT_TRUE(list->live.at("dev_1").connected);
}

// These replies are looser than the device list in places: "live":null is taken as no live status,
// and a live entry without "connected" reads as false. A missing "device" is still an error.
TEST(ApiRecords, DetailServicesAndUpdateAnswers) {
  auto detail = dorv_http::decode_reply<api::DeviceDetail>(std::string(R"({"device":)") + kDev + R"(},"live":null})");
  ASSERT_TRUE(detail.ok());
  EXPECT_FALSE(detail->live);
  EXPECT_TRUE(starts_with(decode_cause<api::DeviceDetail>(R"({"live":{"status":"online"}})"), "missing field `device`"));
  auto no_connected = dorv_http::decode_reply<api::DeviceDetail>(std::string(R"({"device":)") + kDev + R"(},"live":{"status":"x"}})");
  ASSERT_TRUE(no_connected.ok());
  EXPECT_FALSE(no_connected->live->connected);

  // In a policy entry the port may be null or left out, and both leave it unset. The missing
  // "services" list becomes empty, but "policy":null is refused, so a list may be absent yet not
  // null.
  auto services = dorv_http::decode_reply<api::DeviceServices>(
      R"({"policy":[{"name":"a","type":"tcp","enabled":true,"port":null},{"name":"b","type":"tcp","enabled":false,"host":"10.0.0.2"},
                    {"name":"c","type":"tcp","enabled":true,"port":8080}]})");
  ASSERT_TRUE(services.ok()) << services.error().joined();
  EXPECT_TRUE(services->services.empty());
  ASSERT_EQ(services->policy.size(), 3u);
  EXPECT_FALSE(services->policy[0].port);
  EXPECT_FALSE(services->policy[1].port);
  EXPECT_EQ(services->policy[1].host, "10.0.0.2");
  EXPECT_EQ(services->policy[2].port, 8080);
  EXPECT_TRUE(starts_with(decode_cause<api::DeviceServices>(R"({"policy":null})"), "invalid type: null"));

  auto answers = dorv_http::decode_reply<api::UpdateRequestResponse>(
      R"({"results":[{"deviceId":"d1","state":"sent"},{"deviceId":"d2","state":"cooldown","retryAfterSec":61}]})");
  ASSERT_TRUE(answers.ok());
  EXPECT_FALSE(answers->results[0].retry_after_sec);
  EXPECT_EQ(answers->results[1].retry_after_sec, 61u);
  // The wait is unsigned, so -1 is refused instead of wrapping to a huge number.
  EXPECT_TRUE(starts_with(decode_cause<api::UpdateRequestResponse>(R"({"results":[{"deviceId":"d","state":"s","retryAfterSec":-1}]})"),
                          "invalid value: integer `-1`"));
  EXPECT_TRUE(starts_with(decode_cause<api::UpdateRequestResponse>("{}"), "missing field `results`"));
  // Seconds are rounded up, so 61 gives 2 minutes and 0 stays 0. The largest value guards the way
  // of rounding: adding 59 before dividing would wrap it to 58 and give 0.
  EXPECT_EQ(api::retry_after_minutes(0), 0u);
  EXPECT_EQ(api::retry_after_minutes(60), 1u);
  EXPECT_EQ(api::retry_after_minutes(61), 2u);
  EXPECT_EQ(api::retry_after_minutes(UINT64_MAX), UINT64_MAX / 60 + 1);
}

TEST(ApiRecords, NestingIsBoundedAt128Levels) {
  // The outer object counts as a level, hence depth - 1 arrays: nested(128) is one object around
  // 127 arrays.
  auto nested = [](int depth) {
    return std::string(R"({"devices":[],"x":)") + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  EXPECT_EQ(decode_cause<api::DeviceList>(nested(128)), "");
  EXPECT_TRUE(starts_with(decode_cause<api::DeviceList>(nested(129)), "recursion limit exceeded"));
}

// A live status, when there is one, decides by its text alone: "online" wins with connected false
// and no connect time, and "stale" loses with connected true. Without one the times decide:
// connected at 2000 and never disconnected is online, and equal times of 3000 count as offline.
TEST(ApiRecords, OnlineRule) {
  api::DeviceSummary d;
  api::LiveStatus online{"online", std::nullopt, false}, stale{"stale", std::nullopt, true};
  struct Case {
    std::optional<std::int64_t> connected, disconnected;
    const api::LiveStatus* live;
    bool online;
  } cases[] = {
      {2000, std::nullopt, nullptr, true}, {2000, 3000, nullptr, false}, {3000, 3000, nullptr, false},
      {std::nullopt, std::nullopt, nullptr, false}, {2000, std::nullopt, &stale, false},
      {std::nullopt, 5, &online, true},
  };
  for (const auto& c : cases) {
    // Both times are set for each row, because the one device is reused and would otherwise keep
    // those of the row before.
    d.connected_at = c.connected;
    d.disconnected_at = c.disconnected;
    EXPECT_EQ(api::device_online(d, c.live), c.online);
  }
  api::DeviceList list;
  d.id = "dev_1";
  // The last row left no connect time and a disconnect time of 5, so both are set again to make
  // the device online by its times.
  d.connected_at = 2000;
  d.disconnected_at.reset();
  list.live["dev_1"] = stale;
  // This form finds the live entry by the device's id. The stale entry overrules the times, and
  // once the map is cleared the times count again.
  EXPECT_FALSE(api::device_online(list, d));
  list.live.clear();
  EXPECT_TRUE(api::device_online(list, d));
}

TEST(ApiRecords, AccountRecords) {
  // An email that is absent and one that is null must both read as unset.
  for (const char* body : {R"({"role":"admin","org":{"id":"o","name":"n","plan":"p"}})",
                           R"({"email":null,"role":"admin","org":{"id":"o","name":"n","plan":"p"}})"}) {
    auto me = dorv_http::decode_reply<api::Me>(body);
    ASSERT_TRUE(me.ok()) << body;
    EXPECT_FALSE(me->email);
  }
  EXPECT_TRUE(starts_with(decode_cause<api::Me>(R"({"org":{"id":"o","name":"n","plan":"p"}})"), "missing field `role`"));
  EXPECT_TRUE(starts_with(decode_cause<api::Me>(R"({"role":"r","org":{"id":"o","name":"n"}})"), "missing field `plan`"));
  EXPECT_TRUE(starts_with(api::deserialize_me_org(R"({"id":"o","name":"n"})").error().causes().at(0), "missing field `plan`"));

  auto empty = dorv_http::decode_reply<api::EnrollTokenList>("{}");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->tokens.empty());
  auto list = dorv_http::decode_reply<api::EnrollTokenList>(
      R"({"tokens":[{"id":"a"},{"id":"b","maxUses":3,"usedCount":1,"expiresAt":-1},{"id":"c","maxUses":3,"revokedAt":5}]})");
  ASSERT_TRUE(list.ok()) << list.error().joined();
  // The time is an argument, so the checks do not depend on the clock of the machine.
  const std::int64_t now = 1'700'000'000'000;
  EXPECT_FALSE(api::enroll_token_usable(list->tokens[0], now));  // no maxUses: used up
  EXPECT_FALSE(api::enroll_token_usable(list->tokens[1], now));  // expired
  // The same token, with 1 of 3 uses spent, is usable at -2 because that is before its expiry of
  // -1.
  EXPECT_TRUE(api::enroll_token_usable(list->tokens[1], -2));
  EXPECT_FALSE(api::enroll_token_usable(list->tokens[2], now));  // revoked
  EXPECT_TRUE(starts_with(decode_cause<api::EnrollTokenList>(R"({"tokens":[{"id":"a","expiresAt":1.5}]})"), "invalid type"));
  // A token may leave maxUses out, but null is not accepted in its place.
  EXPECT_TRUE(starts_with(decode_cause<api::EnrollTokenList>(R"({"tokens":[{"id":"a","maxUses":null}]})"), "invalid type: null"));
  EXPECT_TRUE(starts_with(decode_cause<api::EnrollTokenList>(R"({"tokens":[{"label":"x"}]})"), "missing field `id`"));
  // 4294967295 is the largest 32-bit unsigned value and must still fit the count.
  EXPECT_TRUE(api::deserialize_enroll_token_summary(R"({"id":"x","usedCount":4294967295})").ok());
}

TEST(ApiRecords, EnrollTokenRequestLeavesOutWhatIsNotAsked) {
  api::EnrollTokenRequest rq;
  EXPECT_EQ(api::serialize_enroll_token_request(rq), "{}");
  // A max_uses of 0 is still written, because being set is what counts and not the value. The bulk
  // flag appears as "kind":"bulk".
  rq.default_tags = {"a", "b\"c"};
  rq.max_uses = 0;
  rq.bulk = true;
  rq.enroll_sig = "S";
  rq.enroll_pub = "P";
  // The text is compared whole, so the key order is part of the check; it does not follow the
  // order of the assignments above.
  EXPECT_EQ(api::serialize_enroll_token_request(rq),
            R"({"enrollPub":"P","enrollSig":"S","kind":"bulk","maxUses":0,"defaultTags":["a","b\"c"]})");
}
