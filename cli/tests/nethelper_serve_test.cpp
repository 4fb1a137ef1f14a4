// `dorv net helper-serve` as its own process on a socket in a temporary folder.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "dorv/nethelper/client.hpp"
#include "dorv/platform/spawn.hpp"

namespace nh = dorv_cli::nethelper;
namespace fs = std::filesystem;

namespace {

// Each test has a folder of its own, and the helper process is pointed at it through environment
// variables. `start` gives a helper that already accepts connections, `exchange` makes one
// connection for one request, and `stop` ends the helper and hands back its wait status. `spawn`
// alone is for helpers that are expected to fail.
class HelperServe : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/dorv-helper-serve-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ / "run");
    fs::create_directories(dir_ / "lib");
    // Other accounts' test children must reach the socket's folder.
    ::chmod(dir_.c_str(), 0755);
    ::chmod((dir_ / "run").c_str(), 0755);
    socket_ = dir_ / "run" / "dorv-net-helper.sock";
  }
  void TearDown() override {
    // Pids still listed here were neither stopped nor waited for. They are killed before the
    // folder goes, so no helper is left running on a deleted socket.
    for (pid_t p : servers_) {
      ::kill(p, SIGKILL);
      ::waitpid(p, nullptr, 0);
    }
    fs::remove_all(dir_);
  }

  // Call this before the helper is spawned: the tests restart the helper whenever they change its
  // settings.
  void write_config(const std::string& text) { std::ofstream(dir_ / "lib" / "net-helper.json") << text; }

  pid_t spawn(const std::string& stderr_file) {
    const std::string run = (dir_ / "run").string(), lib = (dir_ / "lib").string(),
                      log = (dir_ / "helper.log").string(), err = (dir_ / stderr_file).string();
    dorv::platform::SpawnOptions o;
    // systemd sets INVOCATION_ID for the services it starts, and one test expects the console
    // message of a helper that no service manager started.
    o.env = {{"DORV_HELPER_SOCKET_DIR", run}, {"DORV_HELPER_PROGRAM_DIR", lib}, {"DORV_HELPER_LOG_PATH", log},
             {"INVOCATION_ID", std::nullopt}};
    o.err = dorv::platform::ChildIo::file;
    o.err_file = err;
    auto child = dorv::platform::spawn_child({DORV_EXE, "net", "helper-serve"}, o);
    // The pid is the test's to wait for (several servers at once, waited for in the tests).
    const pid_t pid = child.ok() ? child->release() : -1;
    return pid;
  }

  // Starts the helper and waits (bounded) until its socket accepts.
  pid_t start() {
    const pid_t pid = spawn("stderr.txt");
    servers_.push_back(pid);
    // At most 1000 rounds with a 10 ms pause, so roughly ten seconds before the test is failed.
    for (int i = 0; i < 1000; ++i) {
      // With WNOHANG this equals `pid` only once the helper has ended, and the call has then
      // reaped it. The pid must leave the list, or `TearDown` would signal a number the system may
      // have given to another process.
      if (::waitpid(pid, nullptr, WNOHANG) == pid) {
        servers_.pop_back();
        ADD_FAILURE() << "the helper ended at start: " << read_file("stderr.txt");
        return -1;
      }
      // A Unix socket's file appears at bind, before the server listens, so its presence is not
      // enough. The empty exchange succeeds only when a connection is accepted.
      if (::access(socket_.c_str(), F_OK) == 0 && exchange("").ok) return pid;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "the helper's socket did not appear";
    return pid;
  }

  int stop(pid_t pid) {
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Already waited for, so `TearDown` must not signal it again.
    std::erase(servers_, pid);
    // This is the raw wait status, to be read with WIFEXITED and WEXITSTATUS, not an exit code.
    return status;
  }

  struct Exchange {
    // True when the whole request was sent and, for a request that isn't empty, the helper then
    // closed the stream in order. A true `ok` with an empty `reply` therefore means the helper
    // hung up without answering.
    bool ok = false;
    std::string reply;
  };
  // Writes `bytes`, ends the stream, and reads until the helper closes (bounded by a receive time-out).
  Exchange exchange(const std::string& bytes) {
    Exchange out;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, socket_.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return out;
    }
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // MSG_NOSIGNAL turns a write to a closed connection into an error; without it SIGPIPE would
    // end the whole test process.
    out.ok = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    // An empty request is just a probe for a working connection: sending nothing returns 0, which
    // equals the size, so `ok` is true and no reply is awaited.
    if (bytes.empty()) {
      ::close(fd);
      return out;
    }
    ::shutdown(fd, SHUT_WR);  // the end of the request stream
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.reply.append(buf, static_cast<size_t>(n));
    // A last read of 0 is the helper's close, while -1 is a time-out or a broken connection and
    // makes the exchange fail.
    out.ok = out.ok && n == 0;
    ::close(fd);
    return out;
  }

  std::string read_file(const std::string& name) {
    std::ifstream in(dir_ / name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // hello_helper in a child switched to `uid`; returns what it gave.
  std::string hello_as(uid_t uid) {
    // The child's answer comes back through this pipe, since memory changed after the fork is not
    // shared.
    int out[2];
    if (::pipe(out) != 0) return "pipe failed";
    const pid_t child = ::fork();
    // Both paths of the child end in `_exit`, so it can't return into the test runner and kill the
    // parent's helpers in `TearDown`.
    if (child == 0) {
      ::close(out[0]);
      // The order matters: groups first, then the group id, then the user id, because a process
      // that has given up root can no longer change its groups.
      if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)
        ::_exit(2);
      nh::HelloOptions o;
      o.socket = socket_;
      auto r = nh::hello_helper(o);
      const std::string t = r ? "ok: " + *r : r.error().joined();
      ::_exit(::write(out[1], t.data(), t.size()) == static_cast<ssize_t>(t.size()) ? 0 : 3);
    }
    ::close(out[1]);
    // The parent has closed its own write end by now; were it open, the loop below would wait
    // forever for the end of the stream. If the child could not switch user, nothing arrives and
    // the result is empty.
    std::string got;
    char buf[512];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return got;
  }

  fs::path dir_, socket_;
  std::vector<pid_t> servers_;
};

