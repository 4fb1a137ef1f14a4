/*
 * Runs the net control client against a small server thread on a Unix socket in a temporary
 * folder, and checks both the replies it reads and the errors it reports. StandIn listens before
 * its thread starts, so a test may connect as soon as the object exists. The thread alone writes
 * the received request, and the tests read it after a join, which takes the place of a lock. The
 * retry test uses fake connect and pause functions instead of a socket, and the last test checks
 * folder modes directly.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "dorv/platform/unix_socket.hpp"
#include "netctl/client.hpp"
#include "support/lab_relay.hpp"

namespace nc = dorv_cli::netctl;
namespace plat = dorv::platform;

namespace {

// A stand-in `net up`: accepts one connection, reads the request line, then answers with `reply`
// (or keeps the connection open without a word when `answer` is false) and closes.
class StandIn {
 public:
  // Every poll in the thread has a time limit, so a test whose client never connects still ends:
  // the thread gives up after 5 s and the join returns.
  StandIn(std::string reply, bool answer = true) : dir_("dorv-netctl") {
    path_ = dir_.path() + "/dorv-netctl-0000000000000000";
    auto fd = plat::listen_unix(path_, {}, {});
    EXPECT_TRUE(fd) << fd.error().message();
    listen_fd_ = *fd;
    thread_ = std::thread([this, reply = std::move(reply), answer] {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 5000) != 1) return;
      int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      char buf[256];
      // The request may arrive in pieces, so reading goes on until a line feed has been seen, the
      // client closes or 5 s pass without data.
      while (request_.find('\n') == std::string::npos) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 5000) != 1) break;
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        request_.append(buf, static_cast<size_t>(n));
      }
      if (answer) {
        // One send may take just part of a long reply, so `off` advances by the count taken.
        // MSG_NOSIGNAL turns a client that has already closed into an error return; a SIGPIPE
        // would end the whole test program.
        for (size_t off = 0; off < reply.size();) {
          ssize_t n = ::send(c, reply.data() + off, reply.size() - off, MSG_NOSIGNAL);
          if (n < 0) {
            pollfd q{c, POLLOUT, 0};
            if (errno != EAGAIN || ::poll(&q, 1, 5000) != 1) break;
            continue;
          }
          off += static_cast<size_t>(n);
        }
      } else {
        pollfd q{c, POLLIN, 0};
        ::poll(&q, 1, 3000);  // until the client gives up and closes
      }
      ::close(c);
    });
  }
  ~StandIn() {
    // The join comes first because the thread still polls and accepts on listen_fd_.
    thread_.join();
    ::close(listen_fd_);
  }
  nc::ClientOptions options() const {
    nc::ClientOptions o;
    o.socket = path_;
    return o;
  }
  // Call this after the client's exchange, since it waits for the server thread to finish. The
  // empty thread put in its place keeps the destructor's join valid; joining a thread twice
  // throws.
  std::string request() {
    thread_.join();
    thread_ = std::thread([] {});
    return request_;
  }

 private:
  dorv_test::TempDir dir_;
  std::string path_;
  int listen_fd_ = -1;
  std::string request_;
  std::thread thread_;
};

}  // namespace

TEST(NetctlClient, OneExchangePerConnection) {
  StandIn server(R"({"resp":"status","range":"100.64.0.0/10","domain":"dorv","sessions":3,"uptime_secs":7})" "\n");
  auto r = nc::request("ignored", {nc::Request::Status{}}, server.options());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(std::get<nc::Response::Status>(r->value).sessions, 3u);
  EXPECT_EQ(server.request(), "{\"cmd\":\"status\"}\n");
}

TEST(NetctlClient, NoServerIsNotRunningOverTheSystemError) {
  dorv_test::TempDir dir("dorv-netctl");
  nc::ClientOptions o;
  o.socket = dir.path() + "/absent";
  auto r = nc::request("ignored", {nc::Request::Down{}}, o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), nc::kNotRunning);
  // Two links: the "not running" message on top and the system's own connect error beneath it.
  ASSERT_EQ(r.error().chain().size(), 2u);
}

TEST(NetctlClient, BusyRetriesTwentyTimesThenGivesUp) {
  int attempts = 0, pauses = 0;
  // The fake reports its reason through `why`, and that decides whether another attempt follows;
  // the error text plays no part in it.
  auto busy = [&](plat::UnixStream::ConnectFailure& why) -> dorv::Result<plat::UnixStream> {
    ++attempts;
    why = plat::UnixStream::ConnectFailure::busy;
    return dorv::Error("Resource temporarily unavailable");
  };
  auto r = nc::connect_with_retries(busy, [&](std::chrono::milliseconds d) {
    EXPECT_EQ(d.count(), 25);
    ++pauses;
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "control pipe busy");
  EXPECT_TRUE(r.error().has_kind(plat::UnixStream::kTimedOut));
  EXPECT_EQ(attempts, 20);
  // As many pauses as attempts, so the client also pauses after the last failure: 20 times 25 ms,
  // half a second in all.
  EXPECT_EQ(pauses, 20);

  // Any other failure ends the attempts at once.
  attempts = 0;
  auto denied = [&](plat::UnixStream::ConnectFailure& why) -> dorv::Result<plat::UnixStream> {
    ++attempts;
    why = plat::UnixStream::ConnectFailure::denied;
    return dorv::Error("Permission denied");
  };
  r = nc::connect_with_retries(denied, [](std::chrono::milliseconds) {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Permission denied");
  EXPECT_EQ(attempts, 1);
}

TEST(NetctlClient, ASilentServerEndsInATimeOutWithTheNextStep) {
  StandIn server("", false);
  auto o = server.options();
  // Must stay well below the 3 s for which StandIn holds the connection open, or the client would
  // see a close instead of its own time limit.
  o.reply_wait = std::chrono::milliseconds(300);
  auto r = nc::request("ignored", {nc::Request::Status{}}, o);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("did not answer within 0.3 s"), std::string::npos) << r.error().message();
  EXPECT_TRUE(r.error().has_kind(plat::UnixStream::kTimedOut));
}

TEST(NetctlClient, BoundsTheReplySize) {
  std::string big = R"({"resp":"err","message":")" + std::string(5000, 'x') + "\"}\n";
  StandIn server(big);
  auto o = server.options();
  // The reply is well formed and ends in a line feed, but its 5000 x's alone pass 4096 bytes, so
  // size is the one reason to refuse it.
  o.max_reply = 4096;
  auto r = nc::request("ignored", {nc::Request::Status{}}, o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "dorv net's reply is larger than 4096 bytes");
}

TEST(NetctlClient, AnUnreadableReplyIsTheReadersErrorAlone) {
  StandIn server("{\"resp\":\"nope\"}\n");
  auto r = nc::request("ignored", {nc::Request::Status{}}, server.options());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("unknown variant `nope`"), std::string::npos) << r.error().message();
  EXPECT_EQ(r.error().message().find("isn't running"), std::string::npos);
}

TEST(NetctlClient, TrustsOnlyAPrivateFolderOfThisUser) {
  dorv_test::TempDir dir("dorv-netctl");
  const std::string folder = dir.path() + "/sock";
  EXPECT_FALSE(plat::check_private_dir(folder)) << "missing";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  auto ok = plat::check_private_dir(folder);
  EXPECT_TRUE(ok) << ok.error().message();
  // Group access, access for others, and both. chmod sets these bits exactly, whereas a mode given
  // to mkdir is cut by the umask.
  for (mode_t open_mode : {0750, 0705, 0755}) {
    ASSERT_EQ(::chmod(folder.c_str(), open_mode), 0);
    EXPECT_FALSE(plat::check_private_dir(folder)) << std::oct << open_mode;
  }
  ASSERT_EQ(::symlink(dir.path().c_str(), (dir.path() + "/link").c_str()), 0);
  EXPECT_FALSE(plat::check_private_dir(dir.path() + "/link")) << "a symbolic link is no folder of ours";
}
