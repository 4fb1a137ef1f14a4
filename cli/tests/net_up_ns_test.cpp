// `dorv net up`, `net status`, `net down` and `logout` as a user runs them, each its own process:
// the elevated way over a real TUN adapter, the helper way through a stand-in helper as another
// account, and raw requests on the control socket. Creating adapters needs root and must not touch
// this machine's links: the program moves into a fresh network namespace before main (while it has
// a single thread, so every child shares it). Without root every test here is skipped.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "netctl/pipe_name.hpp"
#include "support/run_program.hpp"
#include "support/watched_child.hpp"

namespace {

namespace fs = std::filesystem;
using dorv_test::WatchedChild;

const bool g_in_namespace = [] {
  if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) return false;
  return std::system("ip link set lo up") == 0;
}();

constexpr uid_t kNobody = 65534;
constexpr const char* kSummary =
    "dorv net is up.\n"
    "  reach devices as  <device>.dorv.lan:<port>\n"
    "  range             198.18.0.0/15 routed to the tun\n"
    "  stop              Ctrl+C, or `dorv net down` from any shell\n";

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The kernel's routes of the block, as `ip` lists them.
std::string block_routes() {
  return dorv_test::run_program("/usr/sbin/ip", {"-o", "route", "show", "198.18.0.0/15"}).out;
}

// Writes `bytes` on a fresh connection, keeps its end open unless `end` says otherwise, and reads
// until the server closes (bounded by a receive time-out).
std::string ask(const std::string& socket, const std::string& bytes, bool end = false) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, socket.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return "connect failed";
  }
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  if (end) ::shutdown(fd, SHUT_WR);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

class NetUpNs : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_in_namespace) GTEST_SKIP() << "needs root for a network namespace of its own";
    DORV_TEST_NEEDS_SEAMS();
    char tmpl[] = "/tmp/dorv-netup-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ::chmod(dir_.c_str(), 0755);
    // The folder of another account's configuration, which it writes its address table into.
    fs::create_directories(dir_ / "user");
    ::chown((dir_ / "user").c_str(), kNobody, kNobody);
    fs::create_directories(dir_ / "helper");
    ::chmod((dir_ / "helper").c_str(), 0755);
    config_ = dir_ / "config.json";
    write_config(config_, 0);
    // A resolved that answers and records what it was asked.
    std::ofstream(dir_ / "resolvectl") << "#!/bin/sh\necho \"$*\" >> '" << (dir_ / "resolvectl.calls").string()
                                        << "'\nexit 0\n";
    fs::permissions(dir_ / "resolvectl", fs::perms::owner_all);
    user_config_ = dir_ / "user" / "config.json";
    write_config(user_config_, kNobody);
  }
  void TearDown() override {
    if (dir_.empty()) return;
    // The control sockets' lock files of this test's configurations stay behind by design.
    std::error_code ec;
    fs::remove(root_socket() + ".lock", ec);
    fs::remove(dorv_cli::netctl::socket_path(dorv_cli::netctl::pipe_name(user_config_.string()), std::nullopt, kNobody) +
                   ".lock",
               ec);
    fs::remove_all(dir_);
  }

  static void write_config(const fs::path& p, uid_t owner) {
    std::ofstream(p) << R"({"relay_url":"http://127.0.0.1:9","api_token":"lab-token"})";
    ::chmod(p.c_str(), 0600);
    ::chown(p.c_str(), owner, owner);
  }

  std::map<std::string, std::string> env() const {
    return {{"HOME", dir_.string()}, {"NO_COLOR", "1"}, {"XDG_RUNTIME_DIR", ""},
            {"DORV_HELPER_SOCKET_DIR", (dir_ / "helper").string()}, {"DORV_RESOLVECTL", (dir_ / "resolvectl").string()}};
  }
  // `dorv` with this test's configuration, as root or as nobody.
  std::vector<std::string> argv(std::vector<std::string> words, bool as_nobody = false) const {
    std::vector<std::string> a;
    if (as_nobody) a = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    a.insert(a.end(), {DORV_EXE, "--config", (as_nobody ? user_config_ : config_).string()});
    a.insert(a.end(), words.begin(), words.end());
    return a;
  }
  dorv_test::ProgramRun dorv(std::vector<std::string> words, bool as_nobody = false) const {
    auto a = argv(std::move(words), as_nobody);
    dorv_test::ProgramOptions o;
    for (auto& [k, v] : env()) o.env[k] = v.empty() ? std::nullopt : std::optional(v);
    o.env["DORV_LOG"] = std::nullopt;
    o.timeout = std::chrono::seconds(20);
    const std::string prog = a.front();
    a.erase(a.begin());
    return dorv_test::run_program(prog, a, o);
  }
  // The control socket of the root network: no runtime folder, so the private one in /tmp.
  std::string root_socket() const {
    return dorv_cli::netctl::socket_path(dorv_cli::netctl::pipe_name(config_.string()), std::nullopt, 0);
  }

  fs::path dir_, config_, user_config_;
};

