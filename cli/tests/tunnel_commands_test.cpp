// The tunnel commands against the lab relay (its own process) where no device agent is needed:
// refusals before any relay request, the service check and its prompt under a real
// pseudo-terminal, the port file's trust check, and sessions to a device whose agent is offline.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "dorv/platform/spawn.hpp"
#include "devices_fixture.hpp"
#include "main/service_check.hpp"
#include "main/tunnel_ports.hpp"

namespace {

namespace fs = std::filesystem;
using devices_test::device;
using devices_test::Env;

// Both parameters are raw JSON fragments of different shape: `services` is a whole
// `"services":[...]` member, while `policy` is only the value, since the `"policy":` key is put
// before it here. With the defaults the device declares ssh alone and the policy is empty, so any
// other service name is an undeclared one.
std::string alpha_seed(const std::string& services = R"("services":[{"name":"ssh","type":"ssh","port":22,"enabled":true}])",
                       const std::string& policy = "{}") {
  return devices_test::seed({device("dev_alpha", "alpha", "enrolled", services)}, "{}",
                            R"("policy":)" + policy);
}

// A listening socket on 127.0.0.1 held by this test.
struct Listener {
  int fd = -1;
  std::uint16_t port = 0;
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Value initialisation leaves the port at zero, so the kernel picks a free one at the bind. No
    // connection is ever accepted: a bound, listening socket is enough to make a second TCP bind
    // of that port fail.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 4);
    // `getsockname` overwrites the requested address with the real one, which is the only way to
    // learn the port the kernel chose.
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd); }
};

// `dorv` run on a pseudo-terminal (standard input, output and error all on it): waits for
// `prompt`, types `answer` and a line end, and collects everything to the end.
struct PtyRun {
  // Stays -1 when the program did not exit by itself, as after the kill at the deadline, so it
  // cannot be confused with an exit code.
  int status = -1;
  std::string text;
};

// `forkpty` gives the child the terminal's other end as its three standard streams, so `dorv` sees
// a terminal and asks its question. Output and errors therefore arrive mixed in one text, and
// callers search that text instead of comparing it whole.
PtyRun run_on_pty(const Env& env, std::vector<std::string> args, const std::string& prompt, const std::string& answer) {
  // The program path goes first because `execv` below takes it from `argv[0]`, and `--config` has
  // to stand before the subcommand.
  args.insert(args.begin(), {DORV_EXE, "--config", env.config().string()});
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    ::setenv("HOME", env.dir().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", env.dir().c_str(), 1);
    ::setenv("NO_COLOR", "1", 1);
    ::unsetenv("DORV_LOG");
    // The pointers refer into the strings of `args`, which must stay untouched until `execv`
    // replaces the process. If that call fails, `_exit` ends the forked copy at once, without
    // running the test program's exit handlers or its remaining tests a second time.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  PtyRun out;
  bool answered = false;
  // One limit for the whole run, not for each read: the 100 ms poll merely makes the loop look at
  // the clock again while the program is silent.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the child is gone
    out.text.append(buf, static_cast<size_t>(n));
    // The search runs over everything collected so far, so a prompt split between two reads is
    // still found. As the prompt then stays in the text, `answered` keeps the reply from being
    // typed again at each later read.
    if (!answered && out.text.find(prompt) != std::string::npos) {
      std::string line = answer + "\n";
      (void)::write(master, line.data(), line.size());
      answered = true;
    }
  }
  ::kill(pid, SIGKILL);
  // The kill is for a program still running at the deadline. One that has already exited remains a
  // zombie until `waitpid`, so the signal does not change its exit code.
  int st = 0;
  ::waitpid(pid, &st, 0);
  ::close(master);
  out.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

}  // namespace

TEST(TunnelCommands, ScpArgumentsAreRefusedBeforeAnyRequest) {
  Env env(alpha_seed());
  // In `./b:c` the colon follows a slash, which makes it a local path, as in OpenSSH's scp.
  // Neither argument is remote then, and the refusal is about the missing target.
  auto none = env.dorv({"scp", "a", "./b:c"});
  EXPECT_EQ(none.status, 1);
  EXPECT_TRUE(contains(none.err, "no remote target — use `[user@]<device>:path` (e.g. dorv scp file pi@raspi5:~/)"))
      << none.err;
  // `beta` is not in the seed, yet the complaint is about two devices in one copy and not about an
  // unknown name: the arguments are judged before a device is looked up.
  auto two = env.dorv({"scp", "alpha:x", "beta:y"});
  EXPECT_EQ(two.status, 1);
  EXPECT_TRUE(contains(two.err, "one dorv scp reaches one device")) << two.err;
  EXPECT_TRUE(env.relay().requests().empty());
}

