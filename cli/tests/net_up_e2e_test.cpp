// A program on this machine reaches a device's service by name through `dorv net up`, each part
// its own process: the lab relay, the lab device agent in front of an HTTP server, the real
// `dorv`, and curl, whose name lookups go to the network's DNS address through the TUN adapter
// (a private mount of /etc/resolv.conf points them there). Once with `net up` elevated, once as
// another account through the real network helper. Needs root for a network namespace of its own,
// which the program enters before main; without root the tests are skipped.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "dorv/session/config.hpp"
#include "netctl/pipe_name.hpp"
#include "support/lab_agent.hpp"
#include "support/lab_relay.hpp"
#include "support/run_program.hpp"
#include "support/watched_child.hpp"

namespace {

namespace fs = std::filesystem;
using dorv_test::WatchedChild;
using namespace std::chrono_literals;

const bool g_in_namespace = [] {
  if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) return false;
  // Loopback starts down in a new namespace, and the HTTP server and its port are on 127.0.0.1.
  return std::system("ip link set lo up") == 0;
}();

// The same number is spelled out in the setpriv arguments and at the end of the helper's allowed
// SID; they have to change together.
constexpr uid_t kNobody = 65534;

// The parts both tests share, built once for the suite. A part that does not come up leaves its
// reason in `skip_reason`, and SetUp then skips each test with it.
struct Lab {
  fs::path dir;
  std::unique_ptr<dorv_test::LabRelay> relay;
  std::unique_ptr<WatchedChild> http;
  std::unique_ptr<dorv_test::LabAgent> agent;
  std::string page;  // 1 MiB served as /big.bin
  std::string skip_reason;

