// The device requests against the lab relay: paths, bodies, status texts and update batches.
#include <gtest/gtest.h>

#include <functional>

#include "api/devices.hpp"
#include "dorv/common/json.hpp"
#include "support/lab_relay.hpp"

namespace api = dorv_cli::api;
using dorv_test::LabRelay;
using dorv_test::LabRelayOptions;
using dorv_test::run_sync;

namespace {

// Sent with every request below; the scripted routes answer by path and do not depend on it.
const std::string kToken = "lab-token";

// Makes dev_0 up to dev_(n-1). The names are predictable, so order can be checked after the list
// has been split into batches.
std::vector<std::string> ids(std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back("dev_" + std::to_string(i));
  return out;
}

// The deviceIds of each logged update request.
std::vector<std::vector<std::string>> update_batches(const LabRelay& relay) {
  std::vector<std::vector<std::string>> out;
  for (const auto& r : relay.requests()) {
    if (r.path != "/api/devices/update") continue;
    auto doc = dorv::json::parse(r.body);
    EXPECT_TRUE(doc.ok()) << r.body;
    // deviceIds must be the only member of an update body.
    EXPECT_EQ(doc->root.members.size(), 1u);
    std::vector<std::string> batch;
    for (const auto& v : doc->root.find("deviceIds")->items) batch.push_back(v.str);
    out.push_back(std::move(batch));
  }
  return out;
}

// Success gives "", so comparing with a text also checks that the call failed. Only the outermost
// message is compared.
std::string error_of(const dorv::Result<void>& r) { return r ? "" : r.error().message(); }
template <class T>
std::string error_of(const dorv::Result<T>& r) {
  return r ? "" : r.error().message();
}

}  // namespace

TEST(ApiDevices, ReadsAndChangesAgainstTheStatefulRelay) {
  LabRelay relay;
  // Two slashes at the end of the base, yet the log below must show plain /api/devices.
  auto list = run_sync(api::list_devices(relay.url() + "//", kToken));
  ASSERT_TRUE(list.ok()) << list.error().joined();
  ASSERT_EQ(list->devices.size(), 2u);
  EXPECT_TRUE(api::device_online(*list, list->devices[0]));   // live "online"
  EXPECT_FALSE(api::device_online(*list, list->devices[1]));  // disconnected after it connected

  auto detail = run_sync(api::get_device(relay.url(), kToken, "dev_alpha"));
  ASSERT_TRUE(detail.ok()) << detail.error().joined();
  EXPECT_EQ(detail->device.name, "alpha");
  EXPECT_EQ(detail->live->status, "online");
  EXPECT_EQ(error_of(run_sync(api::get_device(relay.url(), kToken, "dev_nope"))),
            "device lookup: request failed with status 404");

  // Turns on a service the device listing can then confirm: the next call must show "web" in the
  // policy as enabled.
  ASSERT_TRUE(run_sync(api::set_service_enabled(relay.url(), kToken, "dev_alpha", "web", "http", true)).ok());
  auto services = run_sync(api::device_services(relay.url(), kToken, "dev_alpha"));
  ASSERT_TRUE(services.ok()) << services.error().joined();
  ASSERT_EQ(services->services.size(), 1u);
  ASSERT_EQ(services->policy.size(), 1u);
  EXPECT_EQ(services->policy[0].name, "web");
  EXPECT_TRUE(services->policy[0].enabled);

  // The lab relay has no org lock unless seeded with one.
  EXPECT_EQ(error_of(run_sync(api::vouch_device(relay.url(), kToken, "dev_alpha", "SIG"))),
            "this org has no lock yet \u2014 run `dorv org lock init` first");
  ASSERT_TRUE(run_sync(api::revoke_device(relay.url(), kToken, "dev_beta")).ok());
  // Read back from the relay, so this shows the state changed there and not just that the call
  // reported success.
  EXPECT_EQ(run_sync(api::get_device(relay.url(), kToken, "dev_beta"))->device.status, "revoked");

  auto reqs = relay.requests();
  std::vector<std::pair<std::string, std::string>> seen;
  // Method and path are joined into one string so that a failed comparison prints readable pairs.
  for (const auto& r : reqs) seen.emplace_back(r.method + " " + r.path, r.body);
  // The full conversation in order. Reads and revoke send no body, and the two calls that fail
  // still count as one request each.
  std::vector<std::pair<std::string, std::string>> want = {
      {"GET /api/devices", ""},
      {"GET /api/devices/dev_alpha", ""},
      {"GET /api/devices/dev_nope", ""},
      {"POST /api/devices/dev_alpha/services/web/enabled", R"({"enabled":true,"type":"http"})"},
      {"GET /api/devices/dev_alpha/services", ""},
      {"POST /api/devices/dev_alpha/vouch", R"({"sig":"SIG"})"},
      {"POST /api/devices/dev_beta/revoke", ""},
      {"GET /api/devices/dev_beta", ""},
  };
  EXPECT_EQ(seen, want);
  // All eight requests travelled over a single connection, so separate calls to the same relay
  // reuse it instead of connecting anew.
  EXPECT_EQ(relay.accepted_connections(), 1);
}

