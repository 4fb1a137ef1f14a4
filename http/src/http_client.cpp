#include "dorv/http/http_client.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "dorv/http/roots.hpp"
#include "dorv/platform/socket_peek.hpp"

namespace dorv_http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

constexpr std::size_t kHeaderLimit = 64 * 1024;
constexpr std::uint64_t kDrainLimit = 64 * 1024;
constexpr std::size_t kBodyReadSize = 64 * 1024;
constexpr std::size_t kIdlePerOrigin = 8;
constexpr auto kIdleLifetime = std::chrono::seconds(60);

struct Target {
  bool tls = false;
  std::string host;         // for resolving, SNI and the certificate check (no brackets)
  std::string port;
  std::string host_header;  // host[:port] as written in the URL
  std::string target;       // path and query
  bool host_is_ip = false;
  std::string origin() const { return (tls ? "https://" : "http://") + host_header + "|" + port; }
};

dorv::Error build_error(const std::string& url, std::string cause) {
  return dorv::Error(std::move(cause)).context("error building request for url (" + url + ")");
}
dorv::Error send_error(const std::string& url, dorv::Error cause) {
  return std::move(cause).context("error sending request for url (" + url + ")");
}
dorv::Error body_error(const std::string& url, dorv::Error cause) {
  return std::move(cause).context("error reading response body from url (" + url + ")");
}

// 127.0.0.0/8, ::1 and "localhost" names: the only hosts a bearer token may reach over plain http.
bool is_loopback_target(const Target& t) {
  if (t.host_is_ip) {
    boost::system::error_code ec;
    const auto addr = asio::ip::make_address(t.host, ec);
    return !ec && addr.is_loopback();
  }
  std::string lower;
  for (char c : t.host) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  while (!lower.empty() && lower.back() == '.') lower.pop_back();
  return lower == "localhost" || lower.ends_with(".localhost");
}

bool carries_credentials(const HttpRequest& r) {
  for (const auto& [name, value] : r.headers) {
    std::string lower;
    for (char c : name) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    if (lower == "authorization") return true;
  }
  return false;
}

dorv::Error too_large() { return dorv::Error("body limit exceeded", std::string(kBodyTooLarge)); }

dorv::Result<Target> parse_target(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return build_error(url, "invalid URL: " + parsed.error().message());
  const auto& u = *parsed;
  Target t;
  if (u.scheme() == "https") {
    t.tls = true;
  } else if (u.scheme() != "http") {
    return build_error(url, "URL scheme is not allowed");
  }
  if (u.has_userinfo()) return build_error(url, "URL holds user information");
  if (u.encoded_host().empty()) return build_error(url, "URL has no host");
  switch (u.host_type()) {
    case boost::urls::host_type::ipv4:
    case boost::urls::host_type::ipv6:
      t.host_is_ip = true;
      t.host = u.host_address();
      break;
    case boost::urls::host_type::name:
      t.host = u.host_name();
      break;
    default:
      return build_error(url, "URL host is not supported");
  }
  for (unsigned char c : t.host)
    if (c <= 0x20 || c >= 0x7f) return build_error(url, "invalid URL host");
  t.port = u.has_port() && !u.port().empty() ? std::string(u.port()) : (t.tls ? "443" : "80");
  t.host_header = std::string(u.encoded_host_and_port());
  t.target = std::string(u.encoded_target());
  if (t.target.empty() || t.target.front() != '/') t.target.insert(t.target.begin(), '/');
  return t;
}

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Header values travel as written, so a control character (CR and LF above all) would end the
// header line early and let the rest pose as headers of its own.
dorv::Result<void> check_request(const HttpRequest& rq) {
  if (rq.method.empty()) return build_error(rq.url, "empty method");
  for (unsigned char c : rq.method)
    if (!is_token_char(c)) return build_error(rq.url, "invalid method");
  for (const auto& [name, value] : rq.headers) {
    if (name.empty()) return build_error(rq.url, "empty header name");
    for (unsigned char c : name)
      if (!is_token_char(c)) return build_error(rq.url, "invalid header name");
    for (unsigned char c : value)
      if (c < 0x20 || c == 0x7f)
        return build_error(rq.url, "the value of header `" + name + "` holds a control character");
  }
  return {};
}