TEST(TunnelCommands, TakenPortFailsBeforeAnyRelayRequest) {
  Env env(alpha_seed());
  // Holds the port until the test ends, so each of the three commands meets it taken.
  Listener taken;
  const std::string port = std::to_string(taken.port);
  for (const char* cmd : {"connect", "rdp"}) {
    auto r = env.dorv({cmd, "alpha", "--service", "http", "--port", port});
    EXPECT_EQ(r.status, 1) << cmd;
    EXPECT_TRUE(contains(r.err, "binding 127.0.0.1:" + port)) << r.err;
    EXPECT_TRUE(contains(r.err, "Address already in use")) << r.err;
  }
  auto ssh = env.dorv({"ssh", "--port", port, "dev_alpha", "true"});
  EXPECT_EQ(ssh.status, 1);
  EXPECT_TRUE(contains(ssh.err, "Address already in use")) << ssh.err;
  EXPECT_FALSE(contains(ssh.err, "binding")) << ssh.err;
  EXPECT_TRUE(env.relay().requests().empty());
  // The relay's own log is looked at beside its recorded requests, so a contact that left only a
  // log line would fail the test too.
  EXPECT_EQ(env.relay().log_lines().size(), 0u);
}

TEST(TunnelCommands, AUdpServiceNeedsOnlyTheUdpPort) {
  Env env(alpha_seed(R"("services":[{"name":"game","type":"udp","port":27015,"enabled":true}])"));
  // TCP and UDP have separate port spaces, so this listener leaves the same number free for UDP.
  // If `connect` also bound TCP for a udp service, it would stop at "Address already in use";
  // reaching the offline agent shows that it did not.
  Listener taken;  // TCP only
  const std::string port = std::to_string(taken.port);
  auto r = env.dorv({"connect", "alpha", "--service", "game", "--port", port});
  EXPECT_TRUE(contains(r.out, "listening on 127.0.0.1:" + port + " (udp) -> game")) << r.out << r.err;
  EXPECT_FALSE(contains(r.err, "Address already in use")) << r.err;
  EXPECT_TRUE(contains(r.err, "device agent offline")) << r.err;
}

TEST(TunnelCommands, ServiceDecisionsThatEndWithoutAQuestion) {
  struct Case {
    const char* service;
    const char* expected;
  };
  const std::string services =
      R"("services":[{"name":"db","type":"postgres","port":5432,"enabled":false},)"
      R"({"name":"ssh","type":"ssh","port":22,"enabled":true}])";
  // The policy is keyed by device id, not by name. `web` points at a public address and ends with
  // the same text as `grafana`, a name that appears nowhere; `cache` has no port of its own but a
  // built-in type, which keeps it usable.
  const std::string policy =
      R"({"dev_alpha":[{"name":"web","type":"http","enabled":false,"host":"8.8.8.8","port":8080},)"
      R"({"name":"cache","type":"redis","enabled":false,"port":null}]})";
  Env env(alpha_seed(services, policy));
  const Case cases[] = {
      {"db", "'db' is disabled in the device's own agent config — that always wins; edit the [[service]] entry on the "
             "device itself"},
      {"grafana", "'grafana' isn't declared on this device and isn't a built-in type"},
      {"web", "'web' isn't declared on this device and isn't a built-in type"},
      // Usable (null port, built-in type) but off: without a terminal the question is not asked.
      {"cache", "'cache' isn't enabled on this device — enable it from the dashboard (device → Services) or re-run "
                "interactively to be prompted"},
      {"postgres", "'postgres' isn't enabled on this device"},
  };
  for (const auto& c : cases) {
    auto r = env.dorv({"connect", "alpha", "--service", c.service, "--port", "0"});
    EXPECT_EQ(r.status, 1) << c.service;
    EXPECT_TRUE(contains(r.err, c.expected)) << c.service << ": " << r.err;
    EXPECT_FALSE(contains(r.err, "Enable it now?")) << r.err;
  }
  // `postgres` could have been offered, so this is where an enable without consent would show:
  // with nobody to answer, no such request may leave.
  EXPECT_TRUE(env.requests("POST", "/api/devices/dev_alpha/services/postgres/enabled").empty());
}

