// The hello client against stand-in helpers on temporary sockets.
#include "dorv/nethelper/client.hpp"
#include "dorv/nethelper/protocol.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <grp.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <thread>

namespace nh = dorv_cli::nethelper;
namespace fs = std::filesystem;

namespace {

// Each test gets its own temporary directory and socket path. The helper side runs on server_,
// while the client under test runs on the test's own thread. Both sides touch request_, so a test
// must join server_ before it looks at what was received.
class StandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/dorv-helper-client-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so tmpl has to be a writable array and is
    // copied into dir_ only afterwards.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    // mkdtemp creates the directory with mode 0700. Opening it to 0755 lets the child that runs as
    // user 65534 reach the socket, so that the socket's own mode decides the outcome.
    dir_ = tmpl;
    ::chmod(dir_.c_str(), 0755);
    path_ = dir_ / "helper.sock";
  }
  void TearDown() override {
    // The thread uses listen_fd_, so it ends before the descriptor is closed. A test that has
    // already joined leaves nothing joinable here, and destroying a thread still joinable would
    // terminate the process.
    if (server_.joinable()) server_.join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
    fs::remove_all(dir_);
  }

  void listen(int backlog = 8) {
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The path has 42 characters, 30 for the directory and 12 for "/helper.sock", which fits the
    // 108 bytes Linux gives sun_path.
    std::strcpy(a.sun_path, path_.c_str());
    ASSERT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listen_fd_, backlog), 0);
  }

  // Accepts one client, reads its request line, writes `reply` and closes (or, with `hold`,
  // keeps the connection open without answering until the client goes).
  void answer_once(std::string reply, bool hold = false) {
    // Listening starts before the thread does, so a client that connects at once is queued even if
    // accept has not run yet.
    listen();
    server_ = std::thread([this, reply, hold] {
      const int c = ::accept(listen_fd_, nullptr, nullptr);
      char ch;
      while (::read(c, &ch, 1) == 1 && ch != '\n') request_ += ch;
      if (hold) {
        // The read returns 0 once the client closes its socket. That ends the loop, and with it
        // the join in TearDown.
        while (::read(c, &ch, 1) > 0) {
        }
      } else {
        size_t off = 0;
        while (off < reply.size()) {
          // send may take only part of the reply, hence the offset. MSG_NOSIGNAL turns a client
          // that has already gone into an error return instead of a SIGPIPE that would kill the
          // test process.
          const ssize_t n = ::send(c, reply.data() + off, reply.size() - off, MSG_NOSIGNAL);
          if (n <= 0) break;
          off += static_cast<size_t>(n);
        }
      }
      ::close(c);
    });
  }

  dorv::Result<std::string> hello(std::chrono::milliseconds wait = nh::kReplyWait) {
    nh::HelloOptions o;
    o.socket = path_;
    o.reply_wait = wait;
    // The replacement pause does not sleep, so the retry tests run at full speed. The hook gets
    // the count after the increment: 1 for the first pause.
    o.pause = [this](std::chrono::milliseconds d) {
      EXPECT_EQ(d, nh::kBusyPause);
      ++pauses_;
      if (on_pause_) on_pause_(pauses_);
    };
    return hello_helper(o);
  }

  fs::path dir_, path_;
  int listen_fd_ = -1;
  std::thread server_;
  // Grows with each byte received and is not cleared between rounds, so it matches one request
  // line only after a single answer_once.
  std::string request_;
  int pauses_ = 0;
  std::function<void(int)> on_pause_;
};

// joined() also covers the causes of an error, and the "ok: " prefix keeps a version apart from an
// error with the same words.
std::string text(const dorv::Result<std::string>& r) { return r ? "ok: " + *r : r.error().joined(); }

}  // namespace

TEST_F(StandIn, ReturnsTheHelperVersionAfterOneExactHelloLine) {
  answer_once(R"({"resp":"hello","version":1,"helper_version":"0.2.56"})" "\nignored");
  EXPECT_EQ(text(hello()), "ok: 0.2.56");
  // Makes request_ complete and visible to this thread before it is compared.
  server_.join();
  EXPECT_EQ(request_, R"({"cmd":"hello","version":1})");
  EXPECT_EQ(pauses_, 0);
}

TEST_F(StandIn, JudgesEveryKindOfReply) {
  // The status reply has no newline and is still judged, so the end of the stream ends a reply
  // too. Column 16 in the last case is the length of {"resp":"hello"}, the point where the object
  // closes without a version.
  const struct {
    std::string reply;
    std::string result;
  } cases[] = {
      {R"({"resp":"hello","version":2,"helper_version":"9"})" "\n",
       "helper speaks protocol v2, this CLI v1 — run `dorv net install` to update it"},
      {R"({"resp":"err","message":"x"})" "\n", "x"},
      {R"({"resp":"ok"})" "\n", "unexpected reply to hello: Ok"},
      {R"({"resp":"status","active":null})", "unexpected reply to hello: Status { active: None }"},
      {"", "parsing the helper's reply: EOF while parsing a value at line 1 column 0"},
      {"{\"resp\":\"hello\"}\n", "parsing the helper's reply: missing field `version` at line 1 column 16"},
  };
  for (const auto& c : cases) {
    answer_once(c.reply);
    EXPECT_EQ(text(hello()), c.result) << c.reply;
    server_.join();
    ::close(listen_fd_);
    // Keeps TearDown from closing the same number again after the last round. The socket file has
    // to go as well, because bind fails on a path that exists.
    listen_fd_ = -1;
    ::unlink(path_.c_str());
  }
}