std::string openssl_error_text() {
  unsigned long e = ERR_get_error();
  if (e == 0) return "unknown TLS error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

struct Conn {
  asio::any_io_executor executor;
  std::optional<beast::tcp_stream> plain;
  std::optional<beast::ssl_stream<beast::tcp_stream>> secure;
  beast::flat_buffer buffer;
  Clock::time_point idle_since;

  beast::tcp_stream& lowest() { return secure ? beast::get_lowest_layer(*secure) : *plain; }

  // A pooled connection the server has closed (or written to unasked) cannot carry a request.
  bool still_usable() {
    if (buffer.size() != 0) return false;
    if (Clock::now() - idle_since > kIdleLifetime) return false;
    auto& sock = lowest().socket();
    if (!sock.is_open()) return false;
    return dorv::platform::stream_socket_quiet(sock.native_handle());
  }
};

// The port of a URL as a number; nullopt for anything but 1 to 5 digits up to 65535.
std::optional<unsigned short> port_number(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<unsigned short>(value);
}

dorv::Error io_cause(const boost::system::error_code& ec, Clock::time_point deadline) {
  if (ec == beast::error::timeout || (ec == asio::error::operation_aborted && Clock::now() >= deadline))
    return dorv::Error("operation timed out");
  if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == http::error::partial_message ||
      ec == asio::error::connection_reset || ec == ssl::error::stream_truncated)
    return dorv::Error("connection closed before message completed");
  return dorv::Error(ec.message());
}

// Only the built-in roots (and a test's own) are trusted: no system store is consulted.
dorv::Result<void> load_roots(SSL_CTX* ctx, const HttpClientSettings& settings) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  if (add_builtin_roots(store) == 0) return dorv::Error("the built-in root certificates could not be read");
  for (const auto& pem : settings.extra_roots_pem)
    if (add_pem_roots(store, pem) == 0) return dorv::Error("an extra root certificate could not be read");
  return {};
}

}  // namespace

struct HttpClient::Impl {
  HttpClientSettings settings;
  // The TLS context, with the trusted roots read into it, is made at the first https request:
  // setting up the TLS library and parsing the built-in bundle take tens of milliseconds, which a
  // command that talks plain http to a loopback relay, or nothing at all, should not pay.
  std::optional<ssl::context> tls;
  std::once_flag roots_once;
  std::optional<dorv::Error> roots_failure;
  std::mutex mu;
  std::map<std::string, std::vector<std::unique_ptr<Conn>>> idle;
  std::atomic<std::uint64_t> opened{0};

  std::unique_ptr<Conn> take_idle(const std::string& origin, const asio::any_io_executor& ex) {
    std::lock_guard lock(mu);
    auto it = idle.find(origin);
    if (it == idle.end()) return nullptr;
    auto& list = it->second;
    while (!list.empty()) {
      std::unique_ptr<Conn> c = std::move(list.back());
      list.pop_back();
      if (c->executor == ex && c->still_usable()) return c;
    }
    return nullptr;
  }

  void give_back(const std::string& origin, std::unique_ptr<Conn> c) {
    c->idle_since = Clock::now();
    c->lowest().expires_never();
    std::lock_guard lock(mu);
    auto& list = idle[origin];
    if (list.size() < kIdlePerOrigin) list.push_back(std::move(c));
  }

  asio::awaitable<dorv::Result<std::unique_ptr<Conn>>> connect(const Target& t, const std::string& url,
                                                               Clock::time_point deadline) {
    auto ex = co_await asio::this_coro::executor;
    auto conn = std::make_unique<Conn>();
    conn->executor = ex;

    std::vector<tcp::endpoint> endpoints;
    // An address given as such needs no resolver (whose first use starts a thread of its own).
    boost::system::error_code aec;
    const auto literal = asio::ip::make_address(t.host, aec);
    const auto port = port_number(t.port);
    if (!aec && port) {
      endpoints.emplace_back(literal, *port);
    } else {
      // The resolver has no timeout of its own: a timer cancels it.
      auto resolver = std::make_shared<tcp::resolver>(ex);
      asio::steady_timer timer(ex);
      timer.expires_at(deadline);
      timer.async_wait([resolver](boost::system::error_code ec) {
        if (!ec) resolver->cancel();
      });
      auto [rec, results] = co_await resolver->async_resolve(t.host, t.port, kAwait);
      timer.cancel();
      if (rec) {
        if (Clock::now() >= deadline) co_return send_error(url, dorv::Error("operation timed out"));
        co_return send_error(url, dorv::Error(rec.message()).context("dns error"));
      }
      for (const auto& r : results) endpoints.push_back(r.endpoint());
    }

    beast::tcp_stream stream(ex);
    stream.expires_at(deadline);
    auto [cec, ep] = co_await stream.async_connect(endpoints, kAwait);
    if (cec) co_return send_error(url, io_cause(cec, deadline).context("error trying to connect"));
    stream.socket().set_option(tcp::no_delay(true));
    opened.fetch_add(1, std::memory_order_relaxed);

    if (!t.tls) {
      conn->plain.emplace(std::move(stream));
      co_return conn;
    }
    std::call_once(roots_once, [this] {
      try {
        tls.emplace(ssl::context::tls_client);
      } catch (const std::exception& e) {
        roots_failure = dorv::Error(std::string("the TLS library could not be set up: ") + e.what());
        return;
      }
      SSL_CTX* ctx = tls->native_handle();
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
      auto loaded = load_roots(ctx, settings);
      if (!loaded) roots_failure = std::move(loaded).error();
    });
    if (roots_failure) co_return send_error(url, dorv::Error(*roots_failure).context("error trying to connect"));
    conn->secure.emplace(std::move(stream), *tls);
    SSL* ssl_handle = conn->secure->native_handle();
    if (!t.host_is_ip && SSL_set_tlsext_host_name(ssl_handle, t.host.c_str()) != 1)
      co_return send_error(url, dorv::Error(openssl_error_text()).context("error trying to connect"));
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl_handle);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    int set = t.host_is_ip ? X509_VERIFY_PARAM_set1_ip_asc(param, t.host.c_str())
                           : X509_VERIFY_PARAM_set1_host(param, t.host.c_str(), t.host.size());
    if (set != 1)
      co_return send_error(url, dorv::Error(openssl_error_text()).context("error trying to connect"));
    SSL_set_verify(ssl_handle, SSL_VERIFY_PEER, nullptr);

