// `net ip` and `proxy` end to end, each part its own process: the lab relay, the lab device agent
// in front of an HTTP server and a UDP echo service, the real `dorv`, and curl as the SOCKS5
// client. The UDP flows run in this process through the connector's real relay dialer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <regex>
#include <thread>

#include "dorv/session/config.hpp"
#include "net/net_state.hpp"
#include "support/lab_agent.hpp"
#include "support/lab_relay.hpp"
#include "support/run_program.hpp"
#include "support/shared_lab.hpp"
#include "support/test_runtime.hpp"
#include "support/watched_child.hpp"

namespace {

namespace fs = std::filesystem;
namespace net = dorv_cli::net;
using namespace std::chrono_literals;

using Child = dorv_test::WatchedChild;

// The lab starts in dependency order: the HTTP server and the echo service come first because
// their ports go into the agent's arguments, then the relay, then the agent that connects to it,
// and last the config file that points `dorv` at the relay. A part that does not come up leaves
// its message in skip_reason. Tests then either run `dorv` as a child process or use the connector
// inside this process, and check the result against the page, the relay's request list and its
// log. Those counts run from the relay's start, so a test about its own sessions compares before
// and after.
struct Lab {
  fs::path dir;
  std::unique_ptr<dorv_test::LabRelay> relay;
  std::unique_ptr<Child> http, echo;
  std::unique_ptr<dorv_test::LabAgent> agent;
  fs::path config;
  std::string page;  // 1 MiB served as /big.bin
  std::string skip_reason;

