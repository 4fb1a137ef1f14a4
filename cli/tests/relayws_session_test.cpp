// The relay control connection against the lab relay and the lab agent, each its own process:
// the upgrade with the bearer token, hello and the agent's answer in the relay's log, the pins,
// the refusals of the upgrade, the offline agent, the first-answer rules and TLS host checks.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

#include "dorv/common/log.hpp"
#include "dorv/session/identity.hpp"
#include "dorv/session/relay.hpp"
#include "dorv/session/opkey.hpp"
#include "dorv/session/pinstore.hpp"
#include "support/captured_log.hpp"
#include "support/lab_agent.hpp"
#include "support/lab_relay.hpp"

namespace op = dorv_session;
namespace fs = std::filesystem;
using dorv_test::LabRelay;
using dorv_test::LabRelayOptions;
using dorv_test::run_sync;

namespace {

// Captures warnings and info events of the program.
dorv_test::CapturedLog& captured() { return dorv_test::captured_log(); }

// The lab agents take these texts as their identity seeds, and key_of derives the public key a
// test expects from the same text. Two different seeds are needed to act out a device whose key
// has changed.
const std::string kSeedA = "nWGxne_9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A";  // RFC 8032 test 1 seed
const std::string kSeedB = "TM0Imyj_ltqdtsNG7BFOD1uKMZ81q6Yk2oz27U-4pvs";  // RFC 8032 test 2 seed

// narrow-token is a valid token but lists only dev_beta, so asking for dev_alpha gives 403 and not
// 401. dev_alpha is known here through its agent token, while dev_nope appears nowhere and gives
// 404.
std::string seed_json() {
  return R"({"tokens": [{"token": "lab-token", "role": "admin"},
                        {"token": "narrow-token", "role": "member", "devices": ["dev_beta"]}],
             "agentTokens": {"dev_alpha": "agent-secret"}})";
}

// A test names only what it changes: the script forces chosen HTTP responses, and the certificate
// and key are for the TLS tests.
LabRelayOptions relay_options(std::string seed, std::string script = {}, std::string cert = {},
                              std::string key = {}) {
  LabRelayOptions o;
  o.seed_json = std::move(seed);
  o.script_json = std::move(script);
  o.tls_cert = std::move(cert);
  o.tls_key = std::move(key);
  return o;
}

// The argument must be valid base64url for a 32-byte seed, as kSeedA and kSeedB are, because the
// decoded bytes are copied straight into the seed.
std::string key_of(const std::string& seed_text) {
  dorv_session::opkey::Seed s;
  auto raw = dorv_protocol::control::decode_b64url(seed_text);
  std::copy(raw->begin(), raw->end(), s.bytes.begin());
  return dorv_session::opkey::public_key_b64(s);
}

using dorv_test::LabAgent;

// Three outcomes have to stay apart: an error, a success without a value when the connection ended
// or the agent was offline, and a success that holds the agent's answer.
struct Answer {
  dorv::Result<std::optional<op::AgentReady>> result;
};

// Makes one whole connection per call: the upgrade, then the wait for the first deciding answer,
// after which the coroutine lets go of its socket. The lambda captures nothing and takes its
// strings by value, because parameters are copied into the coroutine frame while captures would
// stay in the lambda object.
Answer first_answer(const std::string& url, const std::string& token = "lab-token",
                    const std::string& device = "dev_alpha") {
  return run_sync([](std::string url, std::string token, std::string device) -> boost::asio::awaitable<Answer> {
    auto sock = co_await op::connect_relay(url, token, device);
    if (!sock.ok()) {
      // A refused upgrade goes into the same result as a refusal after it, so callers check both
      // in one way.
      Answer failed{std::move(sock).error()};
      co_return failed;
    }
    auto r = co_await op::relay_close_message(**sock);
    Answer answer{std::move(r)};
    co_return answer;
  }(url, token, device));
}

// This is a plain substring search over the log as it stands now. A needle that spans several JSON
// fields therefore depends on the order and spacing in which the relay writes them.
std::vector<std::string> log_with(const LabRelay& relay, std::string_view needle) {
  std::vector<std::string> out;
  for (auto& l : relay.log_lines())
    if (l.find(needle) != std::string::npos) out.push_back(l);
  return out;
}

