// `dorv ssh` opens its first device stream before OpenSSH connects. Each part its own process: the
// lab relay, the lab agent, the real `dorv`, and in OpenSSH's place a small client found first on
// PATH that connects late, twice or never. The device's "ssh" service is a server in this test that
// speaks first (as sshd does) and records what each connection got and how it ended.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "dorv/session/config.hpp"
#include "support/lab_relay.hpp"
#include "support/run_program.hpp"
#include "support/shared_lab.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Greets each connection with "HELLO <n>\n" and echoes what it is sent; with `drop_first` it
// closes the first connection at once instead.
class GreetingServer {
 public:
  struct Conn {
    std::string received;
    bool ended = false;
    bool reset = false;  // ended by a reset rather than a clean end of input
  };

  GreetingServer() {
    fd_ = dorv_test::listen_loopback(port_);
    thread_ = std::thread([this] { accept_loop(); });
  }
  ~GreetingServer() {
    stop_ = true;
    thread_.join();
    for (auto& t : conns_threads_) t.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  // Files in `dir` mark what happened, for the client to wait on: "accepted-<n>" once connection n
  // came, "dropped-1" once the first was dropped.
  void reset(bool drop_first, const fs::path& dir) {
    std::lock_guard g(mu_);
    conns_.clear();
    drop_first_ = drop_first;
    marks_ = dir;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().filename().string().find("ed-") != std::string::npos) fs::remove(e.path());
  }
  // The connections so far, once every one of them has ended (or after `limit`).
  std::vector<Conn> ended_conns(std::chrono::milliseconds limit = 10s) {
    std::unique_lock g(mu_);
    cv_.wait_for(g, limit, [&] {
      for (auto& c : conns_)
        if (!c.ended) return false;
      return true;
    });
    return conns_;
  }

 private:
  void accept_loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::size_t index = 0;
      bool drop = false;
      {
        std::lock_guard g(mu_);
        conns_.emplace_back();
        index = conns_.size() - 1;
        drop = drop_first_ && index == 0;
      }
      mark("accepted-" + std::to_string(index + 1));
      if (drop) {
        ::close(c);
        finish(index, false);
        mark("dropped-1");
        continue;
      }
      conns_threads_.emplace_back([this, c, index] { serve(c, index); });
    }
  }
  void serve(int c, std::size_t index) {
    const std::string hello = "HELLO " + std::to_string(index + 1) + "\n";
    (void)::send(c, hello.data(), hello.size(), MSG_NOSIGNAL);
    char b[4096];
    bool reset = false;
    for (;;) {
      pollfd q{c, POLLIN, 0};
      if (stop_) break;
      if (::poll(&q, 1, 50) <= 0) continue;
      ssize_t n = ::recv(c, b, sizeof b, 0);
      if (n < 0) reset = errno == ECONNRESET;
      if (n <= 0) break;
      {
        std::lock_guard g(mu_);
        conns_[index].received.append(b, static_cast<size_t>(n));
      }
      (void)::send(c, b, static_cast<size_t>(n), MSG_NOSIGNAL);
    }
    ::close(c);
    finish(index, reset);
  }
  void mark(const std::string& name) {
    fs::path dir;
    {
      std::lock_guard g(mu_);
      dir = marks_;
    }
    std::ofstream(dir / name) << "";
  }
  void finish(std::size_t index, bool reset) {
    std::lock_guard g(mu_);
    if (index < conns_.size()) {
      conns_[index].ended = true;
      conns_[index].reset = reset;
    }
    cv_.notify_all();
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> conns_threads_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Conn> conns_;
  bool drop_first_ = false;
  fs::path marks_;
};

// Stands in for OpenSSH: takes the port after -p, waits (at most 10 s) for the file FAKE_SSH_AFTER
// when given, so that it acts only once the device's service has seen what it waits on, then
// FAKE_SSH_DELAY seconds, then per
// connection reads the greeting, sends a word, reads its echo, ends its side and reads to the end.
// FAKE_SSH=never ends after the wait without connecting, =twice connects twice, one after the other.
constexpr const char* kClient = R"(#!/usr/bin/env python3
import os, socket, sys, time
args = sys.argv[1:]
port = int(args[args.index('-p') + 1])
mode = os.environ.get('FAKE_SSH', 'once')
after = os.environ.get('FAKE_SSH_AFTER')
for _ in range(1000):
    if not after or os.path.exists(after):
        break
    time.sleep(0.01)
time.sleep(float(os.environ.get('FAKE_SSH_DELAY', '0')))
if mode == 'never':
    sys.exit(0)
def talk(word):
    s = socket.create_connection(('127.0.0.1', port))
    f = s.makefile('rb')
    greeting = f.readline()
    s.sendall(word + b'\n')
    echo = f.readline()
    s.shutdown(socket.SHUT_WR)
    f.read()
    s.close()
    sys.stdout.write(greeting.decode() + echo.decode())
talk(b'first')
if mode == 'twice':
    talk(b'second')
)";

struct Lab {
  std::unique_ptr<dorv_test::TempDir> dir;
  GreetingServer service;
  std::unique_ptr<dorv_test::LabRelay> relay;
  std::unique_ptr<dorv_test::OutputChild> agent;
  fs::path config;
  std::string skip_reason;