// Ids and service names come from outside and may hold any character. Left bare, "dev/x" would
// give /api/devices/dev/x/services, a different route with one segment more.
TEST(ApiDevices, PathParametersAreOneSegmentEach) {
  LabRelay relay;
  (void)run_sync(api::set_service_enabled(relay.url(), kToken, "..", "a/b c", "tcp", false));
  (void)run_sync(api::device_services(relay.url(), kToken, "dev/x"));
  auto reqs = relay.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The slash and the space are encoded, and so are the dots, which many URL parsers would
  // otherwise read as "go up one level".
  EXPECT_EQ(reqs[0].path, "/api/devices/%2E%2E/services/a%2Fb%20c/enabled");
  EXPECT_EQ(reqs[1].path, "/api/devices/dev%2Fx/services");
}

// A table of every request against every status that has its own wording, plus some that do not.
// Each call shares the generic text unless its operation gives the status a meaning of its own:
// 404 on revoke means no such device, while on update it means a relay without that feature.
TEST(ApiDevices, StatusTextsOfEveryRequest) {
  using Call = std::function<std::string(const std::string&)>;
  const std::string unauthorized =
      ": unauthorized (401) \u2014 your API token is missing, invalid, or expired. Re-run `dorv login` (it "
      "opens your browser to sign this machine in).";
  const std::string forbidden = ": forbidden (403) \u2014 your token lacks permission (check your role).";
  // A request wrapped so that it needs only the relay's URL and returns its error text, or "" on
  // success.
  struct Op {
    const char* name;
    Call call;
  };
  // The order here is the column order of every row below; moving or adding an entry means
  // changing all the rows with it.
  std::vector<Op> ops = {
      {"list", [](const std::string& u) { return error_of(run_sync(api::list_devices(u, kToken))); }},
      {"get", [](const std::string& u) { return error_of(run_sync(api::get_device(u, kToken, "d"))); }},
      {"services", [](const std::string& u) { return error_of(run_sync(api::device_services(u, kToken, "d"))); }},
      {"toggle", [](const std::string& u) {
         return error_of(run_sync(api::set_service_enabled(u, kToken, "d", "vnc", "vnc", true)));
       }},
      {"vouch", [](const std::string& u) { return error_of(run_sync(api::vouch_device(u, kToken, "d", "s"))); }},
      {"revoke", [](const std::string& u) { return error_of(run_sync(api::revoke_device(u, kToken, "d"))); }},
      {"update", [](const std::string& u) {
         // An update run reports failure beside its partial results rather than in place of them,
         // so the text is taken from the failure member and error_of does not apply.
         auto o = run_sync(api::request_updates(u, kToken, {"d"}));
         return o.failure ? o.failure->message() : "";
       }},
  };
  // The texts must be as many as the operations, since the loop indexes them by the operation's
  // position.
  struct Row {
    int status;
    std::vector<std::string> texts;  // per op, in the order above
  };
  // Toggle and revoke use a short "failed: N" form where no special meaning applies, even for 401,
  // while the others share the long sign-in advice. 304 shows that a status below 400 is a failure
  // as well if it is not 2xx.
  std::vector<Row> rows = {
      {400, {"list devices: request failed with status 400", "device lookup: request failed with status 400",
             "device services: request failed with status 400",
             "'vnc' can't be enabled remotely (only built-in service types can) \u2014 declare it in the device's agent config",
             "device vouch: request failed with status 400", "revoke failed: 400",
             "request update: request failed with status 400"}},
      {401, {"list devices" + unauthorized, "device lookup" + unauthorized, "device services" + unauthorized,
             "service toggle failed: 401", "device vouch" + unauthorized, "revoke failed: 401",
             "request update" + unauthorized}},
      {403, {"list devices" + forbidden, "device lookup" + forbidden, "device services" + forbidden,
             "service toggle" + forbidden, "device vouch" + forbidden,
             "forbidden \u2014 revoking a device needs an admin token",
             "forbidden \u2014 triggering an update needs an admin token"}},
      {404, {"list devices: request failed with status 404", "device lookup: request failed with status 404",
             "device services: request failed with status 404", "service toggle failed: 404",
             "no such device in your org", "no such device in your org",
             "this relay does not support remote updates yet"}},
      {409, {"list devices: request failed with status 409", "device lookup: request failed with status 409",
             "device services: request failed with status 409",
             "'vnc' is disabled in the device's own agent config \u2014 that always wins; edit the [[service]] entry on "
             "the device itself",
             "this org has no lock yet \u2014 run `dorv org lock init` first", "revoke failed: 409",
             "request update: request failed with status 409"}},
      {429, {"list devices: request failed with status 429", "device lookup: request failed with status 429",
             "device services: request failed with status 429", "service toggle failed: 429",
             "device vouch: request failed with status 429", "revoke failed: 429",
             "rate limited by the relay \u2014 wait a minute and retry"}},
      {500, {"list devices: request failed with status 500", "device lookup: request failed with status 500",
             "device services: request failed with status 500", "service toggle failed: 500",
             "device vouch: request failed with status 500", "revoke failed: 500",
             "request update: request failed with status 500"}},
      {304, {"list devices: request failed with status 304", "device lookup: request failed with status 304",
             "device services: request failed with status 304", "service toggle failed: 304",
             "device vouch: request failed with status 304", "revoke failed: 304",
             "request update: request failed with status 304"}},
  };
  for (const auto& row : rows) {
    LabRelayOptions o;
    // The body is a valid device list, so the listing can fail only because of the status and not
    // because of decoding.
    o.script_json = R"({"routes":[{"pathRegex":"^/api/","status":)" + std::to_string(row.status) +
                    R"(,"body":"{\"devices\":[]}"}]})";
    LabRelay relay(o);
    for (std::size_t i = 0; i < ops.size(); ++i)
      EXPECT_EQ(ops[i].call(relay.url()), row.texts[i]) << row.status << " " << ops[i].name;
    // One request for each operation, even after 429 and 500: the calls do not retry by
    // themselves.
    EXPECT_EQ(relay.requests().size(), ops.size()) << "no request is repeated";
  }
}

