// The sign-in's poll rules: replies judged by the outcome table, the clamped interval and
// lifetime, failure counting, and the whole loop driven by a manual clock against the lab relay.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>
#include <atomic>
#include <cstdio>
#include <thread>

#include "dorv/devauth/device_login.hpp"
#include "dorv/runtime/clock.hpp"
#include "support/lab_relay.hpp"

namespace {

using namespace dorv_devauth;
using namespace std::chrono_literals;

// Intervals are held to 1 to 60 seconds and lifetimes to 1 to 1800; values inside the range, such
// as 7 and 900, pass unchanged. The lower bound means that a zero from the relay still gives a
// wait between polls.
TEST(SigninPoll, ClampsIntervalAndLifetime) {
  EXPECT_EQ(clamp_interval(0), 1u);
  EXPECT_EQ(clamp_interval(7), 7u);
  EXPECT_EQ(clamp_interval(300), 60u);
  EXPECT_EQ(clamp_lifetime(0), 1u);
  EXPECT_EQ(clamp_lifetime(900), 900u);
  EXPECT_EQ(clamp_lifetime(7200), 1800u);
}

TEST(SigninPoll, OutcomeTable) {
  // One reply and its expected classification. The interval is compared only for SlowDown and
  // Pending; the 0 in other rows is a filler.
  struct Case {
    std::optional<PollReply> reply;
    PollKind kind;
    std::uint64_t interval;
  };
  // All rows are judged with a current interval of 10. Slow_down without an interval gives 10 + 5
  // = 15, and pending without one, or with null, keeps 10. An explicit 2 is returned as 2, because
  // refusing to shrink is apply_outcome's work. Statuses 400, 403, 410 and 429 are decided even
  // when the body is not JSON. Otherwise a negative, fractional or duplicated field makes the
  // whole reply a failure.
  const std::vector<Case> cases = {
      {std::nullopt, PollKind::Failure, 0},
      {PollReply{400, ""}, PollKind::Rejected, 0},
      {PollReply{403, ""}, PollKind::Denied, 0},
      {PollReply{410, ""}, PollKind::Expired, 0},
      {PollReply{429, "not json"}, PollKind::SlowDown, 15},
      {PollReply{429, R"({"status":"slow_down","interval":30})"}, PollKind::SlowDown, 30},
      {PollReply{500, ""}, PollKind::Failure, 0},
      {PollReply{200, "not json"}, PollKind::Failure, 0},
      {PollReply{200, R"({"interval":3})"}, PollKind::Failure, 0},
      {PollReply{200, R"({"status":"approved"})"}, PollKind::Failure, 0},  // no token: a failed poll
      {PollReply{200, R"({"status":"approved","token":"t","email":null})"}, PollKind::Failure, 0},
      {PollReply{200, R"({"status":"approved","token":"t"})"}, PollKind::Approved, 0},
      {PollReply{200, R"({"status":"slow_down"})"}, PollKind::SlowDown, 15},
      {PollReply{200, R"({"status":"slow_down","interval":20})"}, PollKind::SlowDown, 20},
      {PollReply{200, R"({"status":"denied"})"}, PollKind::Denied, 0},
      {PollReply{200, R"({"status":"expired"})"}, PollKind::Expired, 0},
      {PollReply{200, R"({"status":"authorization_pending"})"}, PollKind::Pending, 10},
      {PollReply{200, R"({"status":"authorization_pending","interval":null})"}, PollKind::Pending, 10},
      {PollReply{200, R"({"status":"authorization_pending","interval":2})"}, PollKind::Pending, 2},
      {PollReply{200, R"({"status":"authorization_pending","interval":-1})"}, PollKind::Failure, 0},
      {PollReply{200, R"({"status":"authorization_pending","interval":1.5})"}, PollKind::Failure, 0},
      {PollReply{200, R"({"status":"authorization_pending","status":"denied"})"}, PollKind::Failure, 0},
      {PollReply{200, R"({"status":"waiting"})"}, PollKind::Failure, 0},
      {PollReply{204, R"({"status":"expired"})"}, PollKind::Expired, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply ? std::to_string(c.reply->status) + " " + c.reply->body : "no reply");
    auto out = classify_poll(c.reply, 10);
    EXPECT_EQ(out.kind, c.kind);
    if (c.kind == PollKind::SlowDown || c.kind == PollKind::Pending) {
      EXPECT_EQ(out.interval, c.interval);
    }
  }
}

TEST(SigninPoll, IntervalNeverShrinksNorPassesSixty) {
  // PollLoop holds the interval first and the count of failures in a row second. A reply can raise
  // the interval, as 15 does, but the smaller 2 leaves it at 10.
  PollLoop loop{10, 0};
  apply_outcome(loop, {PollKind::Pending, 2, {}});
  EXPECT_EQ(loop.interval, 10u);
  apply_outcome(loop, {PollKind::Pending, 15, {}});
  EXPECT_EQ(loop.interval, 15u);
  PollLoop top{60, 0};
  apply_outcome(top, classify_poll(PollReply{200, R"({"status":"slow_down"})"}, 60));  // 65 → 60
  EXPECT_EQ(top.interval, 60u);
  // A pending outcome with interval 0 must not bring the interval down from the cap either.
  apply_outcome(top, {PollKind::Pending, 0, {}});
  EXPECT_EQ(top.interval, 60u);
}

TEST(SigninPoll, FiveFailuresInARowEndTheLoop) {
  PollLoop loop{5, 0};
  // An empty outcome counts as a failed poll. Four failures continue, the pending reply sets the
  // count back to 0, four more continue and only the next one ends the loop. Without the reset,
  // the first failure after the pending reply would already be the fifth.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(apply_outcome(loop, {}), LoopStep::Continue);
  EXPECT_EQ(apply_outcome(loop, {PollKind::Pending, 0, {}}), LoopStep::Continue);  // resets the count
  EXPECT_EQ(loop.failures, 0u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(apply_outcome(loop, {}), LoopStep::Continue);
  EXPECT_EQ(apply_outcome(loop, {}), LoopStep::Unresponsive);
  // A 429 that is not JSON slows down and resets the count too.
  PollLoop slow{5, 3};
  // The loop starts with interval 5 and three failures. The unreadable 429 gives 5 + 5 = 10 and
  // clears the failures, although a body that is not JSON counts as a failure under status 200.
  EXPECT_EQ(apply_outcome(slow, classify_poll(PollReply{429, "<html>"}, 5)), LoopStep::Continue);
  EXPECT_EQ(slow.interval, 10u);
  EXPECT_EQ(slow.failures, 0u);
}

// The scheme must be http or https in lower case. Control characters are refused, both the ASCII
// escape and U+0085, which takes two bytes in UTF-8. Non-ASCII text as such is allowed: the last
// address ends in U+00E9, also two bytes. A space is accepted too.
TEST(SigninPoll, BrowserUrlFilter) {
  EXPECT_TRUE(browser_url_allowed("https://relay.example/activate?code=AB-CD"));
  EXPECT_TRUE(browser_url_allowed("http://127.0.0.1:8080/a b"));
  EXPECT_FALSE(browser_url_allowed("HTTPS://relay.example/activate"));
  EXPECT_FALSE(browser_url_allowed("https://relay.example/\"&calc"));
  EXPECT_FALSE(browser_url_allowed("https://relay.example/\x1b[2J"));
  EXPECT_FALSE(browser_url_allowed("https://relay.example/\xc2\x85"));  // U+0085
  EXPECT_FALSE(browser_url_allowed("file:///etc/passwd"));
  EXPECT_FALSE(browser_url_allowed("javascript:alert(1)"));
  EXPECT_TRUE(browser_url_allowed("https://relay.example/caf\xc3\xa9"));
}

TEST(SigninPoll, StartFailureText) {
  EXPECT_EQ(start_failure_text(500), "device-authorization start failed: status 500 Internal Server Error");
  EXPECT_EQ(start_failure_text(404), "device-authorization start failed: status 404 Not Found");
  // 599 has no standard reason phrase, so a fixed placeholder takes its place in the message.
  EXPECT_EQ(start_failure_text(599), "device-authorization start failed: status 599 <unknown status code>");
}

// ---- the whole loop on a manual clock --------------------------------------------------------

std::string start_json(std::uint64_t interval, std::uint64_t expires_in) {
  // The complete address has a capitalised scheme, which browser_url_allowed refuses. Sign-ins
  // started from this reply therefore never launch a browser on the machine running the tests.
  return R"({"device_code":"dc","user_code":"UC","verification_uri":"https://x.test/a",)"
         R"("verification_uri_complete":"HTTPS://x.test/a?c=UC","interval":)" +
         std::to_string(interval) + R"(,"expires_in":)" + std::to_string(expires_in) + "}";
}

// Poll replies: `pending` authorization_pending replies, then `last` (none: pending for ever).
std::string script(std::uint64_t interval, std::uint64_t expires_in, int pending, const std::string& last) {
  std::string s = R"({"routes":[{"method":"POST","path":"/cli/auth/start","json":)" + start_json(interval, expires_in) + "}";
  // The route with skip stands before the general pending route. With pending = 3, the first three
  // polls pass it by and get authorization_pending, and the fourth gets last. The text of last is
  // inserted unquoted, so it must be valid JSON itself.
  if (!last.empty()) s += R"(,{"method":"POST","path":"/cli/auth/poll","skip":)" + std::to_string(pending) + R"(,"json":)" + last + "}";
  s += R"(,{"method":"POST","path":"/cli/auth/poll","json":{"status":"authorization_pending"}}]})";
  return s;
}

// The clock, the result and the flag are references into run_loop's frame, and they stay valid
// because run_loop joins the worker before it returns. The address is taken by value, so the
// coroutine keeps its own copy across suspensions.
boost::asio::awaitable<void> login_into(std::string url, dorv::rt::ManualClock& clock, std::FILE* out,
                                        std::optional<dorv::Result<LoginResult>>& into, std::atomic<bool>& done) {
  LoginOptions options;  // a named value: g++ 12 mishandles braced temporaries passed to coroutines
  options.clock = &clock;
  options.out = out;
  // The result is stored before done is set, so a thread that sees done as true also finds the
  // result filled.
  into.emplace(co_await device_login(std::move(url), options));
  done = true;
}

// What one complete sign-in left behind. The seconds are steps of the manual clock, not real time,
// and polls counts requests that reached the relay's poll path, without the start request.
struct LoopRun {
  dorv::Result<LoginResult> result = dorv::Error("not run");
  std::string printed;
  std::int64_t seconds = 0;  // manual time that passed
  int polls = 0;
};

// Runs device_login on its own thread and moves the manual clock one second at a time whenever the
// sign-in sleeps, until it ends.
LoopRun run_loop(const std::string& script_json) {
  dorv_test::LabRelay relay({.script_json = script_json});
  dorv::rt::ManualClock clock;
  char* buf = nullptr;
  size_t len = 0;
  std::FILE* out = open_memstream(&buf, &len);
  LoopRun run;
  boost::asio::io_context io;
  std::optional<dorv::Result<LoginResult>> result;
  std::atomic<bool> done{false};
  // The coroutine is queued before the worker thread calls io.run(), which would return at once if
  // it found no work.
  boost::asio::co_spawn(io, login_into(relay.url(), clock, out, result, done), boost::asio::detached);
  std::thread worker([&] { io.run(); });
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (!done && std::chrono::steady_clock::now() < give_up) {
    // With no sleeper, the sign-in is starting, talking to the relay over a real connection or
    // finishing. Advancing the clock then would add seconds it never waited for and spoil the
    // exact counts the tests compare, so this thread only pauses briefly in real time.
    if (clock.sleepers() == 0) {
      std::this_thread::sleep_for(200us);
      continue;
    }
    // Single steps make run.seconds the total time waited: a 60 s interval takes 60 rounds of this
    // loop.
    clock.advance(1s);
    ++run.seconds;
  }
  worker.join();
  run.result = std::move(*result);
  // The memory stream sets buf and len reliably only on a flush or close, so it is closed before
  // the text is copied. The buffer belongs to the caller and is freed after that.
  std::fclose(out);
  run.printed.assign(buf, len);
  std::free(buf);
  // The comparison adds 1 for a poll request and 0 for any other.
  for (const auto& r : relay.requests()) run.polls += r.path == "/cli/auth/poll";
  return run;
}

// The lifetime of 0 is raised to 1 s while the first poll is due only after 5 s, so the deadline
// comes first. No pending reply arrives, hence no dot, but the waiting line is still closed with a
// newline.
TEST(SigninLoop, ZeroLifetimeTimesOutAfterOneSecondWithoutPolling) {
  auto run = run_loop(script(5, 0, 0, ""));
  ASSERT_FALSE(run.result.ok());
  EXPECT_EQ(run.result.error().message(), "login timed out after 1s — run `dorv login` to try again");
  EXPECT_EQ(run.polls, 0);
  // The capitalised scheme is shown but never opened.
  EXPECT_NE(run.printed.find("    Open:     HTTPS://x.test/a?c=UC\n"), std::string::npos);
  EXPECT_EQ(run.printed.find("opened your browser"), std::string::npos);
  EXPECT_TRUE(run.printed.ends_with("Waiting for approval\n")) << run.printed;
}

TEST(SigninLoop, LongLifetimeIsClampedTo1800Seconds) {
  // The interval 300 is cut to 60 and the lifetime 7200 to 1800. Polls therefore fall at 60, 120
  // and so on up to 1740 s, and the thirtieth wait ends at the deadline.
  auto run = run_loop(script(300, 7200, 0, ""));
  ASSERT_FALSE(run.result.ok());
  EXPECT_EQ(run.result.error().message(), "login timed out after 1800s — run `dorv login` to try again");
  EXPECT_EQ(run.polls, 29);  // every 60 s; the wait that reaches 1800 s ends before a poll
  EXPECT_EQ(run.seconds, 1800);
}

TEST(SigninLoop, ZeroIntervalPollsEverySecondAndApproves) {
  // The interval 0 becomes 1. Polls at 1, 2 and 3 s are pending and print one dot each; the one at
  // 4 s is approved.
  auto run = run_loop(script(0, 600, 3, R"({"status":"approved","token":"tok-1","org":"Acme"})"));
  ASSERT_TRUE(run.result.ok()) << run.result.error().joined();
  EXPECT_EQ(run.result->token, "tok-1");
  EXPECT_FALSE(run.result->email.has_value());
  EXPECT_EQ(run.result->org, std::optional<std::string>("Acme"));
  EXPECT_EQ(run.polls, 4);
  EXPECT_EQ(run.seconds, 4);
  // The org is in the result, yet without an email the closing line names neither.
  EXPECT_TRUE(run.printed.ends_with("Waiting for approval...\n✓ Authorized.\n")) << run.printed;
}

TEST(SigninLoop, ControlOnlyEmailIsAbsentAndOrgShown) {
  auto run = run_loop(script(1, 600, 0, R"({"status":"approved","token":"t","email":"\u0007\u0001","org":" Acme\u0000 "})"));
  ASSERT_TRUE(run.result.ok()) << run.result.error().joined();
  EXPECT_FALSE(run.result->email.has_value());
  EXPECT_EQ(run.result->org, std::optional<std::string>("Acme"));
  auto both = run_loop(script(1, 600, 0, R"({"status":"approved","token":"t","email":"a@b.test","org":"Acme"})"));
  ASSERT_TRUE(both.result.ok());
  EXPECT_TRUE(both.printed.ends_with("\n✓ Authorized as a@b.test (Acme).\n")) << both.printed;
}

TEST(SigninLoop, FailedPollsCountAndEndTheSignIn) {
  // Status 500 five times in a row, one second apart.
  std::string s = R"({"routes":[{"method":"POST","path":"/cli/auth/start","json":)" + start_json(1, 600) +
                  R"(},{"method":"POST","path":"/cli/auth/poll","status":500,"body":"oops"}]})";
  // The poll route has neither skip nor times, so every poll gets the 500. The fifth failure in a
  // row ends the sign-in, long before its 600 s lifetime.
  auto run = run_loop(s);
  ASSERT_FALSE(run.result.ok());
  EXPECT_EQ(run.result.error().message(), "the relay isn't responding as expected — run `dorv login` to try again");
  EXPECT_EQ(run.polls, 5);
}

TEST(SigninLoop, SlowDownReplyOf429SetsTheIntervalFromItsBody) {
  // Interval 1: the first poll comes after 1 s and is answered 429; the approval comes one new
  // interval later. A body over the client's bound for such replies counts as none (1 + 5).
  struct Case {
    const char* name;
    std::string reply;
    // Expected manual time: the first wait of 1 s plus the wait after the 429. Without a usable
    // interval in the body, that second wait is the current 1 + 5 = 6 s.
    std::int64_t seconds;
  } cases[] = {
      {"interval 7", R"({"status":"slow_down","interval":7})", 1 + 7},
      {"interval 300, clamped", R"({"status":"slow_down","interval":300})", 1 + 60},
      {"no interval", R"({"status":"slow_down"})", 1 + 6},
      {"no status: not a poll reply", R"({"interval":7})", 1 + 6},
      {"body over the bound", R"({"status":"slow_down","interval":20,"pad":")" + std::string(70000, 'x') + "\"}", 1 + 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The 429 route answers once only, so the second poll reaches the approval route.
    auto run = run_loop(R"({"routes":[{"method":"POST","path":"/cli/auth/start","json":)" + start_json(1, 600) +
                        R"(},{"method":"POST","path":"/cli/auth/poll","times":1,"status":429,"json":)" + c.reply +
                        R"(},{"method":"POST","path":"/cli/auth/poll","json":{"status":"approved","token":"t"}}]})");
    ASSERT_TRUE(run.result.ok()) << run.result.error().joined();
    EXPECT_EQ(run.polls, 2);
    EXPECT_EQ(run.seconds, c.seconds);
    // A slow-down prints no dot, unlike a pending reply.
    EXPECT_TRUE(run.printed.ends_with("Waiting for approval\n✓ Authorized.\n")) << run.printed;  // no dot
  }
}

TEST(SigninLoop, RejectedPollEndsWithoutClosingTheLine) {
  std::string s = R"({"routes":[{"method":"POST","path":"/cli/auth/start","json":)" + start_json(1, 600) +
                  R"(},{"method":"POST","path":"/cli/auth/poll","status":400}]})";
  auto run = run_loop(s);
  ASSERT_FALSE(run.result.ok());
  EXPECT_EQ(run.result.error().message(), "the relay rejected the request (400) — please start over");
  // The text must end right after "approval", with no newline, whereas a timeout or an approval
  // closes that line first.
  EXPECT_TRUE(run.printed.ends_with("Waiting for approval")) << run.printed;
}

}  // namespace
