// The console program's one HTTP client for the relay API: HTTP/1.1 over TCP or TLS, a keep-alive
// pool shared by every task, a connect limit and a total limit per request, and TLS checked against
// the built-in roots with the server's host name. It never retries and never follows a redirect.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dorv/common/error.hpp"

namespace dorv_http {

struct HttpClientSettings {
  // Resolving, connecting and the TLS handshake together.
  std::chrono::milliseconds connect_timeout{10'000};
  // From the start of the connection until the reply body has been read completely.
  std::chrono::milliseconds total_timeout{30'000};
  // Roots trusted besides the built-in ones (PEM). Only tests set these.
  std::vector<std::string> extra_roots_pem;
};

// The largest reply body read into memory unless a request names another limit.
inline constexpr std::uint64_t kDefaultBodyLimit = 16 * 1024 * 1024;

// The kind of the body error of a 2xx reply longer than its request's `body_limit`.
inline constexpr std::string_view kBodyTooLarge = "BodyTooLarge";

struct HttpRequest {
  std::string method;  // "GET" or "POST"
  std::string url;     // absolute http:// or https:// URL
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  // Read the body of a 2xx reply into HttpResponse::body. Otherwise the body of a 2xx reply is
  // dropped unread.
  bool read_body = false;
  // The longest 2xx body read. A longer one fails the request with the body error, kind
  // kBodyTooLarge ("body limit exceeded"); a reply that announces such a length is refused
  // before any of its body is read.
  std::uint64_t body_limit = kDefaultBodyLimit;
  // Replies outside 200..299: keep a body of at most this many bytes in HttpResponse::body (0:
  // drop it unread). A longer body, or one that breaks off or runs out of time, is not kept and
  // does not fail the request: the status stands and HttpResponse::body stays empty.
  std::size_t error_body_limit = 0;
};

struct HttpResponse {
  std::uint16_t status = 0;
  std::string body;  // see HttpRequest::read_body and HttpRequest::error_body_limit
};

class HttpClient {
 public:
  struct Impl;

  static dorv::Result<std::shared_ptr<HttpClient>> build(HttpClientSettings settings);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // One request, one attempt. Errors: "error building request for url ({})" (nothing was sent),
  // "error sending request for url ({})" (connection, TLS, time limit, dropped connection) and
  // "error reading response body from url ({})" (a 2xx body that breaks off, runs out of time or
  // passes the request's body limit), each with its causes.
  // Safe to call from several tasks and threads at once.
  boost::asio::awaitable<dorv::Result<HttpResponse>> send(HttpRequest request);

  // Connections opened so far (for tests and benchmarks).
  std::uint64_t connections_opened() const;

  explicit HttpClient(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// Builds a client with the standard settings (10 s to connect, 30 s per request, built-in roots).
dorv::Result<std::shared_ptr<HttpClient>> build_http_client();

// The process's shared client, built on the first call and kept until the process ends.
HttpClient& http_client();

namespace testing {
// Settings the shared client is built with instead of the standard ones. Takes effect only when
// called before the first use of http_client(); returns false when that has already happened.
bool set_shared_client_settings(HttpClientSettings settings);
}  // namespace testing

}  // namespace dorv_http