  Lab() {
    // mkdtemp replaces the X characters in place, so the template has to be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/dorv-proxy-e2e-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    dir = tmpl;
    fs::create_directories(dir / "www");
    // 1u << 20 is 1,048,576 bytes. The fixed seed gives the same bytes on every run, and their
    // irregular pattern makes a lost, repeated or swapped chunk show up when a download is
    // compared with the page.
    page.resize(1u << 20);
    std::mt19937 g(7);
    for (auto& c : page) c = static_cast<char>(g());
    // The temporary stream closes at the end of this statement, so the file is complete on disk
    // before the server starts.
    std::ofstream(dir / "www" / "big.bin", std::ios::binary).write(page.data(), static_cast<std::streamsize>(page.size()));
    const std::uint16_t http_port = dorv_test::free_loopback_port();
    http = std::make_unique<Child>(std::vector<std::string>{"python3", "-m", "http.server", "--bind", "127.0.0.1",
                                                            std::to_string(http_port), "--directory",
                                                            (dir / "www").string()},
                                   std::map<std::string, std::string>{});
    echo = std::make_unique<Child>(
        std::vector<std::string>{"python3", std::string(DORV_SOURCE_DIR) + "/lab/echo/echo_services.py"},
        std::map<std::string, std::string>{});
    // The echo program prints four ports on one line and the pattern keeps the fourth, so "ports
    // 7001 7002 7003 7004" would give 7004. The line needs a name of its own because the match
    // results point into it.
    const std::string ports = echo->line_starting("ports ");
    std::smatch m;
    if (!std::regex_match(ports, m, std::regex(R"(ports \d+ \d+ \d+ (\d+))"))) {
      skip_reason = "the echo services did not start";
      return;
    }
    const std::string udp_port = m[1];

    dorv_test::LabRelayOptions o;
    const std::string http_svc = R"({"name":"http","type":"http","port":8080,"enabled":true})";
    const std::string dns_svc = R"({"name":"dns","type":"udp","port":53,"enabled":true})";
    // The devices differ where the tests need it: alpha has services and an agent token, beta has
    // no connectedAt and stands for an offline device, gamma is marked connected although no agent
    // is started for it, and dev_t1 and dev_t2 have names that differ only in case.
    o.seed_json = R"({"tokens":[{"token":"lab-token","role":"admin"}],"agentTokens":{"dev_alpha":"agent-secret"},)"
                  R"("devices":[{"id":"dev_alpha","name":"alpha","status":"active","connectedAt":1700000000000,)"
                  R"("services":[)" + http_svc + "," + dns_svc + R"(]},)"
                  R"({"id":"dev_beta","name":"beta","status":"active","services":[)" + http_svc + R"(]},)"
                  R"({"id":"dev_gamma","name":"gamma","status":"active","connectedAt":1700000000000},)"
                  R"({"id":"dev_t1","name":"twin","status":"active"},{"id":"dev_t2","name":"Twin","status":"active"}],)"
                  R"("policy":{},"turn":{"urls":["turn:127.0.0.1:3478"]}})";
    relay = std::make_unique<dorv_test::LabRelay>(o);
    // The service names tie the seed to real ports: a flow to alpha:8080 is the seed's "http"
    // service, which the agent forwards to the port http_port holds, and alpha:53 over UDP ends at
    // the echo service.
    agent = std::make_unique<dorv_test::LabAgent>(
        *relay, std::string(43, 'A'),
        std::vector<std::string>{"--service", "http=tcp:127.0.0.1:" + std::to_string(http_port), "--service",
                                 "dns=udp:127.0.0.1:" + udp_port});
    if (!agent->wait_for("waiting")) skip_reason = "the lab agent did not reach the relay";
    if (!dorv_test::wait_loopback_port(http_port)) skip_reason = "the HTTP server did not start";
    config = dir / "config.json";
    dorv_session::config::Config cfg;
    cfg.relay_url = relay->url();
    cfg.api_token = "lab-token";
    (void)dorv_session::config::save(cfg, config);
  }
  // The members would be destroyed only after this body, so the processes are stopped by hand
  // before their directory is removed. The error_code overload reports filesystem errors without
  // throwing from a destructor.
  ~Lab() {
    agent.reset();
    relay.reset();
    echo.reset();
    http.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // Both directory variables lead into the lab, so a child that looks there does not find the
  // settings of the user who runs the tests. NO_COLOR keeps colour codes out of text that is
  // compared exactly.
  std::map<std::string, std::string> env() const {
    return {{"HOME", dir.string()}, {"XDG_CONFIG_HOME", dir.string()}, {"NO_COLOR", "1"}};
  }
  // Each call is a new process, so whatever a later call still knows must have come from a file or
  // from the relay. The --config option goes in front of the subcommand.
  dorv_test::ProgramRun dorv(std::vector<std::string> args) const {
    args.insert(args.begin(), {"--config", config.string()});
    dorv_test::ProgramOptions o;
    for (auto& [k, v] : env()) o.env[k] = v;
    o.env["DORV_LOG"] = std::nullopt;
    return dorv_test::run_program(DORV_EXE, args, o);
  }
  std::size_t requests(const std::string& path) const {
    std::size_t n = 0;
    for (const auto& r : relay->requests()) n += r.path == path;
    return n;
  }
  // A line counts when it has all three markers; status 101 limits the count to accepted upgrades,
  // and the role leaves out the agent's own connection.
  std::size_t operator_websockets() const {
    std::size_t n = 0;
    for (const auto& l : relay->log_lines())
      n += l.find(R"("event":"ws_upgrade")") != std::string::npos && l.find(R"("role":"operator")") != std::string::npos &&
           l.find(R"("status":101)") != std::string::npos;
    return n;
  }
};

using ProxyE2e = dorv_test::SharedLabTest<Lab>;

// With socks5h the proxy gets the host name and resolves it; plain socks5 would have curl look up
// the .dorv.lan name itself. Curl's limit of 20 seconds is below the 30 seconds for the process,
// so curl can report its own time-out first.
dorv_test::ProgramRun curl(std::uint16_t proxy, const std::string& url, const fs::path& out) {
  dorv_test::ProgramOptions o;
  o.timeout = 30s;
  return dorv_test::run_program("/usr/bin/curl", {"-sS", "--max-time", "20", "--proxy",
                                                  "socks5h://127.0.0.1:" + std::to_string(proxy), url, "-o",
                                                  out.string()},
                                o);
}

TEST_F(ProxyE2e, NetIpGivesTheFirstAddressesOfTheRangeAndKeepsThem) {
  auto web = lab->dorv({"net", "ip", "alpha"});
  EXPECT_EQ(web.status, 0) << web.err;
  EXPECT_EQ(web.out, "198.18.1.1\n");
  // The upper-case spelling finds the device named "beta", and the file checked below holds the
  // name in lower case.
  auto db = lab->dorv({"net", "ip", "BETA"});
  EXPECT_EQ(db.out, "198.18.1.2\n") << db.err;
  EXPECT_EQ(lab->dorv({"net", "ip", "alpha"}).out, "198.18.1.1\n");
  EXPECT_EQ(dorv_test::read_file((lab->dir / "net-ips.json").string()),
            "{\n  \"names\": {\n    \"alpha\": 3323068673,\n    \"beta\": 3323068674\n  }\n}");
  // "twin" fits two devices once case is ignored, and the command answers as it does for an
  // unknown name instead of picking one of them.
  for (const char* name : {"nobody", "twin"}) {
    auto r = lab->dorv({"net", "ip", name});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string("Error: no device named '") + name + "' (see `dorv devices`)\n");
  }
}

TEST_F(ProxyE2e, CurlReachesTheDeviceThroughOneSessionAndLearnsEachRefusal) {
  // Port 0 lets the system choose a free port, so the test has to read the real one from the first
  // line of output.
  Child proxy({DORV_EXE, "--config", lab->config.string(), "proxy", "--port", "0"}, lab->env());
  const std::string first = proxy.line_starting("dorv proxy: ");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(first, m, std::regex(R"(dorv proxy: SOCKS5 on 127\.0\.0\.1:(\d+) for \*\.dorv\.lan )")))
      << first;
  const std::string p = m[1];
  EXPECT_EQ(proxy.line_starting("  e.g."), "  e.g. curl --proxy                  socks5h://127.0.0.1:" + p +
                                               " http://<device>.dorv.lan:<port>  (Ctrl+C to stop)");
  const auto port = static_cast<std::uint16_t>(std::stoi(p));
  const std::size_t before = lab->operator_websockets();

