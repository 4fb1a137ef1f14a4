/*
 * Holds the text and value helpers behind the relay connection: building and parsing its URL,
 * vetting the host and header value, making random ids, and wording errors. For a connect,
 * relay_ws_url joins the configured base with connect_path, parse_ws_url splits the result into a
 * WsTarget, and is_loopback_host decides whether a plain target is acceptable. relay_fallback and
 * setup_failure_reason form a pair, linked by the error kind that one sets and the other looks
 * for. The functions keep no state between calls.
 */
#include <sodium.h>

#include <boost/url/parse.hpp>

#include "dorv/session/relay.hpp"
#include "dorv/session/relay_ws.hpp"
#include "dorv/session/opkey.hpp"

namespace dorv_session {

std::string relay_ws_url(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string out;
  if (base.starts_with("https")) {
    out = "wss";
    out.append(base.substr(5));
  } else if (base.starts_with("http")) {
    out = "ws";
    out.append(base.substr(4));
  } else {
    // Any other base, such as one already starting with wss, passes unchanged; parse_ws_url later
    // rejects schemes it does not support.
    out = std::string(base);
  }
  out.append(path);
  return out;
}

std::string encode_query_value(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes must be unsigned: a negative char would index outside the hex table. UTF-8 is
  // escaped byte by byte, so é (C3 A9) becomes %C3%A9 and a space becomes %20.
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string connect_path(std::string_view device_id) {
  return "/connect?device=" + encode_query_value(device_id);
}

// Judges the text alone, with no name lookup, so a name that merely resolves to a loopback address
// does not count.
bool is_loopback_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string lower;
  for (char c : host) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  while (!lower.empty() && lower.back() == '.') lower.pop_back();
  if (lower == "localhost" || lower.ends_with(".localhost")) return true;
  // Only these two IPv6 spellings are accepted. Any other, such as a mapped IPv4 address, fails
  // the dotted-quad parse below at its first colon or letter.
  if (lower == "::1" || lower == "0:0:0:0:0:0:0:1") return true;
  // 127.0.0.0/8 in dotted-quad form.
  unsigned parts[4];
  int n = 0;
  std::size_t i = 0;
  while (n < 4) {
    unsigned v = 0;
    std::size_t digits = 0;
    // Up to four digits are read so that an overlong part is seen and refused by the digits > 3
    // test, while v stays far too small to overflow.
    while (i < lower.size() && lower[i] >= '0' && lower[i] <= '9' && digits < 4) {
      v = v * 10 + static_cast<unsigned>(lower[i] - '0');
      ++i;
      ++digits;
    }
    if (digits == 0 || digits > 3 || v > 255) return false;
    parts[n++] = v;
    if (n < 4) {
      if (i >= lower.size() || lower[i] != '.') return false;
      ++i;
    }
  }
  return i == lower.size() && parts[0] == 127;
}

// Tab and bytes from 0x80 up are allowed; the other control characters, CR and LF among them, are
// not. An empty value passes.
bool is_valid_header_value(std::string_view value) {
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

dorv::Result<WsTarget> parse_ws_url(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return dorv::Error("URL error: " + parsed.error().message());
  const auto& u = *parsed;
  WsTarget t;
  const std::string scheme(u.scheme());
  if (scheme == "wss") t.secure = true;
  else if (scheme != "ws") return dorv::Error("URL error: URL scheme not supported");
  if (!u.has_authority() || u.host().empty()) return dorv::Error("URL error: no host name in the URL");
  // An IPv6 host is stored without brackets, the form needed for address parsing and the TLS
  // check; host_header keeps them.
  t.host = u.host_type() == boost::urls::host_type::ipv6 ? std::string(u.encoded_host_address())
                                                         : std::string(u.host());
  if (u.has_port()) {
    const auto port = u.port();
    // The length limit keeps v at 99999 or less, so the sum cannot overflow before the range test;
    // 70000 passes here and is refused there. A colon with no digits after it is an error, not the
    // default port.
    if (port.empty() || port.size() > 5) return dorv::Error("URL error: invalid port number");
    unsigned long v = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return dorv::Error("URL error: invalid port number");
      v = v * 10 + static_cast<unsigned long>(c - '0');
    }
    if (v > 65535) return dorv::Error("URL error: invalid port number");
    t.port = static_cast<std::uint16_t>(v);
    t.host_header = std::string(u.encoded_host_and_port());
  } else {
    t.port = t.secure ? 443 : 80;
    t.host_header = std::string(u.encoded_host());
  }
  // The request target needs at least a slash, so an empty path with query a=1 becomes "/?a=1". A
  // fragment is not carried over.
  t.target = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
  if (u.has_query()) {
    t.target += '?';
    t.target += std::string(u.encoded_query());
  }
  return t;
}

std::string new_session_id() { return random_secret(); }

std::string random_secret() {
  std::uint8_t b[16];
  randombytes_buf(b, sizeof b);
  return dorv_session::opkey::b64url(b, sizeof b);
}

// The reason code travels as the error's message, and the kind marks it so that
// setup_failure_reason can find it again.
dorv::Error relay_fallback(std::string reason_code) {
  return dorv::Error(std::move(reason_code), std::string(kRelayFallbackKind));
}

// Returns the message of the first link in the chain that has the fallback kind, so context around
// it does not matter; a chain without one gives "setup_failed".
std::string setup_failure_reason(const dorv::Error& error) {
  for (const auto& link : error.chain())
    if (link.kind == kRelayFallbackKind) return link.message;
  return "setup_failed";
}

// The names are looked up by the enum's numeric value, so their order must follow ErrorCode. A
// value past the end gives "Unknown".
std::string_view error_code_name(control::ErrorCode code) {
  static constexpr std::string_view names[] = {
      "ProtoUnsupported", "OfferRejectedTurnHost", "OfferRejectedAuthz", "Malformed", "AgentOffline",
      "AgentOutdated",    "RateLimited",           "FeatureRequired",    "Internal",  "Unknown"};
  const auto i = static_cast<std::size_t>(code);
  return i < std::size(names) ? names[i] : "Unknown";
}

control::ControlMessage hello_message() {
  control::ControlMessage::Hello h;
  h.proto = kProtocolVersion;
  h.role = control::PeerRole::Operator;
  h.version = std::string(kOperatorVersion);
  return control::ControlMessage(std::move(h));
}

// An HTTP status is considered before the time-out flag. A status without its own text, such as
// 502, falls through to the general message, which carries the underlying error.
dorv::Error relay_connect_error(const WsConnectFailure& failure) {
  if (failure.http_status) {
    switch (*failure.http_status) {
      case 401:
        return dorv::Error(
            "unauthorized (401) — your API token is missing, invalid, or expired. Re-run `dorv login` "
            "with a fresh token from the dashboard.");
      case 403:
        return dorv::Error("forbidden (403) — your token can't access this device (check your role or org).");
      case 404:
        return dorv::Error("device not found (404) — see `dorv devices`.");
      default:
        break;
    }
  }
  if (failure.timed_out)
    return dorv::Error("connecting to the relay failed: " + failure.error.joined() +
                       "; check the relay URL in your configuration and your network, then retry");
  return dorv::Error("connecting to the relay failed: " + failure.error.joined());
}

}  // namespace dorv_session