TEST_F(NetUpNs, UpServesStatusRefusesASecondAndComesDownOnRequest) {
  WatchedChild up(argv({"net", "up"}), env());
  ASSERT_FALSE(up.line_starting("  stop").empty()) << up.output();
  EXPECT_NE(up.output().find(kSummary), std::string::npos) << up.output();
  EXPECT_NE(block_routes().find("dev dorv"), std::string::npos);
  // The socket's private folder was made for this account only.
  struct stat st{};
  ASSERT_EQ(::stat(fs::path(root_socket()).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto status = dorv({"net", "status"});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_TRUE(std::regex_match(status.out, std::regex("dorv net: up\n  domain:   \\*\\.dorv\\.lan\n  range:    "
                                                      "198\\.18\\.0\\.0/15\n  sessions: 0\n  uptime:   \\d+s\n")))
      << status.out;

  // Split DNS for the running network's link was installed.
  const std::string calls = slurp(dir_ / "resolvectl.calls");
  EXPECT_NE(calls.find("domain dorv0 ~dorv.lan\n"), std::string::npos) << calls;
  // Found through the control socket before anything of the running network is touched: not its
  // split-DNS rule, nor its route.
  auto second = dorv({"net", "up"});
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err,
            "Error: dorv net is already running — see `dorv net status`, or stop it with `dorv net down`\n");
  EXPECT_NE(block_routes().find("dev dorv"), std::string::npos);
  EXPECT_EQ(slurp(dir_ / "resolvectl.calls"), calls);

  auto down = dorv({"net", "down"});
  EXPECT_EQ(down.status, 0) << down.err;
  EXPECT_EQ(down.out, "dorv net is coming down.\n");
  EXPECT_EQ(up.wait(), 0) << up.output();
  EXPECT_NE(up.output().find("\n\nbringing dorv net down (requested)…\n"), std::string::npos) << up.output();
  EXPECT_EQ(block_routes(), "");
  EXPECT_FALSE(fs::exists(root_socket()));
  EXPECT_NE(slurp(dir_ / "resolvectl.calls").find(calls + "revert dorv0\n"), std::string::npos);

  auto after = dorv({"net", "status"});
  EXPECT_EQ(after.status, 1);
  EXPECT_EQ(after.err,
            "helper: not installed — `dorv net install`, or `dorv net up` from an elevated shell\n"
            "Error: dorv net isn't running (no control pipe) — start it with `dorv net up`\n\nCaused by:\n"
            "    No such file or directory (os error 2)\n");
  EXPECT_EQ(dorv({"net", "down"}).status, 1);
}

TEST_F(NetUpNs, CtrlCAndLogoutEachStopItWithTheirOwnLine) {
  {
    WatchedChild up(argv({"net", "up", "--ipv6"}), env());
    ASSERT_FALSE(up.line_starting("  stop").empty()) << up.output();
    EXPECT_NE(dorv_test::run_program("/usr/sbin/ip", {"-6", "-o", "route", "show", "fd64:6f72:7600::/64"}).out, "");
    ::kill(up.pid(), SIGINT);
    EXPECT_EQ(up.wait(), 0) << up.output();
    EXPECT_NE(up.output().find("\n\nbringing dorv net down…\n"), std::string::npos) << up.output();
    EXPECT_EQ(up.output().find("(requested)"), std::string::npos);
    EXPECT_EQ(block_routes(), "");
    EXPECT_EQ(dorv_test::run_program("/usr/sbin/ip", {"-6", "-o", "route", "show", "fd64:6f72:7600::/64"}).out, "");
  }
  WatchedChild up(argv({"net", "up"}), env());
  ASSERT_FALSE(up.line_starting("  stop").empty()) << up.output();
  // The relay cannot be reached, so the sign-out ends as "signed out locally"; the network stops
  // first either way.
  auto out = dorv({"logout"});
  EXPECT_EQ(out.out.rfind("stopped dorv net\n", 0), 0u) << out.out << out.err;
  EXPECT_EQ(up.wait(), 0) << up.output();
  EXPECT_NE(up.output().find("(requested)…\n"), std::string::npos);
  EXPECT_EQ(block_routes(), "");
}

TEST_F(NetUpNs, RawRequestsGetOneReplyEachAndOtherAccountsNone) {
  WatchedChild up(argv({"net", "up"}), env());
  ASSERT_FALSE(up.line_starting("  stop").empty()) << up.output();
  const std::string sock = root_socket();
  struct Case {
    std::string request;
    std::string reply;  // a pattern
    bool end = false;   // the client ends its side after the request
  };
  const std::string status_reply =
      R"(\{"resp":"status","range":"198\.18\.0\.0/15","domain":"dorv\.lan","sessions":0,"uptime_secs":\d+,)"
      R"("problems":\[\],"last_error":null\}\n)";
  const Case cases[] = {
      // The client keeps its end open: the line feed ends the request.
      {"{\"cmd\":\"status\"}\n", status_reply},
      // Reading stops past 8192 bytes; blanks after the object are still white space.
      {"{\"cmd\":\"status\"}" + std::string(9000, ' '), status_reply},
      {"{\"cmd\":\"x\"}\n", R"(\{"resp":"err","message":"bad request: [^"]+"\}\n)"},
      {"{\"cmd\":\"status\"}{\"cmd\":\"status\"}\n", R"(\{"resp":"err","message":"bad request: [^"]+"\}\n)"},
      {"{\"cmd\":\"stat", R"(\{"resp":"err","message":"bad request: [^"]+"\}\n)", true},
      {"{\"cmd\":\"status\"}", status_reply, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 40));
    const std::string reply = ask(sock, c.request, c.end);
    EXPECT_TRUE(std::regex_match(reply, std::regex(c.reply))) << reply;
  }
  // Another account is refused at the door.
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, sock.c_str());
    const bool refused = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno == EACCES;
    ::_exit(refused ? 0 : 1);
  }
  int st = 0;
  ::waitpid(child, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);

  // The network still answers, and a `down` on the raw socket ends it.
  EXPECT_EQ(ask(sock, "{\"cmd\":\"down\"}\n"), "{\"resp\":\"ok\"}\n");
  EXPECT_EQ(up.wait(), 0) << up.output();
}