// The relay writes its upgrade line after the 101 has gone out, so a client can be ahead of the
// log by a moment: wait (bounded) for `count` lines before reading them.
std::vector<std::string> log_with_at_least(const LabRelay& relay, std::string_view needle, std::size_t count) {
  auto out = log_with(relay, needle);
  // At most 100 pauses of 20 ms, about two seconds. On a time-out the shorter list is returned,
  // and the caller's check of the count then fails with the real number.
  for (int i = 0; i < 100 && out.size() < count; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    out = log_with(relay, needle);
  }
  return out;
}

// Each test works in a directory of its own. config_ is only a path there, no config file is
// written, but it decides where the pins go: the tests find known_devices.json next to it.
class RelaySession : public ::testing::Test {
 protected:
  void SetUp() override {
    captured();
    // The process id keeps test programs that run at the same time apart, and the test name does
    // so within one program. A directory left over under the same name is emptied first, since an
    // old pin would change the outcome.
    dir_ = fs::temp_directory_path() / ("relayws-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    config_ = dir_ / "config.json";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The identity check, then (when it passed) what the session does once the handshake succeeded.
  dorv::Result<std::array<uint8_t, 32>> check_identity(const LabRelay& relay, const op::AgentReady& ready,
                                                       bool handshake_done = true) {
    auto ctx = op::session_context(relay.url(), "dev_alpha", "lab-token", config_);
    // EXPECT is used because a failing ASSERT returns without a value, which does not compile in a
    // function that returns a result.
    EXPECT_TRUE(ctx.ok());
    auto r = run_sync(op::pin_device_identity(*ctx, "alpha", ready.device_key, ready.vouch));
    // The check above does not write a new pin; this call does. Passing false for handshake_done
    // stops between the two, as in a session whose handshake never finished.
    if (r.ok() && handshake_done) op::record_device_pin(*ctx, "alpha");
    return r;
  }

  fs::path dir_, config_;
};

TEST_F(RelaySession, StartShowsInRelayLogAndFirstConnectionPins) {
  LabRelay relay(relay_options(seed_json()));
  LabAgent agent(relay, kSeedA);
  // Connecting before the agent has reached the relay could give the offline answer, so the tests
  // that need a live agent wait for this word first.
  ASSERT_TRUE(agent.wait_for("waiting"));

  auto answer = first_answer(relay.url());
  ASSERT_TRUE(answer.result.ok()) << answer.result.error().joined();
  ASSERT_TRUE(*answer.result);
  // The first star opens the result and the second the optional inside it; the two assertions
  // above make both valid.
  const op::AgentReady ready = **answer.result;
  EXPECT_EQ(ready.device_key, key_of(kSeedA));
  EXPECT_EQ(ready.agent_version, "0.2.56");

  // The upgrade carried the bearer token, the operator's first frame was hello, the agent answered.
  bool saw_request = false;
  for (const auto& r : relay.requests())
    if (r.path == "/connect" && r.auth == "ok") saw_request = true;
  EXPECT_TRUE(saw_request);
  auto upgrades = log_with(relay, R"("role":"operator","device":"dev_alpha","authorization":"bearer","status":101)");
  EXPECT_EQ(upgrades.size(), 1u);
  auto from_operator = log_with(relay, R"("from":"operator")");
  // Only the first frame matters here: hello has to come before anything else the operator sends.
  ASSERT_FALSE(from_operator.empty());
  EXPECT_NE(from_operator.front().find(R"("t":"hello")"), std::string::npos) << from_operator.front();
  EXPECT_EQ(log_with(relay, R"("from":"agent","opcode":"binary","len")").size(), 1u);
  EXPECT_EQ(log_with(relay, R"("t":"agent_ready")").size(), 1u);
  // The relay's log may say that a bearer token was sent, but the token's text must not appear in
  // any line of it.
  for (const auto& l : relay.log_lines()) EXPECT_EQ(l.find("lab-token"), std::string::npos) << l;

  // A key the device has not yet proved in a handshake is not pinned.
  ASSERT_TRUE(check_identity(relay, ready, false).ok());
  EXPECT_FALSE(fs::exists(dir_ / "known_devices.json"));
  EXPECT_FALSE(captured().contains("pinned"));

  // First use pins the key; the same key again writes nothing.
  captured().clear();
  auto key = check_identity(relay, ready);
  ASSERT_TRUE(key.ok()) << key.error().joined();
  EXPECT_EQ(dorv_session::opkey::b64url(key->data(), key->size()), ready.device_key);
  // The pin is found by relay URL and device id together, so the same device id under another
  // relay's URL is a separate entry.
  EXPECT_EQ(dorv_session::pinstore::lookup(dir_ / "known_devices.json", relay.url(), "dev_alpha"), ready.device_key);
  EXPECT_TRUE(captured().contains("device identity pinned on first use"));
  // The modification time also reveals a rewrite with identical content, which reading the file
  // again would not.
  const auto written = fs::last_write_time(dir_ / "known_devices.json");
  captured().clear();
  ASSERT_TRUE(agent.wait_for("waiting"));
  auto again = first_answer(relay.url());
  ASSERT_TRUE(again.result.ok() && *again.result);
  ASSERT_TRUE(check_identity(relay, **again.result).ok());
  EXPECT_FALSE(captured().contains("pinned"));
  EXPECT_EQ(fs::last_write_time(dir_ / "known_devices.json"), written);
}

TEST_F(RelaySession, ChangedDeviceKeyIsRefusedWithTheKeyChangeTextAndWritesNothing) {
  LabRelay relay(relay_options(seed_json()));
  // The pin for the first key is in place before an agent with the second key answers. It is
  // stored under relay.url(), the same text check_identity uses; under another URL the new key
  // would count as a first use.
  dorv_session::pinstore::record_pin(dir_ / "known_devices.json", relay.url(), "dev_alpha", key_of(kSeedA));
  const std::string before = dorv_test::read_file((dir_ / "known_devices.json").string());

  LabAgent agent(relay, kSeedB);
  ASSERT_TRUE(agent.wait_for("waiting"));
  auto answer = first_answer(relay.url());
  ASSERT_TRUE(answer.result.ok() && *answer.result);
  auto key = check_identity(relay, **answer.result);
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error().message(),
            "the identity key for alpha CHANGED.\n"
            "  pinned: " + key_of(kSeedA) + "\n"
            "  offered: " + key_of(kSeedB) + "\n"
            "A device never changes its key on its own, so this is either a device that was rebuilt outside "
            "the normal flow or someone substituting identities. If you are sure it is the former, run "
            "`dorv trust alpha`.");
  EXPECT_EQ(dorv_test::read_file((dir_ / "known_devices.json").string()), before);
}

TEST_F(RelaySession, DamagedPinFileOrSmallOrderKeyStopsTheSession) {
  LabRelay relay(relay_options(seed_json()));
  // No agent runs in this test: the answer is built by hand, and the relay only supplies the URL
  // for the context.
  op::AgentReady ready;
  ready.device_key = key_of(kSeedA);
  // The three samples are JSON that breaks off, valid JSON that is not an object, and an object
  // whose entry has the wrong type. None may pass for a missing file, because then the offered key
  // would be pinned as on first use.
  for (const char* damaged : {"{\"devices\": [", "null", "{\"devices\": {\"x\": 3}}"}) {
    SCOPED_TRACE(damaged);
    dorv_test::write_file((dir_ / "known_devices.json").string(), damaged);
    auto key = check_identity(relay, ready);
    ASSERT_FALSE(key.ok());
    EXPECT_NE(key.error().message().find((dir_ / "known_devices.json").string() + " cannot be read"),
              std::string::npos) << key.error().message();
    EXPECT_NE(key.error().message().find("repair the file or move it aside"), std::string::npos);
    // The damaged file stays byte for byte as it was, so the user can still repair it as the
    // message suggests.
    EXPECT_EQ(dorv_test::read_file((dir_ / "known_devices.json").string()), damaged);
  }
  // With the damaged file still there, the check could stop because of the file and not because of
  // the key.
  fs::remove(dir_ / "known_devices.json");
  // The identity element (encodes as 1 followed by zeros) and the all-zero point both have small order.
  std::array<std::uint8_t, 32> identity{};
  identity[0] = 1;
  const std::array<std::uint8_t, 32> zero{};
  for (const auto& k : {identity, zero}) {
    ready.device_key = dorv_session::opkey::b64url(k.data(), k.size());
    // handshake_done keeps its default of true here, so it is the failed check alone that prevents
    // a pin.
    auto key = check_identity(relay, ready);
    ASSERT_FALSE(key.ok());
    EXPECT_EQ(key.error().message(),
              "the relay sent an unusable device key for alpha (not a valid Ed25519 public key); nothing was pinned");
  }
  EXPECT_FALSE(fs::exists(dir_ / "known_devices.json"));
}

TEST_F(RelaySession, OfflineAgentGivesTheOfflineText) {
  LabRelay relay(relay_options(seed_json()));
  LabAgent agent(relay, kSeedA, {"--offline"});
  ASSERT_TRUE(agent.wait_for("offline"));
  // The hint for the user goes to a stream and the short error to the result; a temporary file
  // lets the test read the first without mixing it with the program's own stderr.
  std::FILE* err = std::tmpfile();
  auto r = run_sync([](std::string url, std::FILE* err) -> boost::asio::awaitable<dorv::Result<op::AgentReady>> {
    auto sock = co_await op::connect_relay(url, "lab-token", "dev_alpha");
    if (!sock.ok()) co_return std::move(sock).error();
    co_return co_await op::await_agent_ready(*sock, err);
  }(relay.url(), err));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "device agent offline");
  // The position is at the end after the hint was written, and C requires a repositioning between
  // writing and reading the same stream.
  std::rewind(err);
  char buf[512];
  const size_t n = std::fread(buf, 1, sizeof buf, err);
  std::fclose(err);
  EXPECT_EQ(std::string(buf, n),
            "dorv: the device agent is offline (not connected to the relay). Check it with `dorv status "
            "<device>` and retry once it's online.\n");
  EXPECT_EQ(n, 129u);
  EXPECT_EQ(log_with(relay, R"("type":"0x30","id":0,"t":"agent_offline")").size(), 1u);
}

