// The request pattern and the HTTP client against the lab relay: URLs, headers, keep-alive,
// transport failures, time limits and TLS checks.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "dorv/http/http_client.hpp"
#include "dorv/http/request.hpp"
#include "support/lab_relay.hpp"

namespace api = dorv_http;
using dorv_test::LabRelay;
using dorv_test::LabRelayOptions;
using dorv_test::run_sync;
using namespace std::chrono_literals;

namespace {

// The error text is read only when the check fails, because gtest evaluates the streamed part on
// failure alone. EXPECT is used since ASSERT returns void and cannot stand in a function with a
// result.
std::shared_ptr<api::HttpClient> client(api::HttpClientSettings s = {}) {
  auto c = api::HttpClient::build(std::move(s));
  EXPECT_TRUE(c.ok()) << c.error().joined();
  return std::move(c).value();
}

// Runs the coroutine to its end before returning. That matters because send_api_request takes the
// base and token as string views, and callers pass temporaries that live only until the end of
// their own statement.
dorv::Result<api::HttpResponse> get(api::HttpClient& c, const std::string& base, const std::string& path,
                                   const std::string& token = "lab-token", bool read_body = true) {
  return run_sync(api::send_api_request(c, base, token, {api::Method::Get, path, std::nullopt, read_body}));
}

}  // namespace

TEST(ApiPath, SegmentsAreEncodedWithTheDotRule) {
  // Only a segment that is exactly one or two dots has its dots escaped; three dots, or dots among
  // other characters, pass unchanged. Other bytes are judged singly, so the two UTF-8 bytes C3 A9
  // become %C3%A9, and a slash becomes %2F and cannot start a new segment.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"dev_Ab-9", "dev_Ab-9"}, {"a.b~c", "a.b~c"},     {".", "%2E"},          {"..", "%2E%2E"},
      {"...", "..."},           {"a/b", "a%2Fb"},       {"a b?#%", "a%20b%3F%23%25"},
      {"\xc3\xa9", "%C3%A9"},   {"x+y=z", "x%2By%3Dz"}, {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(api::path_segment(c.in), c.out) << c.in;
}

TEST(ApiStatus, TextsByStatus) {
  EXPECT_EQ(api::status_error("who am I", 401).message(),
            "who am I: unauthorized (401) \u2014 your API token is missing, invalid, or expired. "
            "Re-run `dorv login` (it opens your browser to sign this machine in).");
  EXPECT_EQ(api::status_error("list devices", 403).message(),
            "list devices: forbidden (403) \u2014 your token lacks permission (check your role).");
  EXPECT_EQ(api::status_error("list devices", 502).message(), "list devices: request failed with status 502");
  // Any status besides 401 and 403 takes the general text, even one below 400.
  EXPECT_EQ(api::status_error("x", 304).message(), "x: request failed with status 304");
}

TEST(ApiHttp, TrailingSlashesAreTrimmedAndTheBearerTokenIsSent) {
  LabRelay relay;
  auto c = client();
  // Each base must give the same request path; an untrimmed slash would show up as a doubled one
  // at the relay.
  for (const char* suffix : {"", "/", "//"}) {
    auto r = get(*c, relay.url() + suffix, "/api/devices/" + api::path_segment(".."));
    ASSERT_TRUE(r.ok()) << r.error().joined();
    EXPECT_EQ(r->status, 404);  // no device named ".." — but the path reached the relay intact
  }
  auto r = get(*c, relay.url(), "/api/me");
  ASSERT_TRUE(r.ok()) << r.error().joined();
  EXPECT_EQ(r->status, 200);
  EXPECT_NE(r->body.find("\"org\""), std::string::npos);
  // Taken before the wrong-token request below, so it holds the three device lookups and one
  // /api/me.
  auto reqs = relay.requests();
  ASSERT_EQ(reqs.size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(reqs[i].path, "/api/devices/%2E%2E");
  EXPECT_EQ(reqs[3].auth, "ok");
  EXPECT_EQ(get(*c, relay.url(), "/api/me", "wrong-token")->status, 401);
}

TEST(ApiHttp, PostBodiesAreJsonAndBodylessPostsSendNone) {
  LabRelay relay;
  auto c = client();
  auto with = run_sync(api::send_api_request(*c, relay.url(), "lab-token",
                                             {api::Method::Post, "/api/devices/update",
                                              std::string(R"({"deviceIds":["dev_alpha"]})"), true}));
  ASSERT_TRUE(with.ok()) << with.error().joined();
  EXPECT_EQ(with->body, R"({"results":[{"deviceId":"dev_alpha","state":"sent"}]})");
  // No body means no content-type header, yet the request still states a content-length of 0. With
  // read_body false the reply's status arrives and its body stays empty.
  auto without = run_sync(api::send_api_request(*c, relay.url(), "lab-token",
                                                {api::Method::Post, "/api/devices/dev_beta/revoke", std::nullopt, false}));
  ASSERT_TRUE(without.ok()) << without.error().joined();
  EXPECT_EQ(without->status, 200);
  EXPECT_EQ(without->body, "");  // dropped unread
  auto reqs = relay.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].headers["content-type"], "application/json");
  EXPECT_EQ(reqs[0].body, R"({"deviceIds":["dev_alpha"]})");
  // Looked up with count, since indexing a map would insert the missing key and hide its absence.
  EXPECT_EQ(reqs[1].headers.count("content-type"), 0u);
  EXPECT_EQ(reqs[1].headers["content-length"], "0");
  EXPECT_EQ(reqs[1].body, "");
}