TEST(ApiDevices, RepliesWithoutARecordAreNotReadAndRecordRepliesMustDecode) {
  LabRelayOptions o;
  // Three kinds of 2xx reply: text that is not JSON for the changing calls, JSON without the
  // `device` member for the lookup, and no body at all for the listing.
  o.script_json = R"({"routes":[
      {"pathRegex":"/(enabled|vouch|revoke)$","status":204,"body":"this is not JSON"},
      {"path":"/api/devices/d","status":200,"body":"{\"live\":null}"},
      {"path":"/api/devices","status":204}]})";
  LabRelay relay(o);
  // These three calls return no record, so the status alone decides and the unreadable body does
  // no harm.
  EXPECT_TRUE(run_sync(api::set_service_enabled(relay.url(), kToken, "d", "ssh", "ssh", true)).ok());
  EXPECT_TRUE(run_sync(api::vouch_device(relay.url(), kToken, "d", "s")).ok());
  EXPECT_TRUE(run_sync(api::revoke_device(relay.url(), kToken, "d")).ok());
  auto detail = run_sync(api::get_device(relay.url(), kToken, "d"));
  ASSERT_FALSE(detail.ok());
  EXPECT_EQ(detail.error().message(), "error decoding response body");
  // The outer message is general; the first cause names the missing field. Only its start is
  // compared, as the position of the fault may follow.
  EXPECT_EQ(detail.error().causes().at(0).rfind("missing field `device`", 0), 0u);
  // 204 counts as success by status, but the listing needs a record and an empty body cannot be
  // decoded into one.
  auto empty = run_sync(api::list_devices(relay.url(), kToken));
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "error decoding response body");
}