TEST(TunnelCommands, DecisionTable) {
  namespace pc = dorv_protocol::control;
  using K = dorv::main::ServiceDecision::Kind;
  // The decision is called directly on hand-made lists, so this test needs no relay and no
  // process.
  dorv_cli::api::DeviceServices s;
  // `rdp` is declared twice with opposite switches to fix which entry counts: the first is on, so
  // the result is ready although the second is off.
  s.services = {pc::ServiceInfo{"term", "ssh", 22, true}, pc::ServiceInfo{"rdp", "rdp", 3389, true},
                pc::ServiceInfo{"rdp", "rdp", 3389, false}};
  // The fields are name, type, enabled, host and port. `zero` and `odd` are both switched on and
  // still refused, one for port 0 and one for having no port, while `lan` passes with a private
  // address and port 8080.
  s.policy = {pc::ServicePolicyEntry{"term", "ssh", false, std::nullopt, std::nullopt},
              pc::ServicePolicyEntry{"lan", "custom", true, std::string("192.168.1.5"), std::uint16_t(8080)},
              pc::ServicePolicyEntry{"zero", "custom", true, std::nullopt, std::uint16_t(0)},
              pc::ServicePolicyEntry{"odd", "custom", true, std::nullopt, std::nullopt}};
  struct Case {
    const char* name;
    K kind;
    const char* type;
  };
  const Case cases[] = {
      {"term", K::offer, "ssh"},  // declared, switched off on the relay side
      {"rdp", K::ready, "rdp"},   // only the first declared entry counts
      {"lan", K::ready, "custom"},
      {"zero", K::refused, ""},
      {"odd", K::refused, ""},
      {"vnc", K::offer, "vnc"},
      {"screen", K::refused, ""},
  };
  for (const auto& c : cases) {
    auto d = dorv::main::decide_service(s, c.name);
    EXPECT_EQ(d.kind, c.kind) << c.name;
    // An offer carries the type that an enable request needs: `term` keeps its declared ssh, and
    // `vnc`, listed nowhere, takes the built-in type of its own name. A refusal leaves the type
    // empty.
    EXPECT_EQ(d.type, c.type) << c.name;
  }
  // White space is dropped at both ends only, then the rest must be exactly `y`, `Y` or `yes`. So
  // "  y \t" agrees, while "Yes" and "y e s" count as no.
  for (const char* yes : {"y", "Y", "yes", "  y \t", "\tyes\r"}) EXPECT_TRUE(dorv::main::is_yes_answer(yes)) << yes;
  for (const char* no : {"", "Yes", "YES", "n", "yy", "y e s"}) EXPECT_FALSE(dorv::main::is_yes_answer(no)) << no;
}

TEST(TunnelCommands, PromptOnATerminal) {
  Env env(alpha_seed());
  const std::string prompt = "'postgres' isn't enabled on this device. Enable it now? [y/N] ";
  // "Yes" looks like consent but is not an accepted spelling, so this run also shows that an
  // unrecognised answer falls to the default N and changes nothing.
  auto no = run_on_pty(env, {"connect", "alpha", "--service", "postgres", "--port", "0"}, prompt, "Yes");
  EXPECT_EQ(no.status, 1) << no.text;
  EXPECT_TRUE(contains(no.text, "note: only ssh is end-to-end encrypted through the tunnel — 'postgres' crosses the "
                                "relay readable; treat credentials (db/redis/vnc) as exposed to the relay operator."))
      << no.text;
  EXPECT_TRUE(contains(no.text, prompt));
  EXPECT_TRUE(contains(no.text, "not enabled — nothing changed")) << no.text;
  EXPECT_TRUE(env.requests("POST", "/api/devices/dev_alpha/services/postgres/enabled").empty());

  // Yes: enabled with its type, then the tunnel goes on (and meets the offline agent).
  auto yes = run_on_pty(env, {"connect", "alpha", "--service", "http", "--port", "0"},
                        "'http' isn't enabled on this device. Enable it now? [y/N] ", "  y ");
  EXPECT_TRUE(contains(yes.text, "'http' enabled — the device applies it live.")) << yes.text;
  EXPECT_TRUE(contains(yes.text, "listening on 127.0.0.1:")) << yes.text;
  EXPECT_TRUE(contains(yes.text, "  open:    http://127.0.0.1:")) << yes.text;
  auto posts = env.requests("POST", "/api/devices/dev_alpha/services/http/enabled");
  // Exactly one request, and its body names the type as well: the device never declared `http`, so
  // the name alone would not tell what to enable.
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].body, R"({"enabled":true,"type":"http"})");
  EXPECT_TRUE(contains(yes.text, "device agent offline")) << yes.text;
  // The failure status comes from the offline agent after the tunnel was opened, not from the
  // enabling, which the checks above have already seen succeed.
  EXPECT_EQ(yes.status, 1);
}