  Lab() {
    char tmpl[] = "/tmp/dorv-netup-e2e-XXXXXX";
    // mkdtemp writes the final name into the array and creates the folder with mode 0700; it is
    // opened to 0755 below so that the other account can reach its configuration inside.
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    dir = tmpl;
    ::chmod(dir.c_str(), 0755);
    fs::create_directories(dir / "www");
    page.resize(1u << 20);
    // The fixed seed gives the same page on each run, and its random bytes make a lost, repeated
    // or reordered piece show up in the comparison.
    std::mt19937 g(31);
    for (auto& c : page) c = static_cast<char>(g());
    std::ofstream(dir / "www" / "big.bin", std::ios::binary).write(page.data(), static_cast<std::streamsize>(page.size()));
    // Chosen up front because both the server's command line and the agent's service mapping need
    // it.
    const std::uint16_t http_port = dorv_test::free_loopback_port();
    http = std::make_unique<WatchedChild>(std::vector<std::string>{"python3", "-m", "http.server", "--bind", "127.0.0.1",
                                                                   std::to_string(http_port), "--directory",
                                                                   (dir / "www").string()},
                                          std::map<std::string, std::string>{});
    dorv_test::LabRelayOptions o;
    // The test's URL depends on these values: the name `alpha` and port 8080 make
    // `alpha.dorv.lan:8080`. Port 8080 exists only in the network; the agent maps the service
    // `http` to the server's real loopback port. The agent secret is keyed by the same device id.
    o.seed_json = R"({"tokens":[{"token":"lab-token","role":"admin"}],"agentTokens":{"dev_alpha":"agent-secret"},)"
                  R"("devices":[{"id":"dev_alpha","name":"alpha","status":"active","connectedAt":1700000000000,)"
                  R"("services":[{"name":"http","type":"http","port":8080,"enabled":true}]}],)"
                  R"("policy":{},"turn":{"urls":["turn:127.0.0.1:3478"]}})";
    // The relay must exist before the agent, which is constructed from it.
    relay = std::make_unique<dorv_test::LabRelay>(o);
    agent = std::make_unique<dorv_test::LabAgent>(
        *relay, std::string(43, 'A'),
        std::vector<std::string>{"--service", "http=tcp:127.0.0.1:" + std::to_string(http_port)});
    if (!agent->wait_for("waiting")) skip_reason = "the lab agent did not reach the relay";
    if (!dorv_test::wait_loopback_port(http_port)) skip_reason = "the HTTP server did not start";
    std::ofstream(dir / "resolv.conf") << "nameserver 198.18.0.53\n";
  }
  ~Lab() {
    // The agent goes before the relay it was built on, and the folder goes last, after the server
    // that reads from it has ended.
    agent.reset();
    relay.reset();
    http.reset();
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // A configuration folder of `owner`'s, signed in to the lab relay.
  fs::path config_for(const std::string& name, uid_t owner) const {
    // The folder and the file are created by root, so both are handed to `owner`; the program run
    // as that account can then read its configuration and write next to it.
    const fs::path folder = dir / name;
    fs::create_directories(folder);
    ::chown(folder.c_str(), owner, owner);
    dorv_session::config::Config cfg;
    cfg.relay_url = relay->url();
    cfg.api_token = "lab-token";
    const fs::path path = folder / "config.json";
    (void)dorv_session::config::save(cfg, path);
    ::chown(path.c_str(), owner, owner);
    return path;
  }

  // curl with its name lookups sent to the network's DNS address.
  dorv_test::ProgramRun curl(const std::string& url, const fs::path& out) const {
    dorv_test::ProgramOptions o;
    // Longer than curl's own 30 seconds, so a stalled transfer ends with curl's error text instead
    // of being cut off here.
    o.timeout = 40s;
    // `-m` gives the command its own mount namespace, so the bind mount over /etc/resolv.conf is
    // seen by this curl alone. The paths and the URL arrive as `$0`, `$1` and `$2`, which spares
    // quoting them inside the script, and `exec` makes curl's exit status the result.
    return dorv_test::run_program(
        "/usr/bin/unshare",
        {"-m", "sh", "-c", "mount --bind \"$0\" /etc/resolv.conf && exec curl -sS --max-time 30 \"$1\" -o \"$2\"",
         (dir / "resolv.conf").string(), url, out.string()},
        o);
  }
};

// A pointer, so that nothing is started before main or when the namespace is not available.
Lab* lab = nullptr;

class NetUpE2e : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (g_in_namespace && !lab) lab = new Lab();
  }
  static void TearDownTestSuite() {
    delete lab;
    lab = nullptr;
  }
  void SetUp() override {
    // Must come first: without the namespace `lab` is still null, and the last check reads through
    // it.
    if (!g_in_namespace) GTEST_SKIP() << "needs root for a network namespace of its own";
    DORV_TEST_NEEDS_SEAMS();
    if (!lab->skip_reason.empty()) GTEST_SKIP() << lab->skip_reason;
  }

  static std::map<std::string, std::string> env(const fs::path& helper_dir) {
    return {{"HOME", lab->dir.string()}, {"NO_COLOR", "1"}, {"XDG_RUNTIME_DIR", ""},
            {"DORV_HELPER_SOCKET_DIR", helper_dir.string()}};
  }
  // Runs one `dorv` command to its end. For the other account setpriv is the program and the
  // `dorv` path becomes its last argument before the options; `--clear-groups` also drops root's
  // supplementary groups.
  static dorv_test::ProgramRun dorv(const fs::path& config, std::vector<std::string> words, const fs::path& helper_dir,
                                    bool as_nobody) {
    std::vector<std::string> a;
    if (as_nobody) a = {"--reuid=65534", "--regid=65534", "--clear-groups", "--", DORV_EXE};
    a.insert(a.end(), {"--config", config.string()});
    a.insert(a.end(), words.begin(), words.end());
    dorv_test::ProgramOptions o;
    // An empty value in the map becomes nullopt here, so XDG_RUNTIME_DIR is passed on without a
    // value.
    for (auto& [k, v] : env(helper_dir)) o.env[k] = v.empty() ? std::nullopt : std::optional(v);
    o.env["DORV_LOG"] = std::nullopt;
    return dorv_test::run_program(as_nobody ? "/usr/bin/setpriv" : DORV_EXE, a, o);
  }

  // The page through the network, byte for byte, then `net down` ends `up` cleanly.
  static void reach_and_stop(WatchedChild& up, const fs::path& config, const fs::path& helper_dir, bool as_nobody) {
    // The "  stop" line closes the summary, so curl starts only once the network is reported up. A
    // fatal failure in this helper returns from it alone, not from the calling test.
    ASSERT_FALSE(up.line_starting("  stop").empty()) << up.output();
    const fs::path out = lab->dir / (as_nobody ? "helper.bin" : "elevated.bin");
    auto r = lab->curl("http://alpha.dorv.lan:8080/big.bin", out);
    EXPECT_EQ(r.status, 0) << r.err;
    // Compared inside EXPECT_TRUE so that a mismatch does not print a megabyte of binary data.
    EXPECT_TRUE(dorv_test::read_file(out.string()) == lab->page) << "the page came back changed";
    // The session opened for curl is still counted after curl has exited.
    auto status = dorv(config, {"net", "status"}, helper_dir, as_nobody);
    EXPECT_NE(status.out.find("  sessions: 1\n"), std::string::npos) << status.out << status.err;
    auto down = dorv(config, {"net", "down"}, helper_dir, as_nobody);
    EXPECT_EQ(down.out, "dorv net is coming down.\n") << down.err;
    // `net down` only announces the stop. Waiting for `up` to exit is what makes the route check
    // below meaningful.
    EXPECT_EQ(up.wait(), 0) << up.output();
    EXPECT_EQ(dorv_test::run_program("/usr/sbin/ip", {"-o", "route", "show", "198.18.0.0/15"}).out, "");
    // The control socket's lock file stays behind by design; this test's goes.
    std::error_code ec;
    // The path is worked out from the configuration path and the account, with no runtime folder,
    // which matches the environment the commands were given.
    fs::remove(dorv_cli::netctl::socket_path(dorv_cli::netctl::pipe_name(config.string()), std::nullopt,
                                             as_nobody ? kNobody : 0) +
                   ".lock",
               ec);
  }
};