TEST(ApiHttp, ControlCharactersInHeaderValuesAreRefusedBeforeAnythingIsSent) {
  LabRelay relay;
  auto c = client();
  // The NUL case gives its length explicitly, as a plain literal would end at the NUL. A line
  // break would end the header and let the rest of the token pass as a header of its own; DEL and
  // tab are refused as well.
  for (std::string token : std::vector<std::string>{"tok\r\nX-Injected: 1", "tok\n", "tok\r", std::string("t\0k", 3), "tok\x7f", "t\tk"}) {
    auto r = get(*c, relay.url(), "/api/me", token);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "error building request for url (" + relay.url() + "/api/me)");
    EXPECT_EQ(r.error().causes(), std::vector<std::string>{"the value of header `Authorization` holds a control character"});
    EXPECT_EQ(r.error().joined().find("tok"), std::string::npos);  // the token is not echoed
  }
  // Zero on both sides shows that the header check comes before any connection is opened, not
  // merely before the request is written.
  EXPECT_EQ(relay.accepted_connections(), 0);
  EXPECT_EQ(c->connections_opened(), 0u);
}

TEST(ApiHttp, TwentyRequestsInARowShareOneConnection) {
  LabRelay relay;
  auto c = client();
  for (int i = 0; i < 20; ++i) {
    // A mix of record replies, error statuses and unread bodies: each leaves the connection usable.
    auto r = i % 3 == 0 ? get(*c, relay.url(), "/api/devices")
             : i % 3 == 1 ? get(*c, relay.url(), "/api/me", "bad")
                          : get(*c, relay.url(), "/api/me", "lab-token", false);
    // A 401 is still an ok result: only a failure to get a reply makes an error here, and the
    // status is left to the caller.
    ASSERT_TRUE(r.ok()) << r.error().joined();
  }
  // With i from 0 to 19 the mix is 7 device lists, 7 refused tokens and 6 unread bodies. Bytes of
  // one reply left on the connection would be taken for the start of the next, so reuse depends on
  // each body being consumed.
  EXPECT_EQ(relay.requests().size(), 20u);
  EXPECT_EQ(relay.accepted_connections(), 1);
  EXPECT_EQ(c->connections_opened(), 1u);
}

