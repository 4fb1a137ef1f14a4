// The tunnel commands end to end, each part its own process: the lab relay, the lab device agent,
// a throwaway sshd and an HTTP server on loopback, the real `dorv`, and the real OpenSSH client
// through the tunnel.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <regex>
#include <thread>

#include "dorv/session/config.hpp"
#include "support/lab_relay.hpp"
#include "support/run_program.hpp"
#include "support/shared_lab.hpp"
#include "support/sshd.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::uint16_t free_port() { return dorv_test::free_loopback_port(); }

// Gives a server that was just started up to 200 tries, 25 ms apart, or about five seconds. It
// returns the same way when the port never answers; the caller is not told.
void wait_port(std::uint16_t port) {
  for (int i = 0; i < 200 && !dorv_test::loopback_port_answers(port); ++i) std::this_thread::sleep_for(25ms);
}

using Child = dorv_test::OutputChild;

// A TCP stand-in for a device's RDP server: records what each connection sends and sends it back.
class EchoListener {
 public:
  EchoListener() {
    // The port is filled in by reference. The thread is started in the body, when every member has
    // been initialised, because `serve` uses the mutex and the text declared after the thread.
    fd_ = dorv_test::listen_loopback(port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~EchoListener() {
    // The order matters: the flag ends the loops, the join waits for them, and only then is the
    // descriptor closed. Closed earlier, it could still be polled by the thread, or its number
    // could by then belong to something else.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  std::string received() {
    // Returns a copy made under the lock, since the serving thread may be appending at the same
    // moment.
    std::lock_guard<std::mutex> g(mu_);
    return received_;
  }

 private:
  void serve() {
    // Connections are served one after another on a single thread. Both this loop and the inner
    // one wait at most 50 ms at a time, so a stop is noticed quickly even when nobody connects or
    // a client stays silent.
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      char b[4096];
      for (;;) {
        pollfd q{c, POLLIN, 0};
        if (stop_) break;
        if (::poll(&q, 1, 50) <= 0) continue;
        ssize_t n = ::recv(c, b, sizeof b, 0);
        if (n <= 0) break;
        {
          // The bytes are recorded before they are sent back, so a client that has read its echo
          // can rely on `received()` holding them. The lock ends before the send, which may block.
          std::lock_guard<std::mutex> g(mu_);
          received_.append(b, static_cast<size_t>(n));
        }
        (void)::send(c, b, static_cast<size_t>(n), MSG_NOSIGNAL);
      }
      ::close(c);
    }
  }
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::string received_;
};

// Probes for the option by running the agent with it. The exit status is ignored, as the other
// arguments are absent; only the "unknown argument" text tells that the option is not known.
bool agent_has_service_flag(const std::string& agent) {
  auto r = dorv_test::run_program(agent, {"--service", "probe=deny"});
  return r.err.find("unknown argument") == std::string::npos;
}

// The lab: relay, sshd, HTTP server and agent, shared by every test of this program.
struct Lab {
  fs::path dir;
  std::unique_ptr<dorv_test::LabRelay> relay;
  std::unique_ptr<dorv_test::Sshd> sshd;
  std::unique_ptr<Child> http, agent;
  // As a plain member it already listens when the constructor's body reads its port, and it is
  // destroyed after the destructor's body has ended the agent that connects to it.
  EchoListener rdp;
  std::uint16_t ssh_port = 0, http_port = 0;
  fs::path config, key;
  std::string user;
  // Stays empty when the lab is ready for use; otherwise it says why it is not.
  std::string skip_reason;