  Lab() {
    dir = std::make_unique<dorv_test::TempDir>("dorv-ssh-first-stream");
    const fs::path root = dir->path();
    dorv_test::LabRelayOptions o;
    o.seed_json = R"({"tokens":[{"token":"lab-token","role":"admin"}],"agentTokens":{"dev_alpha":"agent-secret"},)"
                  R"("devices":[{"id":"dev_alpha","name":"alpha","status":"active","connectedAt":1700000000000,)"
                  R"("services":[{"name":"ssh","type":"ssh","port":22,"enabled":true}]}],"policy":{}})";
    relay = std::make_unique<dorv_test::LabRelay>(o);
    const std::string lab_agent = std::string(DORV_BINARY_DIR) + "/lab/agent/dorv-lab-agent";
    if (!fs::exists(lab_agent)) {
      skip_reason = "the lab agent was not built";
      return;
    }
    std::ofstream(root / "agent-token") << "agent-secret\n";
    agent = std::make_unique<dorv_test::OutputChild>(std::vector<std::string>{
        lab_agent, "--relay", relay->url(), "--device", "dev_alpha", "--token-file", (root / "agent-token").string(),
        "--service", "ssh=tcp:127.0.0.1:" + std::to_string(service.port())});
    if (agent->line_starting("waiting").empty()) skip_reason = "the lab agent did not reach the relay";

    fs::create_directories(root / "bin");
    std::ofstream(root / "bin" / "ssh") << kClient;
    fs::permissions(root / "bin" / "ssh", fs::perms::owner_all);
    config = root / "config.json";
    dorv_session::config::Config cfg;
    cfg.relay_url = relay->url();
    cfg.api_token = "lab-token";
    (void)dorv_session::config::save(cfg, config);
  }

  dorv_test::ProgramRun ssh(const std::string& mode, const std::string& delay, const std::string& after = "") const {
    dorv_test::ProgramOptions o;
    const std::string root = dir->path();
    o.env = {{"HOME", root},
             {"XDG_CONFIG_HOME", root},
             {"NO_COLOR", "1"},
             {"DORV_LOG", std::nullopt},
             {"PATH", root + "/bin:" + std::getenv("PATH")},
             {"FAKE_SSH", mode},
             {"FAKE_SSH_DELAY", delay},
             {"FAKE_SSH_AFTER", after.empty() ? std::optional<std::string>() : root + "/" + after}};
    o.timeout = 20s;
    return dorv_test::run_program(DORV_EXE, {"--config", config.string(), "ssh", "alpha", "true"}, o);
  }
};

using SshFirstStream = dorv_test::SharedLabTest<Lab>;

}  // namespace

// The device's service is reached before OpenSSH connects; a client that connects late gets what the
// service sent meanwhile first, then its own echo, on that one connection; a second connection
// opens a stream of its own.
TEST_F(SshFirstStream, ALateClientTakesTheEarlyStreamAndALaterConnectionItsOwn) {
  struct Case {
    std::string mode, after, delay, out;
    std::vector<std::string> received;
  };
  // Connecting once the device's service has greeted the early stream, and at once (before the
  // session may even stand).
  const std::vector<Case> cases = {
      {"once", "accepted-1", "0.3", "HELLO 1\nfirst\n", {"first\n"}},
      {"once", "", "0", "HELLO 1\nfirst\n", {"first\n"}},
      {"twice", "accepted-1", "0.3", "HELLO 1\nfirst\nHELLO 2\nsecond\n", {"first\n", "second\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + " after " + c.after + " and " + c.delay + " s");
    lab->service.reset(false, lab->dir->path());
    auto r = lab->ssh(c.mode, c.delay, c.after);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out) << r.err;
    auto conns = lab->service.ended_conns();
    ASSERT_EQ(conns.size(), c.received.size());
    for (std::size_t i = 0; i < conns.size(); ++i) {
      EXPECT_EQ(conns[i].received, c.received[i]);
      EXPECT_TRUE(conns[i].ended && !conns[i].reset) << "connection " << i + 1;
    }
  }
}

// A client that never connects: the stream opened for it still ends, as a clean end of input.
TEST_F(SshFirstStream, AStreamNobodyTookEndsCleanlyWithTheCommand) {
  lab->service.reset(false, lab->dir->path());
  auto r = lab->ssh("never", "0", "accepted-1");
  EXPECT_EQ(r.status, 0) << r.err;
  auto conns = lab->service.ended_conns();
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(conns[0].received, "");
  EXPECT_TRUE(conns[0].ended) << "the service connection was left open";
  EXPECT_FALSE(conns[0].reset);
}

// The early stream ends before OpenSSH connects (the service dropped it): the connection opens a
// stream of its own and is served by a fresh service connection, with nothing of the first.
TEST_F(SshFirstStream, AnEarlyStreamThatEndedFirstLeavesTheConnectionItsOwn) {
  lab->service.reset(true, lab->dir->path());
  auto r = lab->ssh("once", "0.3", "dropped-1");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "HELLO 2\nfirst\n") << r.err;
  auto conns = lab->service.ended_conns();
  ASSERT_EQ(conns.size(), 2u);
  EXPECT_EQ(conns[0].received, "");
  EXPECT_EQ(conns[1].received, "first\n");
}
