// Reply bodies and their limits in the HTTP client: the per-request limit of a 2xx body in every
// framing (length, chunks, until the close), and the bounded body of a reply outside 200..299,
// against a raw loopback server that sends exactly the bytes a case names.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "dorv/http/http_client.hpp"
#include "support/lab_relay.hpp"

namespace api = dorv_http;
using namespace std::chrono_literals;

namespace {

struct RawReply {
  std::string bytes;   // status line, headers and body exactly as sent
  bool close = false;  // close the connection after it
  bool hold = false;   // keep the connection open, unanswered further, until the peer closes
};

// Answers each request by its path with the bytes of a RawReply; one thread per connection.
class RawServer {
 public:
  explicit RawServer(std::map<std::string, RawReply> replies) : replies_(std::move(replies)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0)
      throw std::runtime_error("raw server: bind/listen failed");
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~RawServer() {
    stop_ = true;
    acceptor_.join();
    {
      std::lock_guard lock(mu_);
      for (int c : conns_) ::shutdown(c, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
    ::close(fd_);
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int accepted() const { return accepted_; }

 private:
  void accept_loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++accepted_;
      std::lock_guard lock(mu_);
      conns_.push_back(c);
      workers_.emplace_back([this, c] { serve(c); });
    }
  }

  // Closed under the lock, so that the destructor never shuts down a number the system has since
  // handed to another socket.
  void finish(int c) {
    std::lock_guard lock(mu_);
    ::shutdown(c, SHUT_RDWR);
    ::close(c);
    std::erase(conns_, c);
  }

  void serve(int c) {
    std::string in;
    char buf[4096];
    for (;;) {
      std::size_t end;
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) return finish(c);
        in.append(buf, static_cast<std::size_t>(n));
      }
      const std::string head = in.substr(0, end);
      in.erase(0, end + 4);
      const auto sp1 = head.find(' ');
      const std::string path = head.substr(sp1 + 1, head.find(' ', sp1 + 1) - sp1 - 1);
      auto it = replies_.find(path);
      const RawReply reply = it == replies_.end() ? RawReply{"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"}
                                                  : it->second;
      for (std::size_t off = 0; off < reply.bytes.size();) {
        ssize_t n = ::send(c, reply.bytes.data() + off, reply.bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return finish(c);
        off += static_cast<std::size_t>(n);
      }
      if (reply.hold)
        while (::recv(c, buf, sizeof buf, 0) > 0) {
        }
      if (reply.close || reply.hold) return finish(c);
    }
  }