  // Two flows at once open one session, and each gets the whole page.
  auto a = std::async(std::launch::async, [&] { return curl(port, "http://alpha.dorv.lan:8080/big.bin", lab->dir / "a.bin"); });
  auto b = std::async(std::launch::async, [&] { return curl(port, "http://alpha.dorv.lan:8080/big.bin", lab->dir / "b.bin"); });
  auto ra = a.get(), rb = b.get();
  EXPECT_EQ(ra.status, 0) << ra.err;
  EXPECT_EQ(rb.status, 0) << rb.err;
  // A plain comparison inside EXPECT_TRUE keeps a failure from printing two binary strings of 1
  // MiB each.
  EXPECT_TRUE(dorv_test::read_file((lab->dir / "a.bin").string()) == lab->page);
  EXPECT_TRUE(dorv_test::read_file((lab->dir / "b.bin").string()) == lab->page);
  EXPECT_EQ(lab->operator_websockets() - before, 1u);

  struct Case {
    const char* url;
    const char* reply;  // the SOCKS5 reply code curl reports
  };
  const Case cases[] = {
      {"http://nobody.dorv.lan:8080/", "(4)"},  // no such device: host unreachable
      {"http://alpha.dorv.lan:9999/", "(5)"},   // not an exposed port: connection refused
      {"http://beta.dorv.lan:8080/", "(3)"},    // offline: network unreachable
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = curl(port, c.url, "/dev/null");
    // Exit status 97 is curl's code for a failed proxy handshake; the SOCKS5 reply code itself
    // appears only in the error text.
    EXPECT_EQ(r.status, 97) << r.err;
    EXPECT_NE(r.err.find(c.reply), std::string::npos) << r.err;
  }
  // The count has not moved since the two downloads, so none of the three refusals opened a
  // session.
  EXPECT_EQ(lab->operator_websockets() - before, 1u);

  ::kill(proxy.pid(), SIGINT);
  // Waiting for the exit first means the output searched below includes the closing message.
  EXPECT_EQ(proxy.wait(), 0);
  EXPECT_NE(proxy.output().find("\n\nstopping proxy.\n"), std::string::npos) << proxy.output();
}

TEST_F(ProxyE2e, ATakenPortIsReportedWithThePortAskedFor) {
  Child first({DORV_EXE, "--config", lab->config.string(), "proxy", "--port", "0"}, lab->env());
  std::smatch m;
  const std::string line = first.line_starting("dorv proxy: ");
  ASSERT_TRUE(std::regex_search(line, m, std::regex(R"(127\.0\.0\.1:(\d+))")));
  auto r = lab->dorv({"proxy", "--port", m[1]});
  EXPECT_EQ(r.status, 1);
  // rfind with position 0 tests for a prefix, which leaves open what follows the system's error
  // text.
  EXPECT_EQ(r.err.rfind("Error: binding 127.0.0.1:" + std::string(m[1]) + "\n\nCaused by:\n    Address already in use", 0),
            0u)
      << r.err;
  EXPECT_EQ(r.out, "");
}

