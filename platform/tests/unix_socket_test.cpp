// The listening socket the helper and `net up` serve on: a client that finds its name can always
// connect, and what an earlier run left there is replaced only when it is a socket.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "temp_dir.hpp"
#include "dorv/platform/unix_socket.hpp"

namespace fs = std::filesystem;
namespace plat = dorv::platform;

namespace {

struct TempDir : dorv_platform_test::TempDir {
  TempDir() : dorv_platform_test::TempDir("dorv-usock-") {}
};

// One connect; the errno when it fails.
int try_connect(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, path.c_str());
  const int r = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  const int err = r == 0 ? 0 : errno;
  ::close(fd);
  return err;
}

}  // namespace

TEST(UnixListener, AClientThatFindsTheNameIsNeverRefused) {
  TempDir t;
  const fs::path path = t.dir / "helper.sock";
  for (int round = 0; round < 2000; ++round) {
    std::atomic<bool> stop{false};
    int refused = 0;
    std::thread client([&] {
      // Connects as soon as the name is there, as a client started beside the server does.
      while (!stop) {
        const int err = try_connect(path);
        if (err == ENOENT) continue;
        if (err != 0) ++refused;
        return;
      }
    });
    // With an access list to write, as the helper has, the server takes longest between bind
    // and listen.
    auto fd = plat::listen_unix(path, {}, {::getgid()});
    ASSERT_TRUE(fd) << fd.error().message();
    stop = true;
    client.join();
    ASSERT_EQ(refused, 0) << "round " << round;
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0007, 0u);  // the group bits show the access list's mask
    EXPECT_FALSE(fs::exists(path.string() + ".new"));
    plat::close_listener(fd.value());
    fs::remove(path);
  }
}

TEST(UnixListener, ReplacesAnOldSocketButNotAFile) {
  TempDir t;
  const fs::path path = t.dir / "helper.sock";
  // A socket and a side name a crashed run left behind are both replaced.
  for (const fs::path& left : {path, fs::path(path.string() + ".new")}) {
    auto old = plat::listen_unix(left, {}, {});
    ASSERT_TRUE(old);
    plat::close_listener(old.value());
  }
  auto fd = plat::listen_unix(path, {}, {});
  ASSERT_TRUE(fd) << fd.error().message();
  EXPECT_EQ(try_connect(path), 0);
  plat::close_listener(fd.value());

  const fs::path file = t.dir / "notes.txt";
  std::ofstream(file) << "keep";
  auto refused = plat::listen_unix(file, {}, {});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("exists and is not a socket"), std::string::npos);
  std::ifstream in(file);
  std::string kept;
  in >> kept;
  EXPECT_EQ(kept, "keep");
}
