// A lab coturn is taken as started only while it alone holds its UDP ports: a second coturn on
// the same port starts without complaint (SO_REUSEPORT) and would take half of a test's clients.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "dorv/platform/spawn.hpp"
#include "support/coturn.hpp"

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

}  // namespace
