/*
 * Signs this machine in at the relay by device code: one POST opens the login, the user is shown a
 * URL and a code, and a second endpoint is polled until it gives a final answer, too many polls
 * fail in a row, or the deadline passes. Each poll's reply goes through classify_poll, which only
 * interprets it, then apply_outcome, which updates the PollLoop and says whether to go on;
 * device_login does the waiting, sending and printing. The PollLoop is the one state changed from
 * poll to poll, and classification must see its interval before the outcome is applied.
 */
#include "dorv/devauth/device_login.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "dorv/http/http_client.hpp"
#include "dorv/http/request.hpp"
#include "dorv/platform/test_seams.hpp"
#include "dorv/runtime/clock.hpp"
#include "dorv/platform/spawn.hpp"
#include "dorv/platform/sysutil.hpp"

namespace dorv_devauth {

using namespace std::chrono_literals;

namespace {

constexpr std::uint64_t kMaxInterval = 60;
constexpr std::uint64_t kMaxLifetime = 1800;
// Failures in a row, not in total: a Pending or SlowDown answer sets the count back to 0.
constexpr unsigned kMaxFailures = 5;
// Seconds added when a slow-down reply names no interval: 5 becomes 10, then 15, up to
// kMaxInterval.
constexpr std::uint64_t kSlowDownStep = 5;

// The limits of the relay API client, which every sign-in request keeps as well.
constexpr std::chrono::milliseconds kConnectLimit{10'000};
constexpr std::chrono::milliseconds kRequestLimit{30'000};

// A poll answered 429 may say in its body how long to wait; such a body is a few dozen bytes.
constexpr std::size_t kPollErrorBodyLimit = 64 * 1024;

// Tests name a stand-in for the browser opener here; nothing else reads this variable.
constexpr const char* kOpenerOverride = "DORV_TEST_BROWSER_OPENER";

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Text without a line end, such as the progress dots, needs `flush`, or buffering may hold it back
// during the wait.
void put(std::FILE* out, std::string_view text, bool flush = false) {
  std::fwrite(text.data(), 1, text.size(), out);
  if (flush) std::fflush(out);
}

std::string json_text(std::string_view s) {
  std::string out;
  dorv::json::escape_string(out, s);
  return out;
}

// Gives nullopt when cleaning leaves nothing, so the closing message can drop the part instead of
// printing empty brackets.
std::optional<std::string> cleaned(std::string_view text) {
  std::string c = dorv::platform::clean_display_text(text);
  if (c.empty()) return std::nullopt;
  return c;
}

dorv_http::HttpRequest post_json(std::string url, std::string body) {
  dorv_http::HttpRequest req;
  req.method = "POST";
  req.url = std::move(url);
  req.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  req.body = std::move(body);
  // Without this the client drops a 2xx body unread. Bodies of other replies stay dropped unless
  // the caller sets error_body_limit, as the poll does.
  req.read_body = true;
  return req;
}

// A client for one request whose whole time is at most `limit` (and the API client's limits).
dorv::Result<std::shared_ptr<dorv_http::HttpClient>> client_within(std::chrono::milliseconds limit) {
  dorv_http::HttpClientSettings settings;
  // The lower bound matters near the deadline, where the remaining time can round down to 0 ms.
  // With 4 s left, both the total and the connect limit become 4 s.
  settings.total_timeout = std::clamp(limit, std::chrono::milliseconds(1), kRequestLimit);
  settings.connect_timeout = std::min(kConnectLimit, settings.total_timeout);
  return dorv_http::HttpClient::build(std::move(settings));
}

// C0 controls and DEL as single bytes, C1 controls (U+0080..U+009F) as their two-byte UTF-8 form.
bool has_control_character(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (is_control(b)) return true;
      ++i;
      continue;
    }
    // U+0080..U+009F are C2 80..C2 9F in UTF-8.
    if (b == 0xC2 && i + 1 < s.size()) {
      const auto n = static_cast<unsigned char>(s[i + 1]);
      if (n >= 0x80 && n <= 0x9F) return true;
    }
    // One byte at a time is enough: a continuation byte is never C2, so it cannot start a false
    // match. C2 9B is reported, while C3 80 ("À") passes.
    ++i;
  }
  return false;
}

}  // namespace

dorv::Result<PollMeta> parse_poll_reply(std::string_view body) { return dorv_http::decode_reply<PollMeta>(body); }

// A relay that sends 0 would otherwise be polled without pause, and a huge value would stall the
// login.
std::uint64_t clamp_interval(std::uint64_t seconds) { return std::clamp<std::uint64_t>(seconds, 1, kMaxInterval); }
std::uint64_t clamp_lifetime(std::uint64_t seconds) { return std::clamp<std::uint64_t>(seconds, 1, kMaxLifetime); }

// The HTTP status decides first; the body's own status word counts only in a 2xx reply. What
// cannot be interpreted comes back as the default PollOutcome.
PollOutcome classify_poll(const std::optional<PollReply>& reply, std::uint64_t current_interval) {
  PollOutcome out;
  if (!reply) return out;  // no answer
  const std::uint16_t status = reply->status;
  if (status == 400) return {PollKind::Rejected, 0, {}};
  if (status == 403) return {PollKind::Denied, 0, {}};
  if (status == 410) return {PollKind::Expired, 0, {}};
  if (status == 429) {
    auto meta = parse_poll_reply(reply->body);
    const bool has = meta.ok() && meta->interval.has_value();
    // A missing, unreadable or dropped body falls back to the step: at interval 5 the result is
    // 10. The value is still unclamped here; apply_outcome bounds it.
    return {PollKind::SlowDown, has ? *meta->interval : current_interval + kSlowDownStep, {}};
  }
  if (!dorv_http::is_success(status)) return out;
  auto meta = parse_poll_reply(reply->body);
  if (!meta.ok()) return out;
  const std::string& s = meta->status;
  if (s == "approved") {
    // The body is decoded a second time for the login record. An approval whose record does not
    // decode is not reported as Approved.
    auto approved = dorv_http::decode_reply<LoginApproved>(reply->body);
    if (!approved.ok()) return out;
    return {PollKind::Approved, 0, std::move(*approved)};
  }
  if (s == "slow_down")
    return {PollKind::SlowDown, meta->interval ? *meta->interval : current_interval + kSlowDownStep, {}};
  if (s == "denied") return {PollKind::Denied, 0, {}};
  if (s == "expired") return {PollKind::Expired, 0, {}};
  if (s == "authorization_pending")
    return {PollKind::Pending, meta->interval ? *meta->interval : current_interval, {}};
  return out;
}

LoopStep apply_outcome(PollLoop& loop, const PollOutcome& outcome) {
  switch (outcome.kind) {
    case PollKind::Pending:
    case PollKind::SlowDown:
      // The interval never shrinks: at 5, a reply asking for 2 leaves it at 5. At 58, a slow-down
      // without a value gives 63, which is clamped to 60.
      loop.interval = std::max(loop.interval, clamp_interval(outcome.interval));
      loop.failures = 0;
      return LoopStep::Continue;
    case PollKind::Failure:
      // Four failures in a row continue at the unchanged interval; the fifth ends the login.
      if (++loop.failures >= kMaxFailures) return LoopStep::Unresponsive;
      return LoopStep::Continue;
    case PollKind::Rejected:
    case PollKind::Denied:
    case PollKind::Expired:
    case PollKind::Approved:
      return LoopStep::End;
  }
  return LoopStep::End;
}

// A refusal only skips the opener, since the URL has been printed already. The scheme test is
// case-sensitive, and it also keeps out text starting with "-", which the opener could take for an
// option.
bool browser_url_allowed(std::string_view url) {
  if (!url.starts_with("http://") && !url.starts_with("https://")) return false;
  if (url.find('"') != std::string_view::npos) return false;
  return !has_control_character(url);
}

// False both when the opener cannot be run and when it exits non-zero; the login carries on either
// way.
bool open_browser(const std::string& url) {
  const std::string program = dorv::platform::test_seam(kOpenerOverride).value_or("xdg-open");
  auto ran = dorv::platform::run_inherited({program, url});
  return ran.ok() && *ran == 0;
}

// The parameters are taken by value because a coroutine outlives the call expression. The clock
// and stream that `options` points to must stay alive until it finishes.
boost::asio::awaitable<dorv::Result<LoginResult>> device_login(std::string relay_url, LoginOptions options) {
  dorv::rt::Clock& clock = options.clock ? *options.clock : dorv::rt::system_clock();
  std::FILE* out = options.out ? options.out : stdout;
  const std::string base = dorv_http::base_url(relay_url);

  // Start.
  const std::string host = dorv::platform::hostname();
  StartResponse start;
  {
    DORV_CO_TRY_AS(auto client, client_within(kRequestLimit));
    std::string body = "{\"cliVersion\":" + json_text(DORV_VERSION) + ",\"hostname\":" + json_text(host) + "}";
    dorv_http::HttpRequest req = post_json(base + "/cli/auth/start", std::move(body));
    // A transport error here ends the login at once, whereas a failed poll is only counted.
    DORV_CO_TRY_AS(dorv_http::HttpResponse resp, co_await client->send(std::move(req)));
    if (resp.status == 429) co_return dorv::Error("rate-limited by the relay — wait a minute and try again");
    if (!dorv_http::is_success(resp.status)) co_return dorv::Error(start_failure_text(resp.status));
    DORV_CO_TRY_AS(start, dorv_http::decode_reply<StartResponse>(resp.body));
  }

  // Instructions.
  put(out, "\nTo authorize this machine (" + host + "):\n\n");
  put(out, "    Open:     " + dorv::platform::clean_display_text(start.verification_uri_complete) + "\n");
  put(out, "    Or go to  " + dorv::platform::clean_display_text(start.verification_uri) +
               "  and confirm the code:  " + dorv::platform::clean_display_text(start.user_code) + "\n",
      true);
  // The check is made on the raw URL, not the cleaned text shown above, because the raw one is
  // handed to the opener.
  if (browser_url_allowed(start.verification_uri_complete) && open_browser(start.verification_uri_complete))
    put(out, "(opened your browser — approve it there)\n");
  put(out, "\nWaiting for approval", true);

  // Poll set-up.
  const std::string poll_url = base + "/cli/auth/poll";
  // The clamped value is also the one in the timeout message: an expires_in of 7200 is reported as
  // 1800s.
  const std::uint64_t lifetime = clamp_lifetime(start.expires_in);
  const auto deadline = clock.now() + std::chrono::seconds(lifetime);
  PollLoop loop;
  loop.interval = clamp_interval(start.interval);
  const std::string poll_body = "{\"device_code\":" + json_text(start.device_code) + "}";

  for (;;) {
    // Waiting comes first, so the relay gets one interval of rest before the first poll, and the
    // deadline is tested after each wait, before anything is sent.
    co_await clock.sleep_for(std::chrono::seconds(loop.interval));
    const auto now = clock.now();
    if (now >= deadline) {
      put(out, "\n", true);
      co_return dorv::Error("login timed out after " + std::to_string(lifetime) +
                            "s — run `dorv login` to try again");
    }
    // Each poll keeps the API client's limits and never runs past the deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    // Stays empty when the client cannot be built or the request fails; classify_poll treats both
    // as no answer.
    std::optional<PollReply> reply;
    // A client's time limits are fixed when it is built, so each poll builds its own from the time
    // left.
    if (auto client = client_within(left); client.ok()) {
      dorv_http::HttpRequest req = post_json(poll_url, poll_body);
      req.error_body_limit = kPollErrorBodyLimit;
      auto resp = co_await (*client)->send(std::move(req));
      if (resp.ok()) reply = PollReply{resp->status, std::move(resp->body)};
    }
    PollOutcome outcome = classify_poll(reply, loop.interval);
    if (outcome.kind == PollKind::Rejected)
      co_return dorv::Error("the relay rejected the request (400) — please start over");
    const LoopStep step = apply_outcome(loop, outcome);
    if (outcome.kind == PollKind::Pending) put(out, ".", true);
    if (step == LoopStep::Continue) continue;

    put(out, "\n", true);
    if (step == LoopStep::Unresponsive)
      co_return dorv::Error("the relay isn't responding as expected — run `dorv login` to try again");
    if (outcome.kind == PollKind::Denied) co_return dorv::Error("login was denied in the browser");
    if (outcome.kind == PollKind::Expired)
      co_return dorv::Error("login request expired — run `dorv login` to try again");

    // Just an approval gets this far; the other final outcomes have returned above.
    LoginResult result;
    // The token is handed on byte for byte and is not printed; the email and organisation are
    // cleaned because they are displayed.
    result.token = std::move(outcome.approved.token);
    result.email = cleaned(outcome.approved.email);
    result.org = cleaned(outcome.approved.org);
    std::string who;
    // The organisation is shown only beside an email; with an organisation alone the line reads
    // "Authorized."
    if (result.email && result.org)
      who = " as " + *result.email + " (" + *result.org + ")";
    else if (result.email)
      who = " as " + *result.email;
    put(out, "✓ Authorized" + who + ".\n", true);
    co_return result;
  }
}

}  // namespace dorv_devauth