TEST_F(NetUpE2e, ElevatedCurlReachesTheDeviceByName) {
  const fs::path config = lab->config_for("root", 0);
  // This folder is never created, so no helper socket can be found there and `net up` has to use
  // root's own rights.
  const fs::path no_helper = lab->dir / "no-helper";
  WatchedChild up({DORV_EXE, "--config", config.string(), "net", "up"}, env(no_helper));
  reach_and_stop(up, config, no_helper, false);
}

TEST_F(NetUpE2e, AnotherAccountThroughTheRealHelper) {
  const fs::path run = lab->dir / "helper-run", program = lab->dir / "helper-lib";
  fs::create_directories(run);
  fs::create_directories(program);
  // Written before the helper starts. The last part of the SID is the uid that `net up` runs under
  // below.
  std::ofstream(program / "net-helper.json") << R"({"allowed_sids":["S-1-22-1-65534"]})";
  WatchedChild helper({DORV_EXE, "net", "helper-serve"},
                      {{"DORV_HELPER_SOCKET_DIR", run.string()},
                       {"DORV_HELPER_PROGRAM_DIR", program.string()},
                       {"DORV_HELPER_LOG_PATH", (lab->dir / "helper.log").string()},
                       {"INVOCATION_ID", ""}});
  // The helper is a separate process, so its socket is polled for, up to 500 times 10 ms, about 5
  // seconds. Starting `up` earlier could find no helper.
  for (int i = 0; i < 500 && !fs::exists(run / "dorv-net-helper.sock"); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(run / "dorv-net-helper.sock")) << helper.output();

  const fs::path config = lab->config_for("nobody", kNobody);
  WatchedChild up({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--", DORV_EXE, "--config",
                   config.string(), "net", "up"},
                  env(run));
  // Waits for the helper line first, so the output read next already contains it.
  ASSERT_FALSE(up.line_starting("  helper").empty()) << up.output();
  EXPECT_NE(up.output().find("  helper            brought up dorv"), std::string::npos) << up.output();
  reach_and_stop(up, config, run, true);
  // The helper let go of the network when the connection closed.
  for (int i = 0; i < 200 && dorv_test::read_file((lab->dir / "helper.log").string()).find("network down") ==
                                 std::string::npos;
       ++i)
    std::this_thread::sleep_for(10ms);
  // The helper writes this line in its own time after `up` has exited, hence the polling above of
  // about 2 seconds; the file is read again here for the verdict.
  EXPECT_NE(dorv_test::read_file((lab->dir / "helper.log").string()).find("network down (lease released)"),
            std::string::npos);
}

}  // namespace
