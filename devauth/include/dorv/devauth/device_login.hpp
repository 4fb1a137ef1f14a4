// Browser sign-in: the relay hands out a one-time code, the user approves it in a browser, and
// polling turns the approval into this machine's API token.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "dorv/common/error.hpp"
#include "dorv/common/json.hpp"

namespace dorv::rt {
class Clock;
}

namespace dorv_devauth {

// The reply to a successful start request. Every member is required.
struct StartResponse {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  std::string verification_uri_complete;
  std::uint64_t interval = 0;
  std::uint64_t expires_in = 0;
  static constexpr std::string_view json_name = "StartResponse";
  template <class F, class S> static void json_fields(F& f, S& s) {
    f.secret("device_code", s.device_code);
    f("user_code", s.user_code);
    f("verification_uri", s.verification_uri);
    f("verification_uri_complete", s.verification_uri_complete);
    f("interval", s.interval);
    f("expires_in", s.expires_in);
  }
};

// The first reading of every poll reply.
struct PollMeta {
  std::string status;
  std::optional<std::uint64_t> interval;
  static constexpr std::string_view json_name = "PollMeta";
  template <class F, class S> static void json_fields(F& f, S& s) {
    f("status", s.status);
    f("interval", s.interval);
  }
};

// The second reading of an "approved" reply. E-mail and org read as empty text when absent; null
// is refused like any other wrong type.
struct LoginApproved {
  std::string token;
  std::string email;
  std::string org;
  static constexpr std::string_view json_name = "LoginApproved";
  template <class F, class S> static void json_fields(F& f, S& s) {
    f.secret("token", s.token);
    f.or_default("email", s.email);
    f.or_default("org", s.org);
  }
};

dorv::Result<PollMeta> parse_poll_reply(std::string_view body);

// What device_login gives back: the token as received, e-mail and org cleaned for display and
// present only when something is left after cleaning.
struct LoginResult {
  std::string token;
  std::optional<std::string> email;
  std::optional<std::string> org;
};

// The relay's wishes, bounded: 0 becomes 1, and the upper limits are 60 s between polls and 1800 s
// of lifetime.
std::uint64_t clamp_interval(std::uint64_t seconds);
std::uint64_t clamp_lifetime(std::uint64_t seconds);

// One poll reply as the loop sees it; no reply at all (a transport failure or time limit) is none.
struct PollReply {
  std::uint16_t status = 0;
  std::string body;  // 2xx replies, and a short non-2xx body (the 429 reply's interval)
};

enum class PollKind { Failure, Rejected, Denied, Expired, SlowDown, Pending, Approved };

struct PollOutcome {
  PollKind kind = PollKind::Failure;
  std::uint64_t interval = 0;  // SlowDown and Pending: the interval the reply asks for (unclamped)
  LoginApproved approved;      // Approved
};

PollOutcome classify_poll(const std::optional<PollReply>& reply, std::uint64_t current_interval);

// The loop's state between polls.
struct PollLoop {
  std::uint64_t interval = 1;  // whole seconds, never shrinks, never above 60
  unsigned failures = 0;       // consecutive failed polls
};

enum class LoopStep { Continue, Unresponsive, End };

// Applies one outcome: interval and failure count; End for approved, denied, expired and rejected;
// Unresponsive at the fifth failure in a row. Prints nothing.
LoopStep apply_outcome(PollLoop& loop, const PollOutcome& outcome);

// Only an http:// or https:// URL (exact case) with no double quote and no control character is
// handed to the browser opener.
bool browser_url_allowed(std::string_view url);

// Runs the browser opener with the URL as its one argument, no shell between; true only when it
// ran and exited with 0.
bool open_browser(const std::string& url);

// "device-authorization start failed: status 500 Internal Server Error".
std::string start_failure_text(std::uint16_t status);

struct LoginOptions {
  dorv::rt::Clock* clock = nullptr;  // the system clock when none
  std::FILE* out = stdout;
};

// Runs one sign-in against `relay_url` (trimmed, checked by the caller). Progress goes to
// `options.out`.
boost::asio::awaitable<dorv::Result<LoginResult>> device_login(std::string relay_url, LoginOptions options = {});

}  // namespace dorv_devauth
