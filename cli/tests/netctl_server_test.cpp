// The control socket's server without a network: the status reply from the network's
// counters, the lines `net status` prints for it, and one server per name.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "netctl/pipe_name.hpp"
#include "netctl/server.hpp"
#include "netctl/status_text.hpp"
#include "support/lab_relay.hpp"

namespace {

namespace ctl = dorv_cli::netctl;
namespace net = dorv_cli::net;
using namespace std::chrono_literals;

// Exercises three parts of the control socket that can be tested apart. status_reply turns time
// points into ages and fills the reply, encode_response writes that reply as JSON, and status_text
// lays it out for a person. The last test takes the listening side through its lifetime: a name is
// held while its server object lives and is free again afterwards.
TEST(NetctlStatus, ReplyOrdersProblemsAndAgesInWholeSeconds) {
  // Made-up time points keep the ages exact, since status_reply is handed `now` as an argument.
  const auto start = std::chrono::steady_clock::time_point{} + 1000s;
  // 75.9 seconds of uptime must come out as 75, so fractions are cut off, not rounded.
  const auto now = start + 75s + 900ms;
  // The map sorts by device name, so the reply is expected as dev_api, dev_db, dev_web, whatever
  // order is written here.
  std::map<std::string, net::ProblemEntry> problems = {
      {"dev_web", {net::ProblemKind::other, now - 3s, "refused"}},
      {"dev_db", {net::ProblemKind::identity_changed, now - 40s, "key changed"}},
      {"dev_api", {net::ProblemKind::denied, now, ""}},
  };
  auto st = ctl::status_reply("198.18.0.0/15", "dorv.lan", 2, start, problems,
                              std::pair{now - 12900ms, std::string("dial alpha: offline")}, now);
  EXPECT_EQ(st.uptime_secs, 75u);
  ASSERT_EQ(st.problems.size(), 3u);
  EXPECT_EQ(st.problems[0], (ctl::Problem{"dev_api", ctl::ProblemKind::Denied, 0, ""}));
  EXPECT_EQ(st.problems[1], (ctl::Problem{"dev_db", ctl::ProblemKind::IdentityChanged, 40, "key changed"}));
  EXPECT_EQ(st.problems[2].device, "dev_web");
  // The age is added to the error's own text, and 12.9 seconds becomes 12.
  EXPECT_EQ(st.last_error, "dial alpha: offline (12s ago)");

  auto quiet = ctl::status_reply("198.18.0.0/15", "dorv.lan", 0, start, {}, std::nullopt, start);
  // Comparing the exact text also fixes the key order, and shows that an absent error is sent as
  // null instead of being left out.
  EXPECT_EQ(ctl::encode_response(ctl::Response{quiet}),
            R"({"resp":"status","range":"198.18.0.0/15","domain":"dorv.lan","sessions":0,"uptime_secs":0,)"
            R"("problems":[],"last_error":null})");
}

TEST(NetctlStatus, TextLinesPerKind) {
  ctl::Response::Status st{"10.1.0.0/23", "corp.example", 3, 61, {}, std::nullopt};
  // With no error and no problems, both of those sections vanish, headings included.
  EXPECT_EQ(ctl::status_text(st),
            "dorv net: up\n  domain:   *.corp.example\n  range:    10.1.0.0/23\n  sessions: 3\n  uptime:   61s\n");
  st.last_error = "dial x: refused (4s ago)";
  // One problem of each kind in use: the first two also get a line of advice naming the device,
  // and the last shows that an empty detail still prints its indented line.
  st.problems = {
      {"dev_a", ctl::ProblemKind::IdentityChanged, 5, "pin mismatch"},
      {"dev_b", ctl::ProblemKind::OrgVouchMissing, 6, "no vouch"},
      {"dev_c", ctl::ProblemKind::Denied, 7, "role"},
      {"dev_d", ctl::ProblemKind::Other, 8, ""},
  };
  EXPECT_EQ(ctl::status_text(st),
            "dorv net: up\n  domain:   *.corp.example\n  range:    10.1.0.0/23\n  sessions: 3\n  uptime:   61s\n"
            "  last err: dial x: refused (4s ago)\n"
            "  problems:\n"
            "    dev_a: SECURITY: identity key CHANGED — refused (for 5s)\n      pin mismatch\n"
            "      if you are sure the device was rebuilt: `dorv trust dev_a`\n"
            "    dev_b: org lock: no vouch — refused (for 6s)\n      no vouch\n"
            "      `dorv org approve dev_b` from the org key holder\n"
            "    dev_c: denied by the relay (role/service) (for 7s)\n      role\n"
            "    dev_d: failing (for 8s)\n      \n");
}

TEST(NetctlListen, OneServerPerNameAndTheSocketGoesWithIt) {
  dorv_test::TempDir dir("dorv-netctl");
  ctl::ServeOptions o;
  o.socket = std::filesystem::path(dir.path()) / "ctl.sock";
  const std::string name = ctl::pipe_name("config.json");
  {
    auto first = ctl::listen(name, o);
    ASSERT_TRUE(first.ok()) << first.error().joined();
    // The first server is still in scope, so the same name must be refused.
    auto second = ctl::listen(name, o);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().joined(), "creating the control pipe " + name + ": another `dorv net up` serves it");
    // The refused attempt must leave the running server's socket file in place.
    EXPECT_TRUE(std::filesystem::exists(o.socket));
  }
  // Leaving the block destroyed the first server, which takes its socket file away and frees the
  // name for the next call.
  EXPECT_FALSE(std::filesystem::exists(o.socket));
  EXPECT_TRUE(ctl::listen(name, o).ok());
}

}  // namespace