TEST(TunnelCommands, EnableRefusedForNonAdminsNamesTheRole) {
  std::string seed = alpha_seed();
  // The seed ends with its closing brace, so inserting one character before the end adds a member
  // to the same object: `{"a":1}` would become `{"a":1,"tokens":[...]}`. It makes the token a
  // plain member's.
  seed.insert(seed.size() - 1, R"(,"tokens":[{"token":"lab-token","role":"member"}])");
  Env env(seed);
  // The question is put to a member as well. The role only matters once "y" has been typed and the
  // enable request is refused.
  auto r = run_on_pty(env, {"connect", "alpha", "--service", "vnc", "--port", "0"},
                      "'vnc' isn't enabled on this device. Enable it now? [y/N] ", "y");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.text, "enabling 'vnc' needs an admin role — ask an admin to enable it (dashboard → device → "
                               "Services)"))
      << r.text;
}

TEST(TunnelCommands, OfflineAgentEndsSessionsWithItsText) {
  Env env(alpha_seed());
  // `ping` opens no local port and `connect` does, so both kinds of session are covered. `connect`
  // names no service here and goes to ssh.
  for (std::vector<std::string> args : {std::vector<std::string>{"ping", "alpha", "--count", "1"},
                                        std::vector<std::string>{"connect", "alpha", "--port", "0"}}) {
    auto r = env.dorv(args);
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_TRUE(contains(r.err, "dorv: the device agent is offline (not connected to the relay).")) << r.err;
    EXPECT_TRUE(contains(r.err, "device agent offline")) << r.err;
  }
  // connect to the ssh service removed its port file on the way out.
  EXPECT_FALSE(fs::exists(env.dir() / "tunnels" / "dev_alpha"));
}

// `ssh` starts as soon as the local listener is bound, while the session is still being set up
// (here the relay takes a second to refuse the WebSocket); when the set-up fails, the child is
// stopped and the command ends with the session's error.
TEST(TunnelCommands, SshStartsAtOnceAndIsStoppedWhenTheSessionCannotBeSetUp) {
  Env env(alpha_seed(), R"({"routes":[{"method":"GET","path":"/connect","status":503,"delay":1.0}]})");
  const fs::path bin = env.dir() / "bin", pid_file = env.dir() / "ssh.pid";
  fs::create_directories(bin);
  {
    // The inner block closes the stream before the script is run. An open one could leave the text
    // unwritten, or make the system refuse to execute a file still open for writing.
    std::ofstream ssh(bin / "ssh");
    // `exec` turns the shell into `sleep` under the same process id, so the recorded id is that of
    // the process that stays. Sleeping 30 seconds, far beyond the relay's one-second delay, it can
    // only be gone early because it was stopped.
    ssh << "#!/bin/sh\necho $$ > '" << pid_file.string() << "'\nexec sleep 30\n";
  }
  fs::permissions(bin / "ssh", fs::perms::owner_all);
  dorv_test::ProgramOptions o;
  o.env["XDG_CONFIG_HOME"] = env.dir().string();
  o.env["HOME"] = env.dir().string();
  o.env["NO_COLOR"] = "1";
  o.env["DORV_LOG"] = std::nullopt;
  // The stub's folder comes first so that `ssh` resolves to it; the rest of the path stays because
  // the stub itself needs `sleep`.
  o.env["PATH"] = bin.string() + ":" + std::string(::getenv("PATH") ? ::getenv("PATH") : "/usr/bin:/bin");
  auto r = dorv_test::run_program(DORV_EXE, {"--config", env.config().string(), "ssh", "alpha", "true"}, o);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(contains(r.err, "503")) << r.err;
  ASSERT_TRUE(fs::exists(pid_file)) << "ssh was not started before the session was set up";
  std::ifstream in(pid_file);
  pid_t pid = 0;
  in >> pid;
  // An unreadable file leaves the id at zero, and signalling 0 would address the test's own
  // process group and succeed, so the next check would mean nothing.
  ASSERT_GT(pid, 0);
  // Signal 0 only asks whether the process exists. A zombie would still count as existing, so the
  // child must have been reaped as well as stopped.
  EXPECT_NE(::kill(pid, 0), 0) << "the ssh child outlived the command";
}

