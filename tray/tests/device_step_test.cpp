/*
 * Tests how DeviceStep builds the device list from a listing and the services fetched per device.
 * A fake relay supplies both and records the requests, and time moves only when a test changes it.
 * A test fills relay.listing, calls run() and then looks at the requests, the devices or the size
 * of the cache. The later cases cover the order of the list and the rule for when a device is
 * online.
 */
#include <gtest/gtest.h>

#include <set>

#include "dorv/tray/device_step.hpp"

using namespace dorv_tray::app;
using namespace std::chrono_literals;
using dorv_cli::display::OfferedService;
using dorv_cli::display::ServiceInfo;

namespace {

// Each call adds one entry to requests, so tests see both how many calls were made and which ids
// each asked for. Resetting listing stands for a failed list request.
struct FakeRelay : DeviceSource {
  std::optional<DeviceListing> listing = DeviceListing{};
  std::set<std::string> failing;  // ids whose services request fails
  std::vector<std::vector<std::string>> requests;
  std::optional<DeviceListing> list_devices() override { return listing; }
  ServicePairs fetch_services(const std::vector<std::string>& ids) override {
    requests.push_back(ids);
    ServicePairs out;
    // A failing id is missing from the answer altogether, which differs from an answer with no
    // services.
    for (const auto& id : ids)
      if (!failing.contains(id)) out.push_back({id, {OfferedService{"svc-" + id, "http", 8080}}});
    return out;
  }
};

// The default times make the device online. Its own catalog has ssh on 22 while FakeRelay answers
// with http on 8080, so the services of a device show which source they came from.
ListedDevice listed(std::string id, std::string name, std::optional<int64_t> connected = 200,
                    std::optional<int64_t> disconnected = 100) {
  ListedDevice d;
  d.id = std::move(id);
  d.name = std::move(name);
  d.status = "active";
  d.connected_at = connected;
  d.disconnected_at = disconnected;
  d.last_seen_at = 150;
  d.services = {ServiceInfo{"ssh", "ssh", 22, true}};
  return d;
}

struct DeviceStepTest : ::testing::Test {
  FakeRelay relay;
  DeviceStep step;
  DeviceStep::Clock::time_point now = DeviceStep::Clock::time_point{} + 1000h;
  bool run() {
    return step.run(relay, [this] { return now; });
  }
  // Puts order, names and online state into one string, such as "alpha+ beta- ", so that a single
  // comparison covers all three.
  std::string names() {
    std::string out;
    for (const auto& d : step.devices()) out += d.name + (d.online ? "+ " : "- ");
    return out;
  }
};

}  // namespace

TEST_F(DeviceStepTest, ServicesCachedForSixHundredSeconds) {
  for (int i = 0; i < 10; ++i) relay.listing->devices.push_back(listed("id" + std::to_string(i), "d" + std::to_string(i)));
  ASSERT_TRUE(run());
  ASSERT_EQ(relay.requests.size(), 1u);
  EXPECT_EQ(relay.requests[0].size(), 10u);
  EXPECT_EQ(step.devices().at(0).services, (std::vector<OfferedService>{{"svc-id0", "http", 8080}}));
  now += 61s;
  ASSERT_TRUE(run());
  EXPECT_EQ(relay.requests.size(), 1u);  // all fresh
  // The clock already stands 61 s after the fetch, so this step brings the age to exactly 600 s.
  now += 600s - 61s;
  ASSERT_TRUE(run());
  EXPECT_EQ(relay.requests.size(), 1u);  // exactly 600 s is still fresh
  // One nanosecond over the limit is enough for all ten to be asked again.
  now += 1ns;
  ASSERT_TRUE(run());
  ASSERT_EQ(relay.requests.size(), 2u);
  EXPECT_EQ(relay.requests[1].size(), 10u);
}

TEST_F(DeviceStepTest, RevokedFailedAndPruned) {
  auto revoked = listed("r", "gone");
  revoked.status = "revoked";
  relay.listing->devices = {listed("a", "alpha"), revoked, listed("b", "beta")};
  relay.failing = {"b"};
  ASSERT_TRUE(run());
  // The revoked device is neither asked for services nor listed.
  EXPECT_EQ(relay.requests.at(0), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(names(), "alpha+ beta+ ");
  // A failed services request without a cache entry: the list entry's own catalog.
  EXPECT_EQ(step.devices().at(1).services, (std::vector<OfferedService>{{"ssh", "ssh", 22}}));
  // It is asked again at the next step; the device that leaves the list leaves the cache.
  relay.listing->devices = {listed("b", "beta")};
  relay.failing.clear();
  ASSERT_TRUE(run());
  EXPECT_EQ(relay.requests.at(1), (std::vector<std::string>{"b"}));
  EXPECT_EQ(step.cached(), 1u);
}

TEST_F(DeviceStepTest, FailedListKeepsEverything) {
  relay.listing->devices = {listed("a", "alpha")};
  ASSERT_TRUE(run());
  relay.listing.reset();
  // The step reports the failure, yet the devices of the step before stay in place.
  EXPECT_FALSE(run());
  EXPECT_EQ(names(), "alpha+ ");
}

TEST_F(DeviceStepTest, OnlineRuleAndSortOrder) {
  relay.listing->devices = {listed("1", "b"), listed("2", "a", 200, 300), listed("3", "c"),
                            listed("4", "ab", std::nullopt, std::nullopt), listed("5", "Ab")};
  // The live entries contradict the connect times on purpose: by its times device 5 is online and
  // device 2 offline, and the live status wins both ways.
  relay.listing->live["5"] = LiveDevice{"offline", 999};
  relay.listing->live["2"] = LiveDevice{"online", std::nullopt};
  ASSERT_TRUE(run());
  // Online devices come first, then names in byte order, where "Ab" precedes "ab" because capitals
  // have lower codes.
  EXPECT_EQ(names(), "a+ b+ c+ Ab- ab- ");
  const auto& ab_upper = step.devices().at(3);
  EXPECT_EQ(ab_upper.last_seen, 999);          // the live entry's time first
  EXPECT_EQ(step.devices().at(4).last_seen, 150);  // else the list's
  EXPECT_EQ(step.devices().at(0).last_seen, std::nullopt);  // none while online
}

TEST(DeviceOnline, ConnectTimes) {
  // With no live entries, the connect times alone decide.
  DeviceListing none;
  EXPECT_TRUE(device_online(listed("x", "x", 200, 100), none));
  EXPECT_FALSE(device_online(listed("x", "x", 200, 300), none));
  EXPECT_FALSE(device_online(listed("x", "x", std::nullopt, std::nullopt), none));
  EXPECT_TRUE(device_online(listed("x", "x", 200, std::nullopt), none));
  // Equal times count as offline: the connect has to be later than the disconnect.
  EXPECT_FALSE(device_online(listed("x", "x", 200, 200), none));
}
