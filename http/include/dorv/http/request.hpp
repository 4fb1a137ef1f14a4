// The one way every relay API request is made and every reply judged: the URL from the relay's
// base URL and an endpoint path, the bearer header, compact JSON bodies, the status texts and the
// decoding of reply records.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "dorv/http/http_client.hpp"
#include "dorv/common/error.hpp"
#include "dorv/common/json.hpp"

namespace dorv_http {

// `relay_url` with every trailing "/" removed; nothing else is changed or checked.
std::string base_url(std::string_view relay_url);

// One path segment: every byte outside ASCII letters, digits and "-._~" percent-encoded (upper-case
// hex), and "." or ".." written with "%2E" so that it cannot climb the path.
std::string path_segment(std::string_view value);

// "{op}: unauthorized (401) — …", "{op}: forbidden (403) — …" or "{op}: request failed with status {}".
dorv::Error status_error(std::string_view op, std::uint16_t status);

// "error decoding response body", with the reader's message as its cause.
dorv::Error decode_error(dorv::Error cause);

constexpr bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

enum class Method { Get, Post };

struct ApiRequest {
  // A constructor rather than an aggregate: g++ 12 corrupts an aggregate temporary that is passed
  // by value to a coroutine inside a co_await expression (`co_await f({...})`).
  ApiRequest(Method method, std::string path, std::optional<std::string> body = std::nullopt,
             bool read_body = false)
      : method(method), path(std::move(path)), body(std::move(body)), read_body(read_body) {}

  Method method = Method::Get;
  std::string path;                   // begins with "/api/" (segments already encoded)
  std::optional<std::string> body;    // compact JSON, sent as application/json
  bool read_body = false;             // the endpoint has a reply record
};

// Sends the request once through `client` (the shared client unless a test passes its own). The
// result is the status and, for a 2xx reply of an endpoint with a record, the body; a transport
// failure is the client's own error.
boost::asio::awaitable<dorv::Result<HttpResponse>> send_api_request(std::string_view relay_url,
                                                                    std::string_view api_token,
                                                                    ApiRequest request);
boost::asio::awaitable<dorv::Result<HttpResponse>> send_api_request(HttpClient& client,
                                                                    std::string_view relay_url,
                                                                    std::string_view api_token,
                                                                    ApiRequest request);

// Decodes a reply body into a record by the reply rules (unknown members skipped, duplicates and
// missing members refused, at most 128 levels, nothing but white space after the value).
template <class T>
dorv::Result<T> decode_reply(std::string_view body) {
  dorv::json::ParseOptions options;
  options.max_depth = 128;
  auto r = dorv::json::from_str<T>(body, options);
  if (!r) return decode_error(std::move(r).error());
  return r;
}

}  // namespace dorv_http