TEST_F(RelaySession, UpgradeRefusalsGiveTheirSentences) {
  // The script lets three requests to /connect through to the relay's normal handling and answers
  // the next with 500. The order of the cases matters for that reason: the last one has a good
  // token and a known device and fails only through the script. A case added before it needs a
  // higher skip.
  LabRelay relay(relay_options(seed_json(), R"({"routes": [{"method": "GET",
      "pathRegex": "^/connect$", "skip": 3, "status": 500, "body": "boom"}]})"));
  struct Case {
    std::string token, device, text;
  } cases[] = {
      {"wrong-token", "dev_alpha",
       "unauthorized (401) — your API token is missing, invalid, or expired. Re-run `dorv login` with a fresh "
       "token from the dashboard."},
      {"narrow-token", "dev_alpha", "forbidden (403) — your token can't access this device (check your role or org)."},
      {"lab-token", "dev_nope", "device not found (404) — see `dorv devices`."},
      {"lab-token", "dev_alpha", "connecting to the relay failed: HTTP error: 500 Internal Server Error"},
  };
  for (const auto& c : cases) {
    auto a = first_answer(relay.url(), c.token, c.device);
    ASSERT_FALSE(a.result.ok()) << c.text;
    EXPECT_EQ(a.result.error().joined(), c.text);
  }
  EXPECT_EQ(log_with(relay, R"("authorization":"bearer","status":401)").size(), 1u);
}