TEST_F(StandIn, ReadsTheLongestReplyAndRefusesOneByteMore) {
  const std::string head = R"({"resp":"hello","version":1,"helper_version":")";
  // The 2 stands for the closing quote and brace, which makes the line exactly kMaxHelloReply
  // bytes long. The newline does not count towards the limit.
  const std::string version(nh::kMaxHelloReply - head.size() - 2, 'v');
  answer_once(head + version + "\"}\n");
  EXPECT_EQ(text(hello()), "ok: " + version);
  server_.join();
  ::close(listen_fd_);
  listen_fd_ = -1;
  ::unlink(path_.c_str());

  answer_once(std::string(nh::kMaxHelloReply + 1, ' '));
  EXPECT_EQ(text(hello()), "helper reply too long");
}

TEST_F(StandIn, AHelperThatNeverAnswersGivesUpWithAClearError) {
  answer_once("", /*hold=*/true);
  EXPECT_EQ(text(hello(std::chrono::milliseconds(200))),
            "the dorv network helper did not answer within 0.2 s — it may be stuck; restart it with `dorv net install`");
}

TEST_F(StandIn, NoHelperFailsAtOnceNamingTheInstall) {
  // Nothing was bound, so the path does not exist. This failure must not be retried like a busy
  // helper, hence the zero pauses below.
  auto r = hello();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "connecting to the dorv network helper service — is it installed? (`dorv net install`)");
  EXPECT_EQ(r.error().causes().size(), 1u);
  EXPECT_EQ(pauses_, 0);
}

// A listener with a backlog of 0 holds one pending connection; the next connect finds it busy.
TEST_F(StandIn, ABusyHelperIsTriedFortyTimes) {
  listen(0);
  const int filler = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, path_.c_str());
  // The kernel completes this connection without an accept, and it then fills the queue for as
  // long as nobody accepts it.
  ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(text(hello()), "the dorv network helper is busy; try again");
  EXPECT_EQ(pauses_, nh::kOpenAttempts);
  ::close(filler);
}

TEST_F(StandIn, AHelperBusyForThreeAttemptsIsReachedAtTheFourth) {
  listen(0);
  const int filler = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, path_.c_str());
  ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Pauses 1 and 2 leave the queue full. In pause 3 the filler's connection is taken off and a
  // thread starts to serve the next one, so the fourth attempt gets through.
  on_pause_ = [&](int n) {
    if (n != 3) return;
    ::close(::accept(listen_fd_, nullptr, nullptr));  // the queue has room again
    server_ = std::thread([this] {
      const int c = ::accept(listen_fd_, nullptr, nullptr);
      // Read the request first: closing with it unread would reset the client's side.
      char ch;
      while (::read(c, &ch, 1) == 1 && ch != '\n') {
      }
      const char reply[] = R"({"resp":"hello","version":1,"helper_version":"1.0"})" "\n";
      // The 1 taken off leaves out the terminating NUL of the array.
      EXPECT_GT(::write(c, reply, sizeof reply - 1), 0);
      ::close(c);
    });
  };
  EXPECT_EQ(text(hello()), "ok: 1.0");
  EXPECT_EQ(pauses_, 3);
  ::close(filler);
}

// Needs root: the socket belongs to root with mode 0600, and a child switched to user 65534
// says hello.
TEST_F(StandIn, AnAccountTheSocketDoesNotAdmitIsNotAllowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another user";
  listen();
  // On Linux, connecting to a Unix socket needs write permission on its file, which 0600 gives to
  // root alone. No accept is needed, since the connection should not come about.
  ASSERT_EQ(::chmod(path_.c_str(), 0600), 0);
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t child = ::fork();
  // A failed expectation in the child would not reach the parent, so the text travels through the
  // pipe. Exit code 2 means the switch of user failed, 3 a short write. _exit skips TearDown,
  // which would otherwise delete the parent's directory.
  if (child == 0) {
    ::close(out[0]);
    // The user goes last: once root is given up, the process may no longer change its groups.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
      ::_exit(2);
    const std::string r = text(hello());
    ssize_t n = ::write(out[1], r.data(), r.size());
    ::_exit(n == static_cast<ssize_t>(r.size()) ? 0 : 3);
  }
  ::close(out[1]);
  // The parent has closed its own write end by now. Otherwise the read below would wait forever
  // instead of seeing the end when the child exits.
  std::string got;
  char buf[512];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(got,
            "this account is not allowed to use the dorv network helper — run `dorv net install` once from this "
            "account (asks for administrator approval)");
}