TEST_F(ProxyE2e, UdpFlowsRoundTripThroughTheDeviceSession) {
  auto& rt = dorv_test::test_runtime();
  dorv_session::config::Config cfg;
  cfg.relay_url = lab->relay->url();
  cfg.api_token = "lab-token";
  auto state = net::new_net_state(cfg, lab->config, dorv_net::config::default_config());
  auto addr = rt.block_on(net::resolve_name(*state, "alpha"));
  ASSERT_TRUE(addr);
  auto one = rt.block_on(state->connect_udp(*addr, 53));
  auto two = rt.block_on(state->connect_udp(*addr, 53));
  // The text after << is evaluated only when the assertion fails. On success the variant holds a
  // flow, and std::get for the error would throw.
  ASSERT_TRUE(std::holds_alternative<net::UdpFlowPtr>(one)) << std::get<net::ConnectError>(one).display();
  ASSERT_TRUE(std::holds_alternative<net::UdpFlowPtr>(two)) << std::get<net::ConnectError>(two).display();
  auto& f1 = std::get<net::UdpFlowPtr>(one);
  auto& f2 = std::get<net::UdpFlowPtr>(two);
  // The two datagrams differ in length and content, so a reply handed to the wrong flow cannot
  // pass.
  const std::vector<std::uint8_t> d1 = {'o', 'n', 'e'}, d2(1200, 0x5a);
  ASSERT_TRUE(f1->send(d1).ok());
  ASSERT_TRUE(f2->send(d2).ok());
  EXPECT_EQ(rt.block_on(f1->recv()), d1);
  EXPECT_EQ(rt.block_on(f2->recv()), d2);
  {
    // Both flows use the same device and service and so share one entry. The inner scope releases
    // the lock before join_sessions runs.
    auto g = rt.block_on(state->sessions->mu.lock());
    EXPECT_EQ(state->sessions->entries.size(), 1u);
  }
  rt.block_on(net::join_sessions(*state));
  // Whichever process dialled first fetched the TURN credentials; later dials use the cached ones.
  EXPECT_EQ(lab->requests("/api/turn-credentials"), 1u);
}

TEST_F(ProxyE2e, ARelayThatRefusesTheSessionIsTheDevicesProblem) {
  auto& rt = dorv_test::test_runtime();
  dorv_session::config::Config cfg;
  cfg.relay_url = lab->relay->url();
  cfg.api_token = "lab-token";
  auto state = net::new_net_state(cfg, lab->config, dorv_net::config::default_config());
  // Passing a device id straight in skips the name lookup, so it is the relay that turns the
  // unknown device down.
  auto r = rt.block_on(net::acquire_session(*state, "dev_unknown", "ssh"));
  ASSERT_TRUE(std::holds_alternative<net::ConnectError>(r));
  const std::string text = std::get<net::ConnectError>(r).display();
  EXPECT_EQ(text.rfind("relay connect failed: ", 0), 0u) << text;
  std::lock_guard lk(state->problems->mu);
  ASSERT_EQ(state->problems->entries.count("dev_unknown"), 1u);
  EXPECT_EQ(state->problems->entries.at("dev_unknown").kind, net::ProblemKind::other);
  EXPECT_EQ(state->problems->entries.at("dev_unknown").message, text);
}

template <class F>
bool eventually(F pred) {
  // Up to 500 pauses of 10 ms give about five seconds. The predicate runs once more at the end,
  // even after it has held, so it must be repeatable and stay true.
  for (int i = 0; i < 500 && !pred(); ++i) std::this_thread::sleep_for(10ms);
  return pred();
}

// A session that fails after its dial (here: no agent behind the device) becomes the device's
// problem; a session that ends cleanly clears it.
TEST_F(ProxyE2e, SessionEndsSetAndClearTheDevicesProblem) {
  auto& rt = dorv_test::test_runtime();
  dorv_session::config::Config cfg;
  cfg.relay_url = lab->relay->url();
  cfg.api_token = "lab-token";
  auto state = net::new_net_state(cfg, lab->config, dorv_net::config::default_config());
  // Returns a copy made under the lock, so the caller can read the entry while the session's own
  // work goes on.
  auto problem = [&](const std::string& id) -> std::optional<net::ProblemEntry> {
    std::lock_guard lk(state->problems->mu);
    auto it = state->problems->entries.find(id);
    if (it == state->problems->entries.end()) return std::nullopt;
    return it->second;
  };
  // The dial itself succeeds for gamma; the failure arrives later, which is why the problem is
  // polled for and not expected at once.
  ASSERT_TRUE(std::holds_alternative<net::SessionHandle>(rt.block_on(net::acquire_session(*state, "dev_gamma", "http"))));
  ASSERT_TRUE(eventually([&] { return problem("dev_gamma").has_value(); }));
  EXPECT_EQ(problem("dev_gamma")->message, "device agent offline");
  EXPECT_EQ(problem("dev_gamma")->kind, net::ProblemKind::other);

  // An old problem is planted first, since without one its disappearance could not be observed.
  net::record_session_problem(*state->problems, "dev_alpha", "denied for tcp/22: old", state->clock->now());
  ASSERT_TRUE(std::holds_alternative<net::SessionHandle>(rt.block_on(net::acquire_session(*state, "dev_alpha", "http"))));
  {
    // Dropping the entry drops the last sender of the session's queue: its stream phase ends.
    auto g = rt.block_on(state->sessions->mu.lock());
    state->sessions->entries.erase({"dev_alpha", "http"});
  }
  EXPECT_TRUE(eventually([&] { return !problem("dev_alpha").has_value(); }));
}

}  // namespace
