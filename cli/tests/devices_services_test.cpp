// `services` against the lab relay: the sorted table of declared and relay-side services, and the
// toggle with its request body, its refusals and its texts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "devices_fixture.hpp"
#include "dorv/common/json.hpp"

using devices_test::device;
using devices_test::Env;
using devices_test::seed;
using ::testing::HasSubstr;

namespace {

// Bare members, meant for the `extra` of device(). They stand in the order web, ssh, db, so an
// alphabetical table proves the sorting.
const std::string kServices =
    R"("services":[{"name":"web","type":"http","port":8080,"enabled":true},)"
    R"({"name":"ssh","type":"ssh","port":22,"enabled":true},)"
    R"({"name":"db","type":"postgres","port":5432,"enabled":false}])";
// The relay's side, keyed by device id. "web" and "ssh" overlap with the declared services, the
// other three exist only here, and "db" has no entry at all.
const std::string kPolicy =
    R"("policy":{"dev_s":[{"name":"web","type":"http","enabled":false},)"
    R"({"name":"ssh","type":"ssh","enabled":true},)"
    R"({"name":"vnc","type":"vnc","enabled":true},)"
    R"({"name":"remote","type":"http","enabled":true,"host":"example.com","port":80},)"
    R"({"name":"grafana","type":"http","enabled":true,"host":"10.0.0.5","port":3000}]})";

// The policy is always part of the seed; `more` adds further top-level members, such as the tokens
// in the refusal test.
std::string fleet(const std::string& more = "") {
  std::string extra = kPolicy;
  if (!more.empty()) extra += "," + more;
  return seed({device("dev_s", "srv", "enrolled", kServices), device("dev_e", "empty")}, "{}", extra);
}

TEST(DeviceServices, ListsDeclaredAndRelaySideServicesSortedByName) {
  Env env(fleet());
  auto r = env.dorv({"services", "srv"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "NAME         TYPE       DEVICE     OVERLAY  EFFECTIVE  CONNECT\n"
            "db           postgres   OFF(wins)  -        off        -\n"
            "grafana      http       -          on       on         dorv connect srv --service grafana\n"
            "remote       http       -          on       off        -\n"
            "ssh          ssh        on         on       on         dorv ssh srv\n"
            "vnc          vnc        -          on       on         dorv vnc srv\n"
            "web          http       on         off      off        -\n");
  EXPECT_THAT(r.err, HasSubstr("(toggle: dorv services srv --enable <name> / --disable <name> — admin)\n"));

  // This device has neither declared services nor a policy entry, so a single sentence replaces
  // the table.
  auto none = env.dorv({"services", "empty"});
  ASSERT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out, "(no services declared — `dorv ssh empty` works either way)\n");
}

TEST(DeviceServices, ToggleSendsNameAndTypeAndSaysWhatHappened) {
  struct Case {
    std::vector<std::string> args;
    const char* name;
    const char* body_type;
    bool enabled;
    const char* said;
  };
  // The type in the request comes from three places. "rdp" is in neither list, so the built-in
  // name supplies it; "web" takes http from the device's declaration; "grafana" is known only from
  // the relay's policy.
  const Case cases[] = {
      {{"--enable", "rdp"}, "rdp", "rdp", true, "'rdp' enabled"},  // built-in type
      {{"--disable", "web"}, "web", "http", false, "'web' disabled"},                   // declared type
      {{"--enable", "grafana"}, "grafana", "http", true, "'grafana' enabled"},          // relay-side type
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new relay for each case keeps one toggle from changing the state or the request count of
    // the next.
    Env env(fleet());
    std::vector<std::string> args = {"services", "srv"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = env.dorv(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.err, HasSubstr(std::string(c.said) + " — the device applies it live if online.\n"));
    // The argument was the name "srv", but the path must carry the resolved id dev_s.
    auto posts = env.requests("POST", std::string("/api/devices/dev_s/services/") + c.name + "/enabled");
    ASSERT_EQ(posts.size(), 1u);
    auto doc = dorv::json::parse(posts[0].body);
    ASSERT_TRUE(doc.ok()) << posts[0].body;
    // Two members and no more: the service name travels in the path, not in the body.
    ASSERT_EQ(doc->root.members.size(), 2u) << posts[0].body;
    EXPECT_EQ(doc->root.find("enabled")->boolean_value, c.enabled);
    EXPECT_EQ(doc->root.find("type")->str, c.body_type);
  }
}

TEST(DeviceServices, ToggleRefusals) {
  {
    Env env(fleet());
    auto r = env.dorv({"services", "srv", "--enable", "grafana2"});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("no service 'grafana2' on this device — `dorv services srv` lists them "
                                 "(built-ins: ssh, rdp, vnc, http, https, postgres, redis)"));
    // The relay's own refusal of a service disabled on the device comes through unchanged.
    auto db = env.dorv({"services", "srv", "--enable", "db"});
    EXPECT_EQ(db.status, 1);
    EXPECT_THAT(db.err, HasSubstr("'db' is disabled in the device's own agent config"));
    // An unknown name is refused by the command itself, before any toggle request. "db" differs:
    // it is known, so there the relay decides.
    EXPECT_EQ(env.requests("POST", "/api/devices/dev_s/services/grafana2/enabled").size(), 0u);
  }
  {
    // "lab-token" is the token Env writes into the configuration, so this entry makes the same run
    // act as a plain member.
    Env env(fleet(R"("tokens":[{"token":"lab-token","role":"member"}])"));
    auto r = env.dorv({"services", "srv", "--disable", "ssh"});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("toggling services needs an admin role — ask an admin (dashboard → device → Services)"));
    // The advice replaces the bare status code and is not added to it.
    EXPECT_THAT(r.err, ::testing::Not(HasSubstr("(403)")));
  }
}

}  // namespace
