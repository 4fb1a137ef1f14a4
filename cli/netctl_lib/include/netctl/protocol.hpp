// The two messages of the control socket of a running `net up`. One connection carries one
// exchange: the client writes a request object and a line feed, the server writes a reply object
// and a line feed and closes. Pure codecs; the callers do the reading and writing.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "dorv/common/error.hpp"

namespace dorv_cli::netctl {

// Most request bytes the server collects before it decodes what it has.
inline constexpr std::size_t kMaxRequestBytes = 8192;
// Largest reply the client accepts; a status reply with thousands of problems stays well below.
inline constexpr std::size_t kMaxReplyBytes = 1 << 20;
// How long the client waits for the whole reply once its request is written.
inline constexpr std::chrono::seconds kReplyTimeout{10};
// Deepest JSON nesting either side reads.
inline constexpr unsigned kMaxDepth = 128;

struct Request {
  struct Status {};
  struct Down {};
  std::variant<Status, Down> value;
};

enum class ProblemKind : std::uint8_t { IdentityChanged, OrgVouchMissing, Denied, Other };

struct Problem {
  std::string device;
  ProblemKind kind = ProblemKind::Other;
  std::uint64_t since_secs = 0;
  std::string message;
  bool operator==(const Problem&) const = default;
};

struct Response {
  // Members have no initialisers so that the variants stay default-constructible here.
  struct Status {
    std::string range;
    std::string domain;
    std::uint64_t sessions;
    std::uint64_t uptime_secs;
    std::vector<Problem> problems;
    std::optional<std::string> last_error;
  };
  struct Ok {};
  struct Err {
    std::string message;
  };
  std::variant<Status, Ok, Err> value;
};

// Compact JSON, tag first, members in declared order, without the line feed. "last_error" is
// always written (null when absent).
std::string encode_request(const Request& r);
std::string encode_response(const Response& r);

// Reads one whole message; white space around the object (the closing line feed) is allowed,
// anything else after it is not. Errors are the JSON reader's descriptions.
dorv::Result<Request> decode_request(std::string_view text);
dorv::Result<Response> decode_response(std::string_view text);

}  // namespace dorv_cli::netctl