TEST(ApiHttp, ARedirectIsAStatusAndIsNotFollowed) {
  LabRelay target;
  LabRelayOptions o;
  // The target must be running before this script is built, because its URL, port included, is
  // written into the Location header.
  o.script_json = R"({"routes":[{"method":"GET","path":"/api/me","status":302,
                      "headers":{"Location":")" + target.url() + R"(/api/me"}}]})";
  LabRelay relay(o);
  auto c = client();
  auto r = get(*c, relay.url(), "/api/me");
  ASSERT_TRUE(r.ok()) << r.error().joined();
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(api::status_error("who am I", r->status).message(), "who am I: request failed with status 302");
  // Following the redirect would have opened a connection here, carrying the request to a host the
  // caller did not name.
  EXPECT_EQ(target.accepted_connections(), 0);
}

TEST(ApiHttp, TransportFailuresNameTheUrlAndTheirCause) {
  LabRelayOptions o;
  o.script_json = R"({"routes":[
      {"path":"/api/stall","stall":true},
      {"path":"/api/stall-body","stallBody":true,"status":200,"body":"{\"devices\":[]}"},
      {"path":"/api/close","close":true},
      {"path":"/api/slow","delay":0.3,"status":200,"body":"{}"}]})";
  LabRelay relay(o);
  // One second is long enough for the 0.3 s reply of /api/slow and short enough to end both stalls
  // quickly.
  auto c = client({.connect_timeout = 1s, .total_timeout = 1s, .extra_roots_pem = {}});
  // The first text tells how far the exchange got: a stall before the headers is a sending error,
  // while a stall after them is a body-reading error, though both end in the same timeout cause.
  struct Case {
    const char* path;
    const char* first;
    const char* cause;
  } cases[] = {
      {"/api/stall", "error sending request for url", "operation timed out"},
      {"/api/stall-body", "error reading response body from url", "operation timed out"},
      {"/api/close", "error sending request for url", "connection closed before message completed"},
  };
  for (const auto& k : cases) {
    auto start = std::chrono::steady_clock::now();
    auto r = get(*c, relay.url(), k.path);
    ASSERT_FALSE(r.ok()) << k.path;
    EXPECT_EQ(r.error().message(), std::string(k.first) + " (" + relay.url() + k.path + ")");
    EXPECT_EQ(r.error().causes().back(), k.cause) << k.path;
    // Well above the 1 s limit, to leave room for a loaded machine while still catching a wait
    // that does not end.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
  // Below the limit a slow reply is fine, and no failed request was ever repeated.
  EXPECT_TRUE(get(*c, relay.url(), "/api/slow").ok());
  // Three failures and the slow success make four; a retry of any of them would raise the count.
  auto reqs = relay.requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].path, "/api/stall");
  EXPECT_EQ(reqs[1].path, "/api/stall-body");

  // Stopped only after the request log is checked. The client then has to connect anew, so the
  // failure is one of connecting, which is the outermost cause and therefore front().
  relay.stop();
  auto refused = get(*c, relay.url(), "/api/me");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "error sending request for url (" + relay.url() + "/api/me)");
  EXPECT_EQ(refused.error().causes().front(), "error trying to connect");
}

TEST(ApiHttp, ATokenIsSentOverPlainHttpToLoopbackOnly) {
  LabRelay relay;
  auto c = client();
  // Searches from the end because the scheme has a colon too; the result keeps its colon, as in
  // ":8080", and can be appended to a bare host.
  const std::string port = relay.url().substr(relay.url().rfind(':'));
  // 0.0.0.0 reaches this machine too, so only the refusal keeps the request from arriving.
  auto r = get(*c, "http://0.0.0.0" + port, "/api/me");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "refusing to send the API token in the clear to 0.0.0.0: a plain http:// relay URL is only allowed for "
            "this machine (loopback); use the relay's https:// URL");
  EXPECT_EQ(relay.accepted_connections(), 0);
  for (const std::string host : {"localhost", "127.0.0.1"}) {
    auto ok = get(*c, "http://" + host + port, "/api/me");
    ASSERT_TRUE(ok.ok()) << host << ": " << ok.error().joined();
  }
}

