// The shared client's real 30 s limit against a relay that never answers. This program runs for
// about 30 seconds by design; the short-limit cases live in api_http_test.
#include <gtest/gtest.h>

#include <chrono>

#include "api/account.hpp"
#include "support/lab_relay.hpp"

namespace api = dorv_cli::api;
using namespace std::chrono_literals;

TEST(ApiTimeLimit, SlowRealThirtySecondLimitEndsAStalledRequestOnce) {
  dorv_test::LabRelayOptions o;
  o.script_json = R"({"routes":[{"path":"/api/me","stall":true}]})";
  dorv_test::LabRelay relay(o);
  auto start = std::chrono::steady_clock::now();
  auto me = dorv_test::run_sync(api::whoami(relay.url(), "lab-token"));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(me.ok());
  EXPECT_EQ(me.error().message(), "error sending request for url (" + relay.url() + "/api/me)");
  EXPECT_EQ(me.error().causes(), std::vector<std::string>{"operation timed out"});
  EXPECT_GE(took, 29s);  // the limit, not a speed: it must not fire early
  EXPECT_LT(took, 60s);
  EXPECT_EQ(relay.requests().size(), 1u);  // not repeated
}