// This is the client's wording for a refused connection. It differs from the helper's own reply to
// `up`, which names the user.
constexpr const char* kNotAllowed =
    "this account is not allowed to use the dorv network helper — run `dorv net install` once from this "
    "account (asks for administrator approval)";

}  // namespace

TEST_F(HelperServe, AnswersHelloStatusAndDownAndEndsCleanlyOnSigterm) {
  const pid_t pid = start();
  ASSERT_GT(pid, 0);
  // The helper answers hello with its own version 1 even when asked with 7. Column 15 in the parse
  // error is the closing brace, as `{"cmd":"hello"}` is 15 characters long. The last case depends
  // on who runs the test: root gets as far as the domain check, while another user is refused
  // before it.
  const struct {
    std::string request;
    std::string reply;
  } cases[] = {
      {"{\"cmd\":\"hello\",\"version\":7}\n", "{\"resp\":\"hello\",\"version\":1,\"helper_version\":\"0.2.56\"}\n"},
      {"{\"cmd\":\"status\"}\n", "{\"resp\":\"status\",\"active\":null}\n"},
      {"{\"cmd\":\"down\"}\n", "{\"resp\":\"ok\"}\n"},
      {"{\"cmd\":\"hello\"}\n",
       "{\"resp\":\"err\",\"message\":\"bad request: missing field `version` at line 1 column 15\"}\n"},
      {"{\"cmd\":\"up\",\"range\":\"10.1.0.0/23\",\"domain\":\"x\"}\n",
       ::geteuid() == 0 ? "{\"resp\":\"err\",\"message\":\"domain `x` is not allowed by the helper (only `dorv.lan`)\"}\n"
                        : "{\"resp\":\"err\",\"message\":\"user S-1-22-1-" + std::to_string(::geteuid()) +
                              " is not allowed to use the dorv network helper — run `dorv net install` from that "
                              "account to add it\"}\n"},
  };
  for (const auto& c : cases) {
    const auto x = exchange(c.request);
    EXPECT_TRUE(x.ok) << c.request;
    EXPECT_EQ(x.reply, c.reply) << c.request;
  }
  // The same helper is now asked through the real client, which returns just the helper's version
  // text.
  nh::HelloOptions o;
  o.socket = socket_;
  auto v = nh::hello_helper(o);
  ASSERT_TRUE(v) << v.error().joined();
  EXPECT_EQ(*v, "0.2.56");

  ::setenv("DORV_HELPER_SOCKET_DIR", (dir_ / "run").c_str(), 1);
  // `pipe_exists` runs in the test process, so the folder variable given to the helper has to be
  // set here as well.
  EXPECT_TRUE(nh::pipe_exists());

  const int status = stop(pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(nh::pipe_exists());
  ::unsetenv("DORV_HELPER_SOCKET_DIR");
  EXPECT_NE(read_file("stderr.txt").find("not started by the service manager: serving in the console (Ctrl+C stops)"),
            std::string::npos);
  // No settings file was written, so the helper starts with an empty list of users.
  EXPECT_NE(read_file("helper.log").find("dorv net helper listening pipe=" + socket_.string() + " users=0"),
            std::string::npos);
}

TEST_F(HelperServe, ReadsTheLongestRequestLineAndDropsOneByteMore) {
  ASSERT_GT(start(), 0);
  const std::string head = "{\"cmd\":\"hello\",\"version\":1,\"pad\":\"";
  // The limit counts the JSON without its line feed. `head` has 34 characters and the closing
  // quote and brace take 2, so 8156 letters of padding make exactly 8192.
  const std::string longest = head + std::string(8192 - head.size() - 2, 'p') + "\"}";
  ASSERT_EQ(longest.size(), 8192u);
  auto ok = exchange(longest + "\n");
  EXPECT_EQ(ok.reply.rfind("{\"resp\":\"hello\"", 0), 0u) << ok.reply;

  // One byte past the limit with no line feed in sight: the helper closes without an error reply.
  auto over = exchange(std::string(8193, ' '));
  EXPECT_TRUE(over.ok);  // closed by the helper
  EXPECT_EQ(over.reply, "");
  auto cut = exchange("{\"cmd\":\"status\"}");  // the stream ends with no line feed: no reply
  EXPECT_EQ(cut.reply, "");
}

TEST_F(HelperServe, ASecondServerFailsAtOnce) {
  ASSERT_GT(start(), 0);
  // The second helper writes to its own error file to keep the two outputs apart. It is not put in
  // `servers_`, because it is waited for right here.
  const pid_t second = spawn("second.txt");
  int status = 0;
  ::waitpid(second, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  const std::string err = read_file("second.txt");
  EXPECT_NE(err.find("creating " + socket_.string()), std::string::npos) << err;
  EXPECT_NE(err.find("another dorv network helper is already serving it"), std::string::npos) << err;
  // The failed start must leave the first helper's socket in place and answering.
  EXPECT_EQ(exchange("{\"cmd\":\"status\"}\n").reply, "{\"resp\":\"status\",\"active\":null}\n");
}

TEST_F(HelperServe, ABadSettingsFileStopsTheHelperAtStart) {
  write_config("{\"allowed_sids\":null}");
  // `start` would report a helper that ends early as a failure, so this one is spawned directly
  // and its exit status read.
  const pid_t pid = spawn("stderr.txt");
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_NE(read_file("stderr.txt").find("parsing " + (dir_ / "lib" / "net-helper.json").string()), std::string::npos);
  EXPECT_FALSE(fs::exists(socket_));
}

// Needs root: children switch to other users to be admitted or refused by the socket's access.
TEST_F(HelperServe, AdmitsListedAccountsAndRefusesOthers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run children as other users";
  // The list has one valid entry, one that is no SID and one with a lower-case `s`. The helper's
  // log counts all three as users, yet the account of the lower-case entry is still refused.
  write_config(R"({"allowed_sids":["S-1-22-1-65534","not-a-sid","s-1-22-1-65533"]})");
  const pid_t pid = start();
  ASSERT_GT(pid, 0);
  EXPECT_EQ(hello_as(65534), "ok: 0.2.56");
  EXPECT_EQ(hello_as(65533), kNotAllowed);
  EXPECT_NE(read_file("helper.log").find("users=3"), std::string::npos);
  stop(pid);

  // The same account that was admitted before is refused once the list is gone, so access follows
  // the settings and nothing is left over from the first run.
  write_config("{}");
  ASSERT_GT(start(), 0);
  EXPECT_EQ(hello_as(65534), kNotAllowed);
}