TEST(TunnelPorts, PortFileAndTrust) {
  using dorv::main::parse_port_file;
  // The forms the parser accepts: a port alone, a leading space, one plus sign, a final newline,
  // and a second line with the process id. Refused are 65536, which does not fit 16 bits, a
  // doubled sign, trailing text, and a process id that is not positive.
  EXPECT_EQ(parse_port_file("2222")->port, 2222);
  EXPECT_FALSE(parse_port_file("2222")->pid);
  EXPECT_EQ(parse_port_file(" +2222\n")->port, 2222);
  EXPECT_EQ(*parse_port_file("2222\n4711")->pid, 4711);
  for (const char* bad : {"", "x", "65536", "-1", "++1", "22 22x", "2222\n0", "2222\n-5"})
    EXPECT_FALSE(parse_port_file(bad)) << bad;

  // A listener of another program on the port a stale file names is not taken for the tunnel,
  // neither without a process id nor with one that is not a dorv holding the socket.
  char tmpl[] = "/tmp/dorv-ports-XXXXXX";
  ASSERT_TRUE(::mkdtemp(tmpl));
  // The configuration file is never created: its path only decides where the `tunnels` folder
  // lies.
  const fs::path config = fs::path(tmpl) / "config.json";
  // The foreign listener is another program (this test would pass the same-program check).
  dorv::platform::SpawnOptions o;
  // The listener chooses its own port and prints it, so its output has to be readable here. The
  // script flushes explicitly because Python buffers output that goes to a pipe.
  o.out = dorv::platform::ChildIo::pipe;
  auto listener = dorv::platform::spawn_child(
      {"python3", "-c",
       "import socket,sys,time\ns=socket.socket(); s.bind(('127.0.0.1',0)); s.listen(4)\n"
       "print(s.getsockname()[1], flush=True)\ntime.sleep(30)"},
      o);
  ASSERT_TRUE(listener.ok());
  const pid_t py = listener->pid();
  char portbuf[16] = {};
  // Blocks until the port has been printed, which also means the socket is already listening.
  // Reading one byte less than the zeroed buffer holds keeps the text terminated for `stoi`, which
  // stops at the newline.
  ASSERT_GT(::read(listener->stdout_fd(), portbuf, sizeof portbuf - 1), 0);
  struct { std::uint16_t port; } foreign{static_cast<std::uint16_t>(std::stoi(portbuf))};
  fs::create_directories(fs::path(tmpl) / "tunnels");
  // Three stale files for the same live port: no process id, the id of the real holder, which is
  // not a dorv, and id 1, a process that does not hold the socket.
  for (std::string text : {std::to_string(foreign.port), std::to_string(foreign.port) + "\n" + std::to_string(py),
                           std::to_string(foreign.port) + "\n1"}) {
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // next line reads it.
    std::ofstream(dorv::main::tunnel_port_file(config, "dev_x")) << text;
    EXPECT_FALSE(dorv::main::existing_tunnel_port(config, "dev_x")) << text;
  }
  EXPECT_FALSE(dorv::main::listener_is_own_dorv(foreign.port, py));  // its own socket, but not a dorv
  listener->stop();
  dorv::main::write_port_file(config, "dev_y", 4242);
  std::ifstream in(dorv::main::tunnel_port_file(config, "dev_y"));
  std::string written((std::istreambuf_iterator<char>(in)), {});
  // The second line is the id of the process that called `write_port_file`, here the test itself,
  // and no newline follows it.
  EXPECT_EQ(written, "4242\n" + std::to_string(::getpid()));
  dorv::main::remove_port_file(config, "dev_y");
  EXPECT_FALSE(fs::exists(dorv::main::tunnel_port_file(config, "dev_y")));
  fs::remove_all(tmpl);
}