TEST_F(NetUpNs, WithoutHelperOrRootTheTextExplainsBothWays) {
  auto r = dorv({"net", "up"}, true);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: `dorv net up` needs the network helper service — install it once with `dorv net install` (one "
            "administrator prompt; afterwards `dorv net up` needs no elevation), or run this from an elevated shell. "
            "Without either, `dorv proxy` serves the same names over a local SOCKS5 proxy, and `dorv connect` "
            "forwards one port.\n");
  EXPECT_EQ(r.out, "");
}

// A helper that answers hello and `up`, then logs the frames' bytes until the client closes.
constexpr const char* kStandInHelper = R"PY(
import json, os, socket, sys, threading
path, log = sys.argv[1], sys.argv[2]
mode = sys.argv[3] if len(sys.argv) > 3 else "up"
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.bind(path)
os.chmod(path, 0o777)
s.listen(8)
print("listening", flush=True)
def line(c):
    b = b""
    while not b.endswith(b"\n"):
        ch = c.recv(1)
        if not ch:
            return None
        b += ch
    return b
def serve(c):
    with c:
        req = line(c)
        if req is None:
            return
        if json.loads(req)["cmd"] == "hello":
            c.sendall(b'{"resp":"hello","version":1,"helper_version":"0.2.55"}\n')
            return
        with open(log, "a") as f:
            f.write("up " + req.decode())
        if mode == "close":
            return
        if mode == "err":
            c.sendall(b'{"resp":"err","message":"domain `x` is not allowed by the helper (only `dorv.lan`)"}\n')
            return
        if mode == "ok":
            c.sendall(b'{"resp":"ok"}\n')
            return
        if mode == "long":
            c.sendall(b"x" * 9000)
        else:
            c.sendall(b'{"resp":"up","ifname":"standin7","ifindex":7}\n')
        while c.recv(65536):
            pass
        with open(log, "a") as f:
            f.write("closed\n")
