// Lab coturns never share a port: coturn binds its ports with SO_REUSEPORT, so a second coturn on
// a port another holds starts without complaint and would take half of a test's clients.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>

#include "dorv/platform/spawn.hpp"
#include "support/coturn.hpp"
#include "support/test_ca.hpp"

namespace {

TEST(CoturnPort, ASecondServerOnTheSamePortIsNoticed) {
  dorv_test::Coturn first;
  EXPECT_TRUE(dorv_test::udp_ports_only_of(first.pid(), first.port()));

  char pattern[] = "/tmp/dorv-coturn-twin-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  dorv::platform::SpawnOptions o;
  o.in = o.out = o.err = dorv::platform::ChildIo::null;
  o.end_with_parent = true;
  auto twin = dorv::platform::spawn_child(
      {std::string(DORV_SOURCE_DIR) + "/lab/coturn/coturn.sh", "--dir", dir, "--port", std::to_string(first.port())}, o);
  ASSERT_TRUE(twin.ok()) << twin.error().message();
  bool noticed = false;
  for (int i = 0; i < 100 && !noticed; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    noticed = !dorv_test::udp_ports_only_of(first.pid(), first.port());
  }
  twin->stop();
  std::filesystem::remove_all(dir);
  EXPECT_TRUE(noticed) << "a second coturn on port " << first.port() << " went unseen";
}

// Holds the range of ports this test narrows the reservation to, so two runs of it on the machine
// (two build folders) take turns.
struct RangeTurn {
  int fd = -1;
  RangeTurn() {
    // As coturn.sh makes it: open to every user's lab coturns.
    if (::mkdir("/tmp/dorv-coturn-ports", 01777) == 0) ::chmod("/tmp/dorv-coturn-ports", 01777);
    fd = ::open("/tmp/dorv-coturn-ports/test-range", O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    for (int i = 0; fd >= 0 && i < 1200 && ::flock(fd, LOCK_EX | LOCK_NB) != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ~RangeTurn() {
    if (fd >= 0) ::close(fd);
  }
};

// lab/coturn/coturn.sh with its own ports reserved, in a folder of its own. Its standard error
// goes to "err" there.
struct Reserved {
  std::string dir;
  dorv::platform::Child child;
  explicit Reserved(const dorv_test::TestCa& ca) {
    char pattern[] = "/tmp/dorv-coturn-reserved-XXXXXX";
    if (::mkdtemp(pattern)) dir = pattern;
    dorv::platform::SpawnOptions o;
    o.in = o.out = dorv::platform::ChildIo::null;
    o.err = dorv::platform::ChildIo::file;
    o.err_file = dir + "/err";
    o.end_with_parent = true;
    auto c = dorv::platform::spawn_child({std::string(DORV_SOURCE_DIR) + "/lab/coturn/coturn.sh", "--dir", dir, "--port",
                                          "auto", "--tls", ca.cert_file(), ca.key_file(), "auto"},
                                         o);
    if (c.ok()) child = std::move(*c);
  }
  ~Reserved() {
    child.stop();
    std::filesystem::remove_all(dir);
  }
  // What it wrote down ("port P", "tls-port T", "relay-ports A-B"), once it has; empty if it
  // ended first.
  std::string ports() {
    for (int i = 0; i < 400; ++i) {
      std::ifstream in(dir + "/ports");
      if (in) return std::string(std::istreambuf_iterator<char>(in), {});
      if (child.wait_for(std::chrono::milliseconds(0))) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "";
  }
  std::string err() const {
    std::ifstream in(dir + "/err");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

// Servers started at the same moment, with only two blocks of ports to take from, each take one of
// their own: no server joins another's ports even for a moment, a third finds none left, and a
// block is let go with its server.
TEST(CoturnPort, ServersStartedAtOnceNeverShareAPort) {
  RangeTurn turn;
  ASSERT_GE(turn.fd, 0);
  ::setenv("DORV_TEST_COTURN_BLOCKS", "32000 2", 1);
  struct Unset {
    ~Unset() { ::unsetenv("DORV_TEST_COTURN_BLOCKS"); }
  } unset;
  dorv_test::TestCa ca;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Reserved a(ca), b(ca);
    const auto pa = a.ports(), pb = b.ports();
    ASSERT_FALSE(pa.empty() || pb.empty()) << a.err() << b.err();
    const std::set<std::string> blocks = {pa, pb};
    EXPECT_EQ(blocks, (std::set<std::string>{"port 32000\ntls-port 32002\nrelay-ports 32004-32099\n",
                                             "port 32100\ntls-port 32102\nrelay-ports 32104-32199\n"}));
    if (round > 0) continue;
    {
      Reserved third(ca);
      EXPECT_EQ(third.ports(), "");
      EXPECT_NE(third.err().find("every block of ports in 32000-32199 is taken"), std::string::npos) << third.err();
    }
    a.child.stop();
    Reserved again(ca);
    EXPECT_EQ(again.ports(), pa);
  }
}

}  // namespace