  Lab() {
    char tmpl[] = "/tmp/dorv-tunnel-e2e-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    dir = tmpl;
    user = dorv_test::Sshd::user();
    sshd = std::make_unique<dorv_test::Sshd>(dir);
    key = sshd->user_key();
    ssh_port = sshd->port();
    fs::create_directories(dir / "www");
    std::ofstream(dir / "www" / "index.html") << "<h1>device page</h1>\n";
    http_port = free_port();
    http = std::make_unique<Child>(std::vector<std::string>{"python3", "-m", "http.server", "--bind", "127.0.0.1",
                                                            std::to_string(http_port), "--directory",
                                                            (dir / "www").string()});
    dorv_test::LabRelayOptions o;
    // The ports in the seed are only what the device declares. The streams reach the real servers
    // through the agent's own mapping below, so declared port 22 leads to whatever port the
    // throwaway sshd has.
    o.seed_json = R"({"tokens":[{"token":"lab-token","role":"admin"}],"agentTokens":{"dev_alpha":"agent-secret"},)"
                  R"("devices":[{"id":"dev_alpha","name":"alpha","status":"active","connectedAt":1700000000000,)"
                  R"("services":[{"name":"ssh","type":"ssh","port":22,"enabled":true},)"
                  R"({"name":"http","type":"http","port":80,"enabled":true},)"
                  R"({"name":"rdp","type":"rdp","port":3389,"enabled":true}]},)"
                  // A device whose agent never connects.
                  R"({"id":"dev_beta","name":"beta","status":"active","connectedAt":1700000000000,)"
                  R"("services":[{"name":"ssh","type":"ssh","port":22,"enabled":true}]}],"policy":{}})";
    relay = std::make_unique<dorv_test::LabRelay>(o);
    wait_port(http_port);

    const std::string services = "ssh=tcp:127.0.0.1:" + std::to_string(ssh_port) + ",http=tcp:127.0.0.1:" +
                                 std::to_string(http_port) + ",rdp=tcp:127.0.0.1:" + std::to_string(rdp.port());
    const std::string lab_agent = std::string(DORV_BINARY_DIR) + "/lab/agent/dorv-lab-agent";
    const std::string test_agent = std::string(DORV_BINARY_DIR) + "/lab/agent/dorv_lab_agent_session_relay_test";
    // The lab agent is preferred, but only if it knows `--service`; one that lacks the option
    // falls through to the test agent.
    if (fs::exists(lab_agent) && agent_has_service_flag(lab_agent)) {
      // The secret has to equal the one the seed lists for `dev_alpha`. The temporary stream is
      // closed here, before the agent that reads the file starts.
      std::ofstream(dir / "agent-token") << "agent-secret\n";
      std::vector<std::string> args = {lab_agent, "--relay", relay->url(), "--device", "dev_alpha", "--token-file",
                                       (dir / "agent-token").string()};
      for (auto s : {"ssh=tcp:127.0.0.1:" + std::to_string(ssh_port), "http=tcp:127.0.0.1:" + std::to_string(http_port),
                     "rdp=tcp:127.0.0.1:" + std::to_string(rdp.port())})
        args.insert(args.end(), {"--service", s});
      agent = std::make_unique<Child>(args);
    } else if (fs::exists(test_agent)) {
      // The stream-serving agent of the session tests, started in its agent mode.
      agent = std::make_unique<Child>(std::vector<std::string>{test_agent},
                                      std::map<std::string, std::string>{{"DORV_TEST_AGENT_RELAY", relay->url()},
                                                                         {"DORV_TEST_AGENT_SERVICES", services}});
    } else {
      // Returns before the configuration is written, so with this reason set there is neither an
      // agent nor a file that `dorv` could use.
      skip_reason = "no lab agent that serves streams was built";
      return;
    }
    // The "waiting" line is the agent's sign that it has reached the relay. Tests started before
    // it could find the device offline.
    if (agent->line_starting("waiting").empty()) skip_reason = "the lab agent did not reach the relay";

    // `dorv` keeps its `tunnels` and `templates` folders beside this file, so they land in the
    // lab's folder and go away with it. The token is the one seeded as admin.
    config = dir / "config.json";
    dorv_session::config::Config cfg;
    cfg.relay_url = relay->url();
    cfg.api_token = "lab-token";
    (void)dorv_session::config::save(cfg, config);
  }
  ~Lab() {
    // The agent goes first, while the relay and the servers it talks to still run, and the folder
    // goes last, when no child uses it any more. The `error_code` form keeps a failed removal from
    // throwing out of a destructor.
    agent.reset();
    http.reset();
    sshd.reset();
    relay.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  std::map<std::string, std::string> env() const {
    return {{"HOME", dir.string()}, {"XDG_CONFIG_HOME", dir.string()}, {"NO_COLOR", "1"}};
  }
  dorv_test::ProgramOptions options(std::chrono::milliseconds timeout = 20s) const {
    dorv_test::ProgramOptions o;
    for (auto& [k, v] : env()) o.env[k] = v;
    // These options can hold "no value" for a name, which the plain string map of `env()` cannot
    // express, so this entry is added here.
    o.env["DORV_LOG"] = std::nullopt;
    o.timeout = timeout;
    return o;
  }
  std::vector<std::string> dorv_args(std::vector<std::string> args) const {
    // `--config` has to stand before the subcommand, because `ssh` and `scp` pass words that
    // follow them on to OpenSSH.
    args.insert(args.begin(), {"--config", config.string()});
    return args;
  }
  // The ssh options that let this user in with the lab key and nothing else.
  std::vector<std::string> key_args() const { return sshd->client_args(); }
};

using TunnelE2e = dorv_test::SharedLabTest<Lab>;

std::string random_file(const fs::path& p, std::size_t size) {
  std::string data(size, '\0');
  // The fixed seed gives the same bytes in each run. They are written in steps of eight, so up to
  // seven bytes at the end stay zero when the size is not a multiple of eight; the sizes used here
  // are.
  std::mt19937_64 g(42);
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    std::uint64_t v = g();
    std::memcpy(&data[i], &v, 8);
  }
  std::ofstream(p, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
  return data;
}

// Asking with HTTP/1.0 makes the server close after its answer, and that close ends the read loop.
// The 15-second receive limit ends it as well, with whatever has come so far, and a failed connect
// gives an empty text.
std::string http_get(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return {};
  }
  timeval tv{15, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const std::string req = "GET / HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string out;
  char b[4096];
  for (ssize_t n; (n = ::recv(fd, b, sizeof b, 0)) > 0;) out.append(b, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

std::uint16_t listening_port(const std::string& line) {
  // "listening on 127.0.0.1:PORT -> service"
  auto colon = line.find("127.0.0.1:");
  // An empty line, which is what a missing output line gives, also ends here, so callers can test
  // for 0 instead of checking the line first.
  if (colon == std::string::npos) return 0;
  return static_cast<std::uint16_t>(std::stoi(line.substr(colon + 10)));
}

}  // namespace

TEST_F(TunnelE2e, SshRunsTheRemoteCommandAndEndsWithItsStatus) {
  auto args = lab->dorv_args({"ssh", lab->user + "@alpha"});
  for (auto& a : lab->key_args()) args.push_back(a);
  // Status 7 can only be the remote command's: it is neither success, nor the 1 that `dorv` fails
  // with, nor the 255 of OpenSSH's own errors.
  args.push_back("echo hello-through-dorv; exit 7");
  auto r = dorv_test::run_program(DORV_EXE, args, lab->options());
  EXPECT_EQ(r.status, 7) << r.err;
  EXPECT_EQ(r.out, "hello-through-dorv\n") << r.err;
}

TEST_F(TunnelE2e, ScpCopiesFiftyMebibytesBothWaysByteExact) {
  const std::string data = random_file(lab->dir / "up.bin", 50u << 20);
  auto scp = [&](const std::string& from, const std::string& to) {
    auto args = lab->dorv_args({"scp"});
    for (auto& a : lab->key_args()) args.push_back(a);
    args.insert(args.end(), {from, to});
    return dorv_test::run_program(DORV_EXE, args, lab->options(60s));
  };
  // The "device" is this same machine, so the remote copy is an ordinary file in the lab's folder
  // and can be compared directly below. The download names no user, so both forms of the target
  // are used.
  auto up = scp((lab->dir / "up.bin").string(), lab->user + "@alpha:" + (lab->dir / "remote.bin").string());
  ASSERT_EQ(up.status, 0) << up.err;
  auto down = scp("alpha:" + (lab->dir / "remote.bin").string(), (lab->dir / "down.bin").string());
  ASSERT_EQ(down.status, 0) << down.err;
  // Compared inside `EXPECT_TRUE` on purpose: on a mismatch `EXPECT_EQ` would try to print two
  // strings of 50 MiB.
  EXPECT_TRUE(dorv_test::read_file((lab->dir / "remote.bin").string()) == data);
  EXPECT_TRUE(dorv_test::read_file((lab->dir / "down.bin").string()) == data);
}

TEST_F(TunnelE2e, OpenSshProxyCommandThroughStdio) {
  // Here OpenSSH is the outer program and starts `dorv` itself. It replaces `%h` with the host
  // name, so `stdio` is given `alpha.dorv.lan` and must find the device by that longer form. Host
  // key checks are off because the sshd's key is made for this lab alone.
  auto ssh_args = [](const std::string& command) {
    std::vector<std::string> args = lab->key_args();
    args.insert(args.end(), {"-o", "UserKnownHostsFile=/dev/null", "-o", "StrictHostKeyChecking=no", "-o",
                             "LogLevel=ERROR", "-o",
                             "ProxyCommand=" + std::string(DORV_EXE) + " --config " + lab->config.string() + " stdio %h",
                             lab->user + "@alpha.dorv.lan", command});
    return args;
  };
  auto r = dorv_test::run_program("/usr/bin/ssh", ssh_args("echo via-stdio"), lab->options());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "via-stdio\n") << r.err;

  // Megabytes both ways at once, byte exact: the device's `cat` sends back what it is sent.
  const std::string data = random_file(lab->dir / "proxy-up.bin", 8u << 20);
  std::string line = "/usr/bin/ssh";
  // Each argument is put in single quotes so that the spaces inside the ProxyCommand survive the
  // shell. This holds only while no argument contains a single quote itself.
  for (const auto& a : ssh_args("cat")) line += " '" + a + "'";
  line += " < '" + (lab->dir / "proxy-up.bin").string() + "' > '" + (lab->dir / "proxy-down.bin").string() + "'";
  auto both = dorv_test::run_program("/bin/sh", {"-c", line}, lab->options(60s));
  EXPECT_EQ(both.status, 0) << both.err;
  EXPECT_TRUE(dorv_test::read_file((lab->dir / "proxy-down.bin").string()) == data);
}

// `stdio` alone: the end of its standard input reaches the device as a half-close (the HTTP/1.0
// server answers after it), the answer comes whole, and the command ends when the device closes.
TEST_F(TunnelE2e, StdioHalfClosesAtTheEndOfInputAndEndsWhenTheDeviceCloses) {
  auto o = lab->options();
  o.stdin_text = "GET / HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  auto r = dorv_test::run_program(DORV_EXE, lab->dorv_args({"stdio", "alpha", "--service", "http"}), o);
  EXPECT_EQ(r.status, 0) << r.err;
  // `rfind` with position 0 looks at the very start only, so anything printed before the status
  // line would fail the check.
  EXPECT_EQ(r.out.rfind("HTTP/1.0 200", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("<h1>device page</h1>\n"), std::string::npos) << r.out;

  // Standard input left open (a terminal nobody types at): the device's end still ends the command.
  const std::string script =
      "import subprocess, sys\n"
      "p = subprocess.Popen(sys.argv[1:], stdin=subprocess.PIPE, stdout=subprocess.PIPE)\n"
      "p.stdin.write(b'GET / HTTP/1.0\\r\\nHost: 127.0.0.1\\r\\n\\r\\n'); p.stdin.flush()\n"
      "out = p.stdout.read(); code = p.wait(timeout=15)\n"
      "sys.stdout.write('%d %d' % (code, out.count(b'<h1>device page</h1>')))\n";
  // With `-c`, Python's `sys.argv[1:]` is everything after the script, which is the `dorv` command
  // line. The script reads to the end of the output without closing the input; if the command then
  // failed to exit within 15 seconds, `wait` would throw and nothing would be printed.
  std::vector<std::string> args = {"-c", script, DORV_EXE};
  for (const auto& a : lab->dorv_args({"stdio", "alpha", "--service", "http"})) args.push_back(a);
  auto open_input = dorv_test::run_program("python3", args, lab->options());
  // Exit code 0, and the page exactly once.
  EXPECT_EQ(open_input.out, "0 1") << open_input.err;
}

// A child that ends before it ever connects (here OpenSSH refusing an option): its own code and
// words are the command's, with no error of dorv's beside them.
TEST_F(TunnelE2e, SshThatEndsAtOnceEndsTheCommandWithItsCode) {
  auto args = lab->dorv_args({"ssh", lab->user + "@alpha", "-o", "NoSuchOptionAnywhere=1", "true"});
  auto r = dorv_test::run_program(DORV_EXE, args, lab->options());
  EXPECT_EQ(r.status, 255) << r.err;
  // OpenSSH prints the option's name in lower case, hence the different spelling from the argument
  // above.
  EXPECT_NE(r.err.find("Bad configuration option: nosuchoptionanywhere"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Error:"), std::string::npos) << r.err;
}

// A session that fails before a stream runs: OpenSSH only ever says the connection closed, so
// dorv says why itself, and `stdio` fails instead of ending as if the stream had been served.
TEST_F(TunnelE2e, SshAndStdioShowTheSessionsOwnErrorAndFail) {
  auto args = lab->dorv_args({"ssh", lab->user + "@beta"});
  for (auto& a : lab->key_args()) args.push_back(a);
  args.push_back("true");
  auto ssh = dorv_test::run_program(DORV_EXE, args, lab->options());
  // Only "not zero" is asked for here, because OpenSSH has a status of its own in this case.
  // `stdio` has no child, so its status below is exact.
  EXPECT_NE(ssh.status, 0);
  EXPECT_NE(ssh.err.find("Error: device agent offline\n"), std::string::npos) << ssh.err;

  auto stdio = dorv_test::run_program(DORV_EXE, lab->dorv_args({"stdio", "beta"}), lab->options());
  EXPECT_EQ(stdio.status, 1);
  // Standard output is the stream itself: a client using `stdio` as its ProxyCommand would take
  // any message there for the server's bytes.
  EXPECT_EQ(stdio.out, "");
  EXPECT_NE(stdio.err.find("Error: device agent offline\n"), std::string::npos) << stdio.err;
}

TEST_F(TunnelE2e, ConnectServesTheDevicePageUntilCtrlC) {
  Child connect({DORV_EXE, "--config", lab->config.string(), "connect", "alpha", "--service", "http", "--port", "0"},
                lab->env());
  const std::string line = connect.line_starting("listening on ");
  ASSERT_FALSE(line.empty());
  const std::uint16_t port = listening_port(line);
  // The line is rebuilt from the port parsed out of it, so the whole wording is checked although
  // the kernel chose the number.
  EXPECT_EQ(line, "listening on 127.0.0.1:" + std::to_string(port) + " -> http");
  EXPECT_EQ(connect.line_starting("  open:"), "  open:    http://127.0.0.1:" + std::to_string(port) + "/");
  EXPECT_EQ(connect.line_starting("Ctrl+C"), "Ctrl+C to stop.");
  const std::string page = http_get(port);
  EXPECT_NE(page.find("<h1>device page</h1>"), std::string::npos) << page;
  ::kill(connect.pid(), SIGINT);
  // Ctrl+C is the normal way to end the command, so it has to exit with 0 and not die from the
  // signal.
  EXPECT_EQ(connect.wait(), 0);
}

TEST_F(TunnelE2e, SshReusesARunningConnectTunnelWhichRemovesItsPortFile) {
  Child connect({DORV_EXE, "--config", lab->config.string(), "connect", "alpha", "--port", "0"}, lab->env());
  const std::uint16_t port = listening_port(connect.line_starting("listening on "));
  ASSERT_NE(port, 0);
  // The file is named after the device id although the command was given the name `alpha`; a later
  // command can find it by whichever of the two it is given.
  const fs::path port_file = lab->dir / "tunnels" / "dev_alpha";
  EXPECT_EQ(dorv_test::read_file(port_file.string()), std::to_string(port) + "\n" + std::to_string(connect.pid()));

  // No port is passed: `ssh` learns of the running tunnel from the port file alone, and the
  // message checked below proves that it did not open one of its own.
  auto args = lab->dorv_args({"ssh", lab->user + "@alpha"});
  for (auto& a : lab->key_args()) args.push_back(a);
  args.push_back("echo reused");
  auto r = dorv_test::run_program(DORV_EXE, args, lab->options());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "reused\n");
  EXPECT_NE(r.err.find("using the existing tunnel on 127.0.0.1:" + std::to_string(port)), std::string::npos) << r.err;

  ::kill(connect.pid(), SIGINT);
  EXPECT_EQ(connect.wait(), 0);
  // Looked at only after the wait, since the file is removed while the command ends.
  EXPECT_FALSE(fs::exists(port_file));
}

TEST_F(TunnelE2e, PingPrintsEachRoundTripAndASummary) {
  auto r = dorv_test::run_program(DORV_EXE, lab->dorv_args({"ping", "alpha", "--count", "5"}), lab->options(20s));
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string ms = R"(\d+\.\d)";
  // This text is a regular expression matched against the whole output, so a missing, repeated or
  // extra line fails. The times vary and are only required to have one decimal, such as 12.3.
  std::string expected = "data plane: DO relay\n";
  for (int i = 1; i <= 5; ++i) expected += "seq=" + std::to_string(i) + " rtt=" + ms + " ms\n";
  expected += "\n--- 5 pings, 0 lost --- min " + ms + " / p50 " + ms + " / avg " + ms + " / p95 " + ms + " / max " + ms +
              " ms\n";
  EXPECT_TRUE(std::regex_match(r.out, std::regex(expected))) << r.out;
}

// `rdp` writes the connection file into the tunnels folder beside the configuration, opens it with
// the desktop's program (here a stub that records what it was given) and carries the RDP client's
// bytes to the device's service. The file stays for the next run, which only repoints it.
TEST_F(TunnelE2e, RdpWritesTheConnectionFileOpensItAndCarriesTheClientsBytes) {
  const fs::path bin = lab->dir / "bin";
  fs::create_directories(bin);
  // The stub stores both its argument and the file's content at the moment of opening, which
  // proves the connection file was complete before the program was started. Its exit status
  // decides whether `dorv` sees the opening succeed.
  auto write_opener = [&](int status) {
    std::ofstream(bin / "xdg-open") << "#!/bin/sh\nprintf '%s' \"$1\" > '" << (lab->dir / "opened-arg").string()
                                    << "'\ncat \"$1\" > '" << (lab->dir / "opened-content").string() << "'\nexit "
                                    << status << "\n";
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  };
  auto env = lab->env();
  env["PATH"] = bin.string() + ":" + std::string(::getenv("PATH") ? ::getenv("PATH") : "/usr/bin:/bin");
  const fs::path file = lab->dir / "tunnels" / "alpha.rdp";
  const fs::path template_file = lab->dir / "templates" / "template.rdp";
  const std::string defaults =
      "smart sizing:i:1\ndynamic resolution:i:1\nscreen mode id:i:2\ndesktopwidth:i:0\ndesktopheight:i:0\n"
      "forcehidpioptimizations:i:1\nautoreconnection enabled:i:1\n";

  write_opener(0);
  {
    Child rdp({DORV_EXE, "--config", lab->config.string(), "rdp", "admin@alpha", "--port", "0"}, env, true);
    const std::string tunnel = rdp.line_starting("tunnel: ");
    ASSERT_FALSE(tunnel.empty());
    const std::uint16_t port = listening_port(tunnel);
    EXPECT_EQ(tunnel, "tunnel: 127.0.0.1:" + std::to_string(port) + " -> rdp");
    EXPECT_EQ(rdp.line_starting("file:"), "file:   " + file.string());
    EXPECT_EQ(rdp.line_starting("template:"), "template: " + template_file.string());
    EXPECT_EQ(rdp.line_starting("Ctrl+C"), "Ctrl+C to close the tunnel.");
    // Needs no waiting time: this message would come before the "Ctrl+C" line, which has already
    // been read.
    EXPECT_EQ(rdp.line_starting("could not auto-open", 0ms), "");

    const std::string expected = defaults + "full address:s:127.0.0.1:" + std::to_string(port) + "\nusername:s:admin\n";
    EXPECT_EQ(dorv_test::read_file((lab->dir / "opened-arg").string()), file.string());
    EXPECT_EQ(dorv_test::read_file((lab->dir / "opened-content").string()), expected);
    // The template gets the defaults alone. The address and the user belong to one connection and
    // are added only to the device's file.
    EXPECT_EQ(dorv_test::read_file(template_file.string()), defaults);

    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    timeval tv{15, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // The length is given because the text contains zero bytes; without it the string would end
    // after its first byte. Four header bytes and sixteen letters make 20, the 0x14 in the header.
    const std::string hello("\x03\x00\x00\x14rdp-client-hello", 20);  // a TPKT header, then bytes
    (void)::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
    std::string echoed;
    char b[256];
    // TCP may deliver the echo in pieces, so reading goes on until the full length has come, or
    // until the peer closes or the 15 seconds run out.
    for (ssize_t n; echoed.size() < hello.size() && (n = ::recv(fd, b, sizeof b, 0)) > 0;)
      echoed.append(b, static_cast<size_t>(n));
    ::close(fd);
    EXPECT_EQ(echoed, hello);
    EXPECT_NE(lab->rdp.received().find(hello), std::string::npos);

    ::kill(rdp.pid(), SIGINT);
    EXPECT_EQ(rdp.wait(), 0);
  }
  EXPECT_TRUE(fs::exists(file));

  // A second run as another user whose opener fails: only the address line moves, and the user is
  // told to open the file by hand.
  write_opener(3);
  Child again({DORV_EXE, "--config", lab->config.string(), "rdp", "other@alpha", "--port", "0"}, env, true);
  const std::uint16_t port = listening_port(again.line_starting("tunnel: "));
  // Zero would mean that no tunnel line came, and the address expected in the file below would be
  // pointless.
  ASSERT_NE(port, 0);
  EXPECT_EQ(again.line_starting("could not auto-open"), "could not auto-open; open this file with your RDP client:");
  EXPECT_EQ(again.line_starting("  /"), "  " + file.string());
  EXPECT_EQ(again.line_starting("Ctrl+C"), "Ctrl+C to close the tunnel.");
  // The user is still `admin` although this run asked for `other`: the existing file is kept, and
  // what a user may have changed in it survives.
  EXPECT_EQ(dorv_test::read_file(file.string()),
            defaults + "full address:s:127.0.0.1:" + std::to_string(port) + "\nusername:s:admin\n");
  ::kill(again.pid(), SIGINT);
  EXPECT_EQ(again.wait(), 0);
}