while True:
    c, _ = s.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
)PY";

TEST_F(NetUpNs, ThroughAStandInHelperAnotherAccountGetsTheHelperLine) {
  std::ofstream(dir_ / "helper.py") << kStandInHelper;
  WatchedChild helper({"python3", (dir_ / "helper.py").string(), (dir_ / "helper" / "dorv-net-helper.sock").string(),
                       (dir_ / "helper.log").string()},
                      {});
  ASSERT_EQ(helper.line_starting("listening"), "listening");

  WatchedChild up(argv({"net", "up", "--range", " 198.18.0.0/15 "}, true), env());
  ASSERT_FALSE(up.line_starting("  stop").empty()) << up.output();
  // Another version only adds a note; the helper line comes first.
  EXPECT_NE(up.output().find("note: the network helper is 0.2.55, this CLI is " DORV_VERSION
                             " — `dorv net install` updates it\n"),
            std::string::npos)
      << up.output();
  EXPECT_NE(up.output().find(std::string("  helper            brought up standin7 for us (no elevation)\n") + kSummary),
            std::string::npos)
      << up.output();
  // The range goes to the helper as typed, the domain normalised.
  EXPECT_EQ(slurp(dir_ / "helper.log"),
            "up {\"cmd\":\"up\",\"range\":\" 198.18.0.0/15 \",\"domain\":\"dorv.lan\",\"ipv6\":false}\n");

  auto status = dorv({"net", "status"}, true);
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_EQ(status.out.rfind("dorv net: up\n", 0), 0u);
  auto second = dorv({"net", "up"}, true);
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err.rfind("Error: dorv net is already running", 0), 0u) << second.err;
  // Root's own configuration has no network: the two control sockets are apart.
  EXPECT_EQ(dorv({"net", "status"}).status, 1);

  auto down = dorv({"net", "down"}, true);
  EXPECT_EQ(down.out, "dorv net is coming down.\n") << down.err;
  EXPECT_EQ(up.wait(), 0) << up.output();
  // Closing the connection is what ends the helper's network.
  for (int i = 0; i < 200 && slurp(dir_ / "helper.log").find("closed") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_NE(slurp(dir_ / "helper.log").find("closed\n"), std::string::npos);
  // The helper answers the status report when no network runs.
  auto report = dorv({"net", "status"}, true);
  EXPECT_NE(report.err.find("helper: installed (v0.2.55) — `dorv net up` needs no elevation\n"), std::string::npos)
      << report.err << helper.output();
}

TEST_F(NetUpNs, AHelperThatRefusesOrFailsToAnswerUpEndsTheCommandWithItsText) {
  std::ofstream(dir_ / "helper.py") << kStandInHelper;
  struct Case {
    const char* mode;
    const char* error;
  };
  const Case cases[] = {
      {"err", "Error: domain `x` is not allowed by the helper (only `dorv.lan`)\n"},
      {"close", "Error: peer closed before a full request\n"},
      {"long", "Error: request too long\n"},
      {"ok", "Error: unexpected reply to up: Ok\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    fs::remove(dir_ / "helper" / "dorv-net-helper.sock");
    WatchedChild helper({"python3", (dir_ / "helper.py").string(),
                         (dir_ / "helper" / "dorv-net-helper.sock").string(), (dir_ / "helper.log").string(), c.mode},
                        {});
    ASSERT_EQ(helper.line_starting("listening"), "listening");
    auto r = dorv({"net", "up"}, true);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.substr(r.err.find("Error: ")), c.error);
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