    beast::get_lowest_layer(*conn->secure).expires_at(deadline);
    auto [hec] = co_await conn->secure->async_handshake(ssl::stream_base::client, kAwait);
    if (hec) {
      long verify = SSL_get_verify_result(ssl_handle);
      dorv::Error cause = verify != X509_V_OK
                              ? dorv::Error(std::string("invalid peer certificate: ") +
                                            X509_verify_cert_error_string(verify))
                              : io_cause(hec, deadline);
      ERR_clear_error();
      co_return send_error(url, std::move(cause).context("error trying to connect"));
    }
    co_return conn;
  }

  template <class Stream>
  asio::awaitable<dorv::Result<HttpResponse>> exchange(Stream& stream, Conn& conn,
                                                       const http::request<http::string_body>& rq,
                                                       const HttpRequest& request, const std::string& url,
                                                       Clock::time_point deadline, bool& reusable) {
    reusable = false;
    conn.lowest().expires_at(deadline);
    auto [wec, wn] = co_await http::async_write(stream, rq, kAwait);
    if (wec) co_return send_error(url, io_cause(wec, deadline));

    http::response_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    // Which limit applies depends on the status, so the header is read without one.
    parser.body_limit(boost::none);
    auto [hec, hn] = co_await http::async_read_header(stream, conn.buffer, parser, kAwait);
    if (hec) co_return send_error(url, io_cause(hec, deadline));

    HttpResponse out;
    out.status = static_cast<std::uint16_t>(parser.get().result_int());
    const bool success = out.status >= 200 && out.status <= 299;
    // (A 204 or 304 has no body whatever its header says.)
    const auto length = parser.is_done() ? boost::optional<std::uint64_t>() : parser.content_length();
    if (success && request.read_body) {
      // An announced length over the limit is refused before a byte of the body is read.
      if (length && *length > request.body_limit) co_return body_error(url, too_large());
      parser.body_limit(request.body_limit);
      // The parser reads as much as the buffer has room for, and at least 512 bytes: room for a
      // large piece turns thousands of reads of a long body into a few dozen.
      conn.buffer.reserve(kBodyReadSize);
      auto [bec, bn] = co_await http::async_read(stream, conn.buffer, parser, kAwait);
      if (bec == http::error::body_limit) co_return body_error(url, too_large());
      if (bec) co_return body_error(url, io_cause(bec, deadline));
      out.body = std::move(parser.get().body());
      reusable = parser.keep_alive();
      co_return out;
    }
    if (!success && request.error_body_limit > 0 && !parser.is_done()) {
      // Kept only when it arrives whole within its bound; otherwise the status alone answers
      // and the connection, whose reply may be unfinished, is not reused.
      if (length && *length > request.error_body_limit) co_return out;
      parser.body_limit(static_cast<std::uint64_t>(request.error_body_limit));
      auto [eec, en] = co_await http::async_read(stream, conn.buffer, parser, kAwait);
      if (eec) co_return out;
      out.body = std::move(parser.get().body());
      reusable = parser.keep_alive();
      co_return out;
    }
    // The body is not wanted. Reading a small one to its end keeps the connection for the next
    // request; a failure there only costs the connection.
    if (!parser.is_done()) {
      auto remaining = parser.content_length_remaining();
      if (parser.chunked() || (remaining && *remaining <= kDrainLimit)) {
        parser.body_limit(kDrainLimit);
        auto [dec, dn] = co_await http::async_read(stream, conn.buffer, parser, kAwait);
        if (dec) co_return out;
      } else {
        co_return out;
      }
    }
    reusable = parser.keep_alive();
    co_return out;
  }
};

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpClient::~HttpClient() = default;