TEST(ApiHttp, BadUrlsFailBeforeSending) {
  auto c = client();
  // In turn: another scheme, no scheme at all, user info before the host, and an empty host.
  for (const char* url : {"ftp://127.0.0.1:1", "not a url", "http://user:pw@127.0.0.1:1", "http:///x"}) {
    auto r = get(*c, url, "/api/me");
    ASSERT_FALSE(r.ok()) << url;
    EXPECT_EQ(r.error().message(), std::string("error building request for url (") + url + "/api/me)");
  }
}

class ApiTls : public ::testing::Test {
 protected:
  void SetUp() override {
    pki_ = dorv_test::make_test_pki(pki_dir_.path(), {"localhost"}, {"127.0.0.1"});
    LabRelayOptions o;
    o.tls_cert = pki_.cert_path;
    o.tls_key = pki_.key_path;
    relay_ = std::make_unique<LabRelay>(o);
  }
  // Declared first and so destroyed last: the directory holding the certificate and key outlives
  // the relay that was given their paths.
  dorv_test::TempDir pki_dir_;
  dorv_test::TestPki pki_;
  std::unique_ptr<LabRelay> relay_;
};

TEST_F(ApiTls, WorksWithTheTestRootByNameAndByAddress) {
  auto c = client({.extra_roots_pem = {pki_.ca_pem}});
  for (const char* host : {"localhost", "127.0.0.1"}) {
    auto r = get(*c, relay_->url(host), "/api/me");
    ASSERT_TRUE(r.ok()) << host << ": " << r.error().joined();
    EXPECT_EQ(r->status, 200);
  }
  // Keep-alive holds over TLS too.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(get(*c, relay_->url("localhost"), "/api/me").ok());
  EXPECT_EQ(relay_->accepted_connections(), 2);
}

TEST_F(ApiTls, FailsWithoutTheTestRoot) {
  auto c = client();
  auto r = get(*c, relay_->url("localhost"), "/api/me");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "error sending request for url (" + relay_->url("localhost") + "/api/me)");
  EXPECT_EQ(r.error().causes(), (std::vector<std::string>{"error trying to connect",
                                                          "invalid peer certificate: unable to get local issuer certificate"}));
  // The handshake fails before the request is written, so the token does not reach a peer that
  // could not be verified.
  EXPECT_TRUE(relay_->requests().empty());
}

TEST_F(ApiTls, FailsForAHostNameTheCertificateDoesNotName) {
  // A certificate for another name, from the root the client trusts.
  auto other = dorv_test::make_test_pki(relay_->dir(), {"relay.other.test"});
  LabRelayOptions o;
  o.tls_cert = other.cert_path;
  o.tls_key = other.key_path;
  LabRelay wrong(o);
  // Trusting the issuing root leaves the name as the sole reason to fail, so the causes below
  // cannot come from an unknown issuer.
  auto c = client({.extra_roots_pem = {other.ca_pem}});
  for (const char* host : {"localhost", "127.0.0.1"}) {
    auto r = get(*c, wrong.url(host), "/api/me");
    ASSERT_FALSE(r.ok()) << host;
    // Compared as std::string, since == on two char pointers would compare addresses. Names and IP
    // addresses are matched by separate checks, hence the two texts.
    EXPECT_EQ(r.error().causes().back(), host == std::string("localhost")
                                             ? "invalid peer certificate: hostname mismatch"
                                             : "invalid peer certificate: IP address mismatch");
  }
  EXPECT_TRUE(wrong.requests().empty());
}

TEST(ApiSharedClient, IsBuiltOnceForConcurrentFirstCallers) {
  std::vector<std::thread> threads;
  // Sized up front so that each thread writes its own element without a lock; growing the vector
  // meanwhile would move the elements. The joins below make the writes visible before they are
  // read.
  std::vector<api::HttpClient*> seen(8);
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { seen[i] = &api::http_client(); });
  for (auto& t : threads) t.join();
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
  // Must come after the calls above: once the shared client exists, new settings are turned down
  // and the call returns false.
  EXPECT_FALSE(api::testing::set_shared_client_settings({}));
}
