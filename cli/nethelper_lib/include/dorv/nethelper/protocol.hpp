// The messages of the network helper's socket: one request line, one reply line, and after a
// successful `up` a stream of length-prefixed packet frames in both directions. Pure codecs; the
// callers do the reading and writing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "dorv/common/error.hpp"

namespace dorv_cli::nethelper {

inline constexpr std::uint32_t kProtocolVersion = 1;
// Longest request line the helper reads (bytes before the line feed).
inline constexpr std::size_t kMaxRequestLine = 8192;
// Longest hello reply the client reads.
inline constexpr std::size_t kMaxHelloReply = 65536;
// Largest packet a frame carries.
inline constexpr std::size_t kMaxFramePacket = 65535;

struct Request {
  // Members have no initialisers so that the variants stay default-constructible here.
  struct Hello {
    std::uint32_t version;
  };
  struct Up {
    std::string range;
    std::string domain;
    bool ipv6;
  };
  struct Down {};
  struct Status {};
  std::variant<Hello, Up, Down, Status> value;
};

// The one network that is up (the helper's lease).
struct Active {
  std::uint32_t uid = 0;
  std::string user;
  std::string range;
  std::string domain;
  std::uint64_t since_secs = 0;
};

struct Response {
  struct Hello {
    std::uint32_t version;
    std::string helper_version;
  };
  struct Up {
    std::string ifname;
    std::uint32_t ifindex;
  };
  struct Status {
    std::optional<Active> active;
  };
  struct Ok {};
  struct Err {
    std::string message;
  };
  std::variant<Hello, Up, Status, Ok, Err> value;
};

// Compact JSON, tag first, without the line feed.
std::string serialize_request(const Request& r);
std::string serialize_response(const Response& r);

// Read one whole line (without its line feed). Errors are the JSON reader's descriptions.
dorv::Result<Request> parse_request(std::string_view line);
dorv::Result<Response> deserialize_response(std::string_view line);
inline dorv::Result<Response> parse_response(std::string_view line) { return deserialize_response(line); }

// `Hello { version: 1, helper_version: "0.2.56" }`, `Ok`, `Status { active: None }`, ...
std::string fmt_response_debug(const Response& r);

// Collects a line one byte at a time, never more than `limit` bytes before the line feed.
class LineReader {
 public:
  enum class Step { more, done, too_long };
  explicit LineReader(std::size_t limit) : limit_(limit) {}
  Step push(char c);
  const std::string& line() const { return line_; }

 private:
  std::size_t limit_;
  std::string line_;
};

// Appends one frame (2-byte big-endian length, then the packet) to `out`. Fails with "packet of N
// bytes exceeds the frame limit" for 65536 bytes or more; an empty packet is never framed.
dorv::Result<void> encode_frame(std::span<const std::uint8_t> packet, std::vector<std::uint8_t>& out);

// Takes whole frames from the front of what has been fed, in order; a partial frame waits.
class FrameReader {
 public:
  void feed(std::span<const std::uint8_t> bytes);
  // The next whole packet, none while incomplete, or "bad frame length 0".
  dorv::Result<std::optional<std::vector<std::uint8_t>>> next();
  std::size_t buffered() const { return buf_.size() - start_; }

 private:
  std::vector<std::uint8_t> buf_;
  std::size_t start_ = 0;
};

}  // namespace dorv_cli::nethelper