TEST(ApiDevices, UpdateRequestsGoInBatchesOfOneHundred) {
  LabRelay relay;
  // Sizes around the limit: nothing to send, exactly one full batch, one id over, and several
  // batches with a remainder.
  for (std::size_t n : {0u, 100u, 101u, 250u}) {
    // The log keeps growing over the rounds, so its length marks where this one starts. It can
    // index the update batches too because this relay receives nothing but update requests.
    std::size_t before = relay.requests().size();
    auto out = run_sync(api::request_updates(relay.url(), kToken, ids(n)));
    // The streamed text is evaluated only when the check fails, so the failure is there to read
    // whenever it is used.
    EXPECT_FALSE(out.failure) << n << ": " << out.failure->joined();
    ASSERT_EQ(out.results.size(), n);
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_EQ(out.results[i].device_id, "dev_" + std::to_string(i));
      // The lab relay does not know these ids. An unknown device is an answer of its own and not a
      // failure of the batch.
      EXPECT_EQ(out.results[i].state, "not_found");
    }
    auto all = update_batches(relay);
    std::vector<std::vector<std::string>> batches(all.begin() + static_cast<long>(before), all.end());
    std::vector<std::size_t> sizes;
    for (const auto& b : batches) sizes.push_back(b.size());
    // No request goes out for an empty list, 101 splits into 100 and 1, and 250 into 100, 100 and
    // 50.
    std::vector<std::size_t> want = n == 0 ? std::vector<std::size_t>{}
                                    : n == 100 ? std::vector<std::size_t>{100}
                                    : n == 101 ? std::vector<std::size_t>{100, 1}
                                               : std::vector<std::size_t>{100, 100, 50};
    EXPECT_EQ(sizes, want) << n;
    std::vector<std::string> joined;
    for (const auto& b : batches) joined.insert(joined.end(), b.begin(), b.end());
    // Joining the batches must give back the input, so no id is lost, repeated or moved at a
    // boundary.
    EXPECT_EQ(joined, ids(n)) << "ids in list order";
  }
}

TEST(ApiDevices, AFailedBatchEndsTheRunWithTheEarlierAnswers) {
  LabRelayOptions o;
  // The first update request passes to the relay's normal handling, the second gets the 429, and a
  // third would pass again. A run that went on after the failure would therefore show up in the
  // counts below.
  o.script_json = R"({"routes":[{"method":"POST","path":"/api/devices/update","skip":1,"times":1,"status":429}]})";
  LabRelay relay(o);
  auto out = run_sync(api::request_updates(relay.url(), kToken, ids(250)));
  // The 250 ids make three batches. Answers from the first are kept although the run failed, so
  // the caller can still say which devices were handled.
  EXPECT_EQ(out.results.size(), 100u);
  ASSERT_TRUE(out.failure);
  EXPECT_EQ(out.failure->message(), "rate limited by the relay \u2014 wait a minute and retry");
  // Two are logged: the one that was answered and the one that was refused.
  EXPECT_EQ(update_batches(relay).size(), 2u);  // the third batch is never sent
}
