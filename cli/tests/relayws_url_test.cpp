// The pieces of the relay control connection that need no network: the WebSocket URL, the query
// encoding of the device id, the loopback rule for plain ws://, the fallback reason and session ids.
#include <gtest/gtest.h>

#include <set>

#include "dorv/session/relay.hpp"

namespace op = dorv_session;

namespace {

// A base without a scheme passes through unchanged, so relay.example yields a text that
// parse_ws_url refuses in the next test. In the other rows https turns into wss, http into ws, and
// trailing slashes are dropped before the path is joined.
TEST(RelayUrl, WebSocketUrlFromTheBase) {
  struct Case {
    const char* base;
    const char* url;
  } cases[] = {
      {"https://relay.example/", "wss://relay.example/connect?device=dev_a"},
      {"https://relay.example///", "wss://relay.example/connect?device=dev_a"},
      {"http://127.0.0.1:8080", "ws://127.0.0.1:8080/connect?device=dev_a"},
      {"wss://relay.example", "wss://relay.example/connect?device=dev_a"},
      {"relay.example", "relay.example/connect?device=dev_a"},
  };
  for (const auto& c : cases) EXPECT_EQ(op::relay_ws_url(c.base, op::connect_path("dev_a")), c.url) << c.base;
  // The escapes keep & and = from starting a second query parameter. é is two bytes in UTF-8, so
  // it becomes two escapes, %C3%A9.
  EXPECT_EQ(op::connect_path("dev a&b=c/é"), "/connect?device=dev%20a%26b%3Dc%2F%C3%A9");
}

TEST(RelayUrl, ParsesTargetsAndRefusesOthers) {
  auto t = op::parse_ws_url("wss://relay.example/connect?device=dev_a");
  ASSERT_TRUE(t.ok());
  EXPECT_TRUE(t->secure);
  // The URL names no port, so 443 comes from the wss scheme.
  EXPECT_EQ(t->port, 443);
  EXPECT_EQ(t->target, "/connect?device=dev_a");
  auto p = op::parse_ws_url("ws://[::1]:9000/x");
  ASSERT_TRUE(p.ok()) << p.error().joined();
  // The brackets belong to the URL and header notation only; the host to connect to is the bare
  // address.
  EXPECT_EQ(p->host, "::1");
  EXPECT_EQ(p->port, 9000);
  EXPECT_EQ(p->host_header, "[::1]:9000");
  // In order: no scheme, a foreign scheme, a port above 65535, a port that is no number, an empty
  // host.
  for (const char* bad : {"relay.example/connect", "ftp://x/", "wss://x:99999/", "wss://x:port/", "wss:///p"})
    EXPECT_FALSE(op::parse_ws_url(bad).ok()) << bad;
}

TEST(RelayUrl, LoopbackHosts) {
  for (const char* h : {"localhost", "LOCALHOST", "a.localhost", "127.0.0.1", "127.9.8.7", "::1", "[::1]"})
    EXPECT_TRUE(op::is_loopback_host(h)) << h;
  // 127.0.0.1.example and localhost.example are DNS names that may resolve to other machines, so a
  // prefix match would be wrong.
  for (const char* h : {"relay.example", "128.0.0.1", "127.0.0", "127.0.0.1.example", "localhost.example", "::2", ""})
    EXPECT_FALSE(op::is_loopback_host(h)) << h;
}

TEST(RelayUrl, FallbackReasonAndSessionIds) {
  EXPECT_EQ(op::setup_failure_reason(dorv::Error("boom").context("outer")), "setup_failed");
  // The reason has to survive two added contexts; an error that carries none falls back to
  // setup_failed.
  auto inner = op::relay_fallback("no_answer").context("no dp_answer after retries").context("setting up");
  EXPECT_EQ(op::setup_failure_reason(inner), "no_answer");
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto id = op::new_session_id();
    EXPECT_EQ(id.size(), 22u);
    EXPECT_EQ(id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 50u);
  auto hello = op::hello_message();
  EXPECT_EQ(dorv_protocol::control::message_json(hello),
            R"({"t":"hello","proto":1,"role":"operator","version":"0.2.56","features":[]})");
}

}  // namespace