TEST_F(RelaySession, DeviceIdTravelsAsOneQueryValue) {
  LabRelay relay(relay_options(seed_json()));
  // Put into the URL unescaped, this id would become two device parameters, with the part from #
  // on cut off as a fragment. The 404 and the log line with the full text show that it arrived as
  // a single value.
  auto a = first_answer(relay.url(), "lab-token", "dev_alpha&device=dev_beta #x");
  ASSERT_FALSE(a.result.ok());
  EXPECT_EQ(a.result.error().message(), "device not found (404) — see `dorv devices`.");
  EXPECT_EQ(log_with(relay, R"("device":"dev_alpha&device=dev_beta #x")").size(), 1u);
}

TEST_F(RelaySession, FirstAnswerRules) {
  // Version "9" tells this scripted answer from the agent's usual "0.2.56". Placed after other
  // frames, it shows whether the client skipped them and read on or had already stopped.
  const std::string ready = R"(control:{"t":"agent_ready","agentVersion":"9","agentFeatures":[],"deviceKey":"k"})";
  struct Case {
    std::string name;
    // One line for each step of the agent's script, in order: a control message, raw bytes in hex,
    // a text frame or a close.
    std::vector<std::string> lines;
    std::string expect;  // "ready", "none", or the error text
  } cases[] = {
      {"welcome then ready", {R"(control:{"t":"welcome","proto":1,"relayFeatures":[]})", ready}, "ready"},
      {"short binary, text and unknown kind skipped", {"hex:010203", "text:hi", R"(control:{"t":"novel"})", ready}, "ready"},
      {"data frame skipped", {"hex:100000000100", ready}, "ready"},
      // Reported as what it is, not as an offline agent.
      {"bad JSON ends it", {"control:{nope", ready},
       "the relay sent a message this dorv can't parse (key must be a string at line 1 column 2); relay/CLI protocol mismatch? update dorv"},
      {"close ends it", {"close"}, "none"},
      {"agent_offline decides nothing", {R"(control:{"t":"agent_offline"})", ready}, "none"},
      {"proto_unsupported", {R"(control:{"t":"error","code":"proto_unsupported","message":"x"})"},
       "the relay speaks a different protocol than this dorv (dorv/1); update dorv"},
      {"agent_outdated", {R"(control:{"t":"error","code":"agent_outdated"})"},
       "the device's agent is outdated (it predates dorv/1); update it from the dashboard (Update) or run "
       "`dorv-agent update` on the device"},
      {"internal without message", {R"(control:{"t":"error","code":"internal"})"},
       "the relay refused the connection (Internal)"},
      {"unknown code with message", {R"(control:{"t":"error","code":"weird","message":"slow down"})"},
       "the relay refused the connection (Unknown: slow down)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LabRelay relay(relay_options(seed_json()));
    std::string text;
    for (const auto& l : c.lines) text += l + "\n";
    // The relay has to exist first because the file lives in its directory, and the file is
    // written before the agent that is given its path starts. Each case has a fresh relay and
    // agent, so no frame carries over.
    dorv_test::write_file(relay.dir() + "/answer", text);
    LabAgent agent(relay, kSeedA, {"--answer-file", relay.dir() + "/answer"});
    ASSERT_TRUE(agent.wait_for("waiting"));
    captured().clear();
    auto a = first_answer(relay.url());
    if (c.expect == "ready") {
      ASSERT_TRUE(a.result.ok() && *a.result);
      EXPECT_EQ((*a.result)->agent_version, "9");
    } else if (c.expect == "none") {
      // "none" is a success without a value, so the result is checked before the optional in it is
      // read.
      ASSERT_TRUE(a.result.ok()) << a.result.error().joined();
      EXPECT_FALSE(*a.result);
    } else {
      ASSERT_FALSE(a.result.ok());
      EXPECT_EQ(a.result.error().joined(), c.expect);
    }
  }
}

TEST_F(RelaySession, PlainWsOnlyForLoopbackAndTokenMustBeAHeaderValue) {
  // Names under .invalid never resolve, so getting the refusal and not a lookup error shows that
  // the URL is checked before any connection attempt.
  auto far = first_answer("http://relay.example.invalid:1");
  ASSERT_FALSE(far.result.ok());
  EXPECT_NE(far.result.error().message().find("refusing to send the API token in the clear"), std::string::npos);
  // A loopback address passes the clear-text rule, which leaves the token as the cause. Its CR and
  // LF would end the header and begin another one, and the error is about the header value, not
  // about a failed connection.
  auto bad = first_answer("http://127.0.0.1:1", "tok\r\nX-Evil: 1");
  ASSERT_FALSE(bad.result.ok());
  EXPECT_EQ(bad.result.error().message(), "failed to parse header value");
}

TEST_F(RelaySession, WssVerifiesTheHostName) {
  const std::string pki_dir = (dir_ / "pki").string();
  fs::create_directories(pki_dir + "/right");
  fs::create_directories(pki_dir + "/wrong");
  auto right = dorv_test::make_test_pki(pki_dir + "/right", {"localhost"});
  auto wrong = dorv_test::make_test_pki(pki_dir + "/wrong", {"other.test"});
  // Both test authorities are trusted, so the first relay's certificate can fail only because it
  // names other.test and not localhost, not because its issuer is unknown.
  op::testing::set_extra_roots({right.ca_pem, wrong.ca_pem});

  {
    LabRelay relay(relay_options(seed_json(), "", wrong.cert_path, wrong.key_path));
    auto a = first_answer(relay.url("localhost"));
    ASSERT_FALSE(a.result.ok());
    EXPECT_TRUE(a.result.error().message().starts_with(
        "connecting to the relay failed: TLS error: certificate verify failed: "))
        << a.result.error().joined();
    // The relay saw no HTTP request, so the handshake failed before the token could be sent.
    EXPECT_EQ(log_with(relay, R"("event":"request")").size(), 0u);
  }
  {
    LabRelay relay(relay_options(seed_json(), "", right.cert_path, right.key_path));
    LabAgent agent(relay, kSeedA, {"--roots", right.ca_path}, relay.url("localhost"));
    ASSERT_TRUE(agent.wait_for("waiting"));
    auto a = first_answer(relay.url("localhost"));
    ASSERT_TRUE(a.result.ok()) << a.result.error().joined();
    ASSERT_TRUE(*a.result);
    EXPECT_EQ((*a.result)->device_key, key_of(kSeedA));
  }
  // The extra roots stay set for the whole process, so they are taken back before other tests run.
  op::testing::set_extra_roots({});
}

}  // namespace

namespace {

// A loopback address and port that takes no new connection and refuses none: its listener's
// accept queue (length 0) already holds one that is never accepted, so the kernel drops every
// later SYN and a connect to it waits for the system's time-out (about two minutes).
class SilentAddress {
 public:
  // The socket is bound to one exact loopback address and not to all of them, which lets it use
  // the same port number as a relay on 127.0.0.1.
  SilentAddress(const std::string& ip, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener_, 0) != 0)
      throw std::runtime_error("cannot listen on " + ip);
    filler_ = socket(AF_INET, SOCK_STREAM, 0);
    // The kernel completes this connect although nobody calls accept, and the finished connection
    // takes the only place in the queue. Both sockets must stay open as long as the address is to
    // be silent.
    if (connect(filler_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      throw std::runtime_error("cannot fill the accept queue of " + ip);
  }
  ~SilentAddress() {
    close(filler_);
    close(listener_);
  }

 private:
  int listener_ = -1, filler_ = -1;
};

// Stops once the upgrade is done and does not wait for the agent's answer, so the race test runs
// without an agent.
dorv::Result<std::shared_ptr<op::RelaySocket>> open_socket(const std::string& url) {
  return run_sync(op::connect_relay(url, "lab-token", "dev_alpha"));
}

}  // namespace

// The relay's name gives several addresses: the connects race, and the one that answers wins at
// once even when addresses before it never answer or refuse; when none of them answers, the
// client's own connect (the real lookup of the name) decides.
TEST_F(RelaySession, EarlyConnectRacesTheRelayAddresses) {
  const std::string pki_dir = (dir_ / "pki").string();
  fs::create_directories(pki_dir);
  auto pki = dorv_test::make_test_pki(pki_dir, {"localhost"});
  op::testing::set_extra_roots({pki.ca_pem});
  LabRelay relay(relay_options(seed_json(), "", pki.cert_path, pki.key_path));
  const std::string port = std::to_string(relay.port());
  // It needs the relay's port because the substituted addresses are all tried with the port from
  // the URL.
  SilentAddress silent("127.0.0.2", relay.port());  // 127.0.0.3 and 127.0.0.4: nothing listens

  struct Case {
    std::vector<std::string> addresses;
    std::string winner;  // empty: no raced connect won
  } cases[] = {
      {{"127.0.0.2", "127.0.0.3", "127.0.0.1"}, "127.0.0.1:" + port},
      {{"127.0.0.3", "127.0.0.4"}, ""},
  };
  for (const auto& c : cases) {
    op::testing::set_addresses("localhost", c.addresses);
    auto sock = open_socket(relay.url("localhost"));
    EXPECT_TRUE(sock.ok()) << (sock.ok() ? "" : sock.error().joined());
    // All listed addresses were tried, three and then two, so the silent first one did not hold up
    // the attempts behind it.
    EXPECT_EQ(op::testing::last_race_attempts(), c.addresses.size());
    EXPECT_EQ(op::testing::last_race_winner(), c.winner) << c.addresses.front();
  }
  // Both overrides last beyond this test unless they are cleared, and later tests would then
  // connect to the wrong addresses.
  op::testing::set_addresses("localhost", {});
  op::testing::set_extra_roots({});
  // Each case reached the relay with one upgrade (a raced loser never got as far as TLS).
  EXPECT_EQ(relay.tls_errors(), 0);
  // Two cases must give exactly two upgrades. The wait covers a log line that comes late, and the
  // equality also fails when an extra upgrade has been logged.
  EXPECT_EQ(log_with_at_least(relay, R"("role":"operator","device":"dev_alpha","authorization":"bearer","status":101)",
                              std::size(cases)).size(),
            std::size(cases));
}