  std::map<std::string, RawReply> replies_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> conns_;
  std::vector<std::thread> workers_;
};

std::string with_length(const std::string& status, const std::string& body) {
  return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The body in chunks of at most `piece` bytes.
std::string chunked(const std::string& status, const std::string& body, std::size_t piece = 1000) {
  std::string out = "HTTP/1.1 " + status + "\r\nTransfer-Encoding: chunked\r\n\r\n";
  char size[32];
  for (std::size_t off = 0; off < body.size(); off += piece) {
    const std::string part = body.substr(off, piece);
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    out += size + part + "\r\n";
  }
  return out + "0\r\n\r\n";
}

std::string until_close(const std::string& status, const std::string& body) {
  return "HTTP/1.1 " + status + "\r\nConnection: close\r\n\r\n" + body;
}

std::shared_ptr<api::HttpClient> client() {
  api::HttpClientSettings s;
  s.connect_timeout = 2s;
  s.total_timeout = 3s;
  auto c = api::HttpClient::build(std::move(s));
  EXPECT_TRUE(c.ok());
  return std::move(c).value();
}

dorv::Result<api::HttpResponse> get(api::HttpClient& c, std::string url, bool read_body, std::uint64_t body_limit,
                                   std::size_t error_body_limit) {
  api::HttpRequest rq;
  rq.method = "GET";
  rq.url = std::move(url);
  rq.read_body = read_body;
  rq.body_limit = body_limit;
  rq.error_body_limit = error_body_limit;
  return dorv_test::run_sync(c.send(std::move(rq)));
}

}  // namespace

TEST(ApiBody, TwoHundredBodiesKeepTheirRequestsLimitInEveryFraming) {
  const std::string at(100, 'a');
  const std::string over(101, 'b');
  RawServer server({
      {"/length-at", {with_length("200 OK", at)}},
      {"/length-over", {with_length("200 OK", over)}},
      {"/chunked-at", {chunked("200 OK", at, 30)}},
      {"/chunked-over", {chunked("200 OK", over, 30)}},
      {"/close-at", {until_close("200 OK", at), true}},
      {"/close-over", {until_close("200 OK", over), true}},
      // A gigabyte announced and never sent: refused from the header, not left to time out.
      {"/announced", {"HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\nxyz", false, true}},
  });
  struct Case {
    const char* path;
    std::uint64_t limit;
    bool ok;
  } cases[] = {
      {"/length-at", 100, true},  {"/length-over", 100, false}, {"/chunked-at", 100, true},
      {"/chunked-over", 100, false}, {"/close-at", 100, true},  {"/close-over", 100, false},
      {"/announced", api::kDefaultBodyLimit, false},
  };
  auto c = client();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.path);
    const auto start = std::chrono::steady_clock::now();
    auto r = get(*c, server.url(k.path), true, k.limit, 0);
    if (k.ok) {
      ASSERT_TRUE(r.ok()) << r.error().joined();
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->body, at);
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().has_kind(api::kBodyTooLarge));
    EXPECT_EQ(r.error().message(), "error reading response body from url (" + server.url(k.path) + ")");
    EXPECT_EQ(r.error().causes(), std::vector<std::string>{"body limit exceeded"});
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);  // refused, not timed out
  }
  // A body that is not read is not held to the limit.
  auto unread = get(*c, server.url("/length-over"), false, 1, 0);
  ASSERT_TRUE(unread.ok());
  EXPECT_EQ(unread->body, "");
}

TEST(ApiBody, BodiesOutsideTwoHundredAreKeptOnlyWhenAskedForAndShort) {
  const std::string slow_down = R"({"status":"slow_down","interval":7})";
  RawServer server({
      {"/429", {with_length("429 Too Many Requests", slow_down)}},
      {"/429-chunked", {chunked("429 Too Many Requests", slow_down, 10)}},
      {"/429-long", {with_length("429 Too Many Requests", std::string(65, 'x'))}},
      {"/429-long-chunked", {chunked("429 Too Many Requests", std::string(65, 'x'), 10)}},
      {"/503-cut", {"HTTP/1.1 503 Service Unavailable\r\nContent-Length: 100\r\n\r\nshort", true}},
      {"/503-stalled", {"HTTP/1.1 503 Service Unavailable\r\nContent-Length: 100\r\n\r\nshort", false, true}},
  });
  auto c = client();
  struct Case {
    const char* path;
    std::size_t error_limit;
    std::uint16_t status;
    std::string body;
  } cases[] = {
      {"/429", 64, 429, slow_down},
      {"/429", 0, 429, ""},  // not asked for: dropped unread, as every other request has it
      {"/429-chunked", 64, 429, slow_down},
      {"/429-long", 64, 429, ""},
      {"/429-long-chunked", 64, 429, ""},
      {"/503-cut", 1024, 503, ""},
      {"/503-stalled", 1024, 503, ""},  // the time limit ends the read; the status still answers
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.path) + " limit " + std::to_string(k.error_limit));
    auto r = get(*c, server.url(k.path), true, api::kDefaultBodyLimit, k.error_limit);
    ASSERT_TRUE(r.ok()) << r.error().joined();
    EXPECT_EQ(r->status, k.status);
    EXPECT_EQ(r->body, k.body);
  }

  // A kept body leaves the connection ready for the next request.
  RawServer fresh({{"/429", {with_length("429 Too Many Requests", slow_down)}}, {"/ok", {with_length("200 OK", "{}")}}});
  auto d = client();
  ASSERT_EQ(get(*d, fresh.url("/429"), true, api::kDefaultBodyLimit, 64)->body, slow_down);
  ASSERT_EQ(get(*d, fresh.url("/ok"), true, api::kDefaultBodyLimit, 64)->body, "{}");
  EXPECT_EQ(d->connections_opened(), 1u);
  EXPECT_EQ(fresh.accepted(), 1);
}