std::uint64_t HttpClient::connections_opened() const {
  return impl_->opened.load(std::memory_order_relaxed);
}

dorv::Result<std::shared_ptr<HttpClient>> HttpClient::build(HttpClientSettings settings) {
  auto impl = std::make_unique<Impl>();
  impl->settings = std::move(settings);
  return std::make_shared<HttpClient>(std::move(impl));
}

boost::asio::awaitable<dorv::Result<HttpResponse>> HttpClient::send(HttpRequest request) {
  const std::string& url = request.url;
  if (auto checked = check_request(request); !checked) co_return std::move(checked).error();
  DORV_CO_TRY_AS(Target target, parse_target(url));
  if (!target.tls && carries_credentials(request) && !is_loopback_target(target))
    co_return dorv::Error("refusing to send the API token in the clear to " + target.host +
                          ": a plain http:// relay URL is only allowed for this machine (loopback); "
                          "use the relay's https:// URL");

  http::request<http::string_body> rq;
  rq.method_string(request.method);
  rq.target(target.target);
  rq.version(11);
  rq.set(http::field::host, target.host_header);
  rq.set(http::field::user_agent, "dorv/" DORV_VERSION);
  rq.set(http::field::accept, "*/*");
  for (const auto& [name, value] : request.headers) rq.set(name, value);
  if (request.body) {
    rq.body() = std::move(*request.body);
    rq.prepare_payload();
  } else if (request.method == "POST") {
    rq.content_length(0);
  }

  const auto start = Clock::now();
  const auto deadline = start + impl_->settings.total_timeout;
  const auto connect_deadline = std::min(deadline, start + impl_->settings.connect_timeout);
  const std::string origin = target.origin();

  auto ex = co_await asio::this_coro::executor;
  std::unique_ptr<Conn> conn = impl_->take_idle(origin, ex);
  if (!conn) {
    DORV_CO_TRY_AS(conn, co_await impl_->connect(target, url, connect_deadline));
  }

  bool reusable = false;
  // (Kept as two statements: g++ 12 mishandles co_await in both arms of a conditional.)
  std::optional<dorv::Result<HttpResponse>> result;
  if (conn->secure) {
    result.emplace(co_await impl_->exchange(*conn->secure, *conn, rq, request, url, deadline, reusable));
  } else {
    result.emplace(co_await impl_->exchange(*conn->plain, *conn, rq, request, url, deadline, reusable));
  }
  if (reusable) {
    impl_->give_back(origin, std::move(conn));
  } else {
    boost::system::error_code ignored;
    conn->lowest().socket().close(ignored);
  }
  co_return std::move(*result);
}

dorv::Result<std::shared_ptr<HttpClient>> build_http_client() { return HttpClient::build({}); }

namespace {
std::mutex g_shared_mu;
bool g_shared_built = false;
std::optional<HttpClientSettings> g_shared_settings;

std::shared_ptr<HttpClient> build_shared() {
  HttpClientSettings settings;
  {
    std::lock_guard lock(g_shared_mu);
    g_shared_built = true;
    if (g_shared_settings) settings = *g_shared_settings;
  }
  auto built = HttpClient::build(settings);
  if (built) return std::move(built).value();
  // The fallback keeps the certificate and host-name checks and the time limits: a client that
  // trusted anything, or waited forever, would be worse than none.
  auto fallback = HttpClient::build({});
  if (fallback) return std::move(fallback).value();
  std::fprintf(stderr, "internal error: the HTTP client could not be built: %s\n",
               fallback.error().joined().c_str());
  std::abort();
}
}  // namespace

HttpClient& http_client() {
  // Never destroyed: pooled connections belong to the runtime's io_context, which may be gone by
  // the time static objects are torn down.
  static auto* const shared = new std::shared_ptr<HttpClient>(build_shared());
  return **shared;
}

bool testing::set_shared_client_settings(HttpClientSettings settings) {
  std::lock_guard lock(g_shared_mu);
  if (g_shared_built) return false;
  g_shared_settings = std::move(settings);
  return true;
}

}  // namespace dorv_http
