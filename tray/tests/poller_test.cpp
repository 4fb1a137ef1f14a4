/*
 * Runs poll rounds against a fake set of sources that logs its calls, so a test can check both the
 * snapshot a round returns and which sources it asked, in what order. The fixture holds the fake,
 * the poller reading from it and a clock moved by hand, so rounds run without moving it happen at
 * the same instant. The poller carries values and timestamps from one round to the next, which
 * makes the order of rounds inside a test matter. The last tests cover the command byte format,
 * the device order and the loop that repeats rounds until its send callback returns false.
 */
#include <gtest/gtest.h>

#include "dorv/tray/poller.hpp"

using namespace dorv_tray::app;
using namespace std::chrono_literals;

namespace {

// Records every call; each answer can be set by the test.
struct FakeSources : PollSources {
  std::vector<std::string> calls;
  bool signed_in = true;
  dorv::Result<Me> me = Me{"ann@example.com", "Acme", "admin", "team"};
  std::optional<NetSummary> net;
  bool pipe = true;
  dorv::Result<std::string> hello = std::string(kVersion);
  std::optional<std::vector<TrayDevice>> devices = std::vector<TrayDevice>{};
  std::optional<std::string> release;
  bool alive = true;
  // Liveness checks are logged here and not in calls, so the expected call strings never mention
  // them.
  std::vector<uint32_t> pids;

  dorv::Result<Account> load_config() override {
    // Logged before the sign-in check, so a signed-out round still shows "config". The account's
    // email and org differ from those in me, which lets a test tell which source filled the
    // snapshot.
    calls.push_back("config");
    if (!signed_in) return dorv::Error("reading config");
    return Account{"https://relay.test", "tok", "cfg@example.com", "CfgOrg"};
  }
  // The comma logs first and then returns a copy of the field, so the prepared answer stays in
  // place for later rounds.
  dorv::Result<Me> whoami(const Account&) override { return calls.push_back("whoami"), me; }
  std::optional<NetSummary> net_status() override { return calls.push_back("net"), net; }
  bool helper_pipe_exists() override { return calls.push_back("pipe"), pipe; }
  dorv::Result<std::string> helper_hello() override { return calls.push_back("hello"), hello; }
  std::optional<std::vector<TrayDevice>> fetch_devices(const Account&) override {
    return calls.push_back("devices"), devices;
  }
  std::optional<std::string> newer_release() override { return calls.push_back("update"), release; }
  bool pid_alive(uint32_t pid) override {
    pids.push_back(pid);
    return alive;
  }
  // Empties the log as it returns it, so each call covers just the rounds since the last one.
  std::string take() {
    std::string out;
    for (const auto& c : calls) out += (out.empty() ? "" : " ") + c;
    calls.clear();
    return out;
  }
};

struct PollerTest : ::testing::Test {
  // Must stay declared before poller, which is constructed from it and reads its fields in later
  // rounds.
  FakeSources src;
  Poller poller{src};
  Clock::time_point now = Clock::time_point{} + 1000h;
  Snapshot run(std::vector<PollerCommand> cmds = {}) {
    // The clock is passed as a callable that reads now when asked, not as a fixed time.
    return poller.round(cmds, [this] { return now; });
  }
};

TrayDevice dev(std::string name, bool online) {
  TrayDevice d;
  // The id is built before name is moved from; swapping the two lines would build it from a
  // moved-from string.
  d.id = "id-" + name;
  d.name = std::move(name);
  d.online = online;
  return d;
}

}  // namespace

TEST_F(PollerTest, FirstRoundCallsEverythingInOrder) {
  src.net = NetSummary{"dorv.lan", {}, 1};
  src.devices = std::vector<TrayDevice>{dev("db", true)};
  src.release = "0.3.0";
  Snapshot s = run();
  EXPECT_EQ(src.take(), "config whoami net pipe hello devices update");
  EXPECT_TRUE(s.signed_in);
  EXPECT_EQ(s.email, "ann@example.com");
  EXPECT_EQ(s.org, "Acme");
  EXPECT_EQ(s.role, "admin");
  EXPECT_EQ(s.plan, "team");
  EXPECT_EQ(s.net, src.net);
  EXPECT_EQ(s.helper, (HelperState{HelperState::Kind::Ready, std::string(kVersion)}));
  ASSERT_EQ(s.devices.size(), 1u);
  EXPECT_EQ(s.update, "0.3.0");
  // 2 means no process is being watched; 1 and 0 are the answers for a watched one that is alive
  // or not.
  EXPECT_EQ(s.pending_alive, 2);
  // The next round asks only the control pipe.
  run();
  EXPECT_EQ(src.take(), "config net");
}

TEST_F(PollerTest, GatesCompareStrictlyMoreThan) {
  struct Gate {
    const char* call;
    Clock::duration every;
  } gates[] = {{"pipe", kHelperEvery}, {"devices", kDevicesEvery}, {"whoami", kWhoamiEvery}, {"update", kUpdateEvery}};
  for (const auto& g : gates) {
    // A fresh poller per gate keeps the rounds of one gate from stamping another. Its first round,
    // at 1000h, starts all four intervals.
    FakeSources fresh;
    Poller p(fresh);
    Clock::time_point t = Clock::time_point{} + 1000h;
    (void)p.round({}, [&] { return t; });
    fresh.calls.clear();
    // Moves the clock, runs one round and clears the log, so the second check sees its own round
    // only. At exactly start + every the call must be absent; one nanosecond later it must be
    // there.
    auto ran = [&](Clock::time_point at) {
      t = at;
      (void)p.round({}, [&] { return t; });
      bool found = std::find(fresh.calls.begin(), fresh.calls.end(), g.call) != fresh.calls.end();
      fresh.calls.clear();
      return found;
    };
    const Clock::time_point start = Clock::time_point{} + 1000h;
    EXPECT_FALSE(ran(start + g.every)) << g.call;
    EXPECT_TRUE(ran(start + g.every + 1ns)) << g.call;
  }
}

TEST_F(PollerTest, SignedOutKeepsNetHelperUpdateButNoAccountOrDevices) {
  src.devices = std::vector<TrayDevice>{dev("db", true)};
  src.net = NetSummary{"dorv.lan", {}, 0};
  src.release = "0.3.0";
  run();
  src.take();
  src.signed_in = false;
  Snapshot s = run();
  // The clock has not moved, so the helper state and update offer checked below are values kept
  // from the first round, while the account fields and devices are dropped at once.
  EXPECT_EQ(src.take(), "config net");
  EXPECT_FALSE(s.signed_in);
  EXPECT_FALSE(s.email || s.org || s.role || s.plan);
  EXPECT_TRUE(s.devices.empty());
  EXPECT_TRUE(s.net);
  EXPECT_EQ(s.helper.kind, HelperState::Kind::Ready);
  EXPECT_EQ(s.update, "0.3.0");
  // Signing in again asks whoami at once; the device list waits for its own gate.
  src.signed_in = true;
  src.me = dorv::Error("relay down");
  s = run();
  EXPECT_EQ(src.take(), "config whoami net");
  EXPECT_EQ(s.email, "cfg@example.com");  // from the config until a whoami succeeds
  EXPECT_EQ(s.org, "CfgOrg");
  EXPECT_FALSE(s.role);
  EXPECT_TRUE(s.devices.empty());
  // The failed whoami counted as an attempt: with the clock still, it is not asked again here, and
  // Refresh does not force it either.
  s = run({PollerCommand{PollerCommand::Tag::Refresh, 0}});
  EXPECT_EQ(src.take(), "config net devices");  // Refresh runs the device step only
  EXPECT_EQ(s.devices.size(), 1u);
}

TEST_F(PollerTest, FailuresKeepThePreviousValues) {
  src.devices = std::vector<TrayDevice>{dev("db", true)};
  src.release = "0.3.0";
  run();
  src.take();
  // Long enough to open the whoami, helper and device gates but not the update gate, so the
  // cleared release goes unnoticed until the next step of the clock.
  now += kWhoamiEvery + 1s;
  src.me = dorv::Error("timeout");
  src.devices.reset();
  src.release.reset();
  Snapshot s = run();
  EXPECT_EQ(src.take(), "config whoami net pipe hello devices");
  EXPECT_EQ(s.email, "ann@example.com");  // the last whoami answer stays
  EXPECT_EQ(s.devices.size(), 1u);         // the last device list stays
  now += kUpdateEvery + 1s;
  s = run();
  EXPECT_EQ(s.update, std::nullopt);  // a failed update check clears the offer
}

TEST_F(PollerTest, HelperStates) {
  struct Case {
    bool pipe;
    dorv::Result<std::string> hello;
    HelperState want;
  } cases[] = {
      {true, std::string(kVersion), {HelperState::Kind::Ready, std::string(kVersion)}},
      {true, std::string("0.2.55"), {HelperState::Kind::Outdated, "0.2.55"}},
      {true, std::string("9.0.0"), {HelperState::Kind::Outdated, "9.0.0"}},
      {true, dorv::Error("pipe closed").context("the dorv network helper is busy; try again"),
       {HelperState::Kind::Failed, "the dorv network helper is busy; try again: pipe closed"}},
      {false, std::string(kVersion), {}},
  };
  // Each step opens the helper gate again. Both 0.2.55 and 9.0.0 give Outdated, so a version
  // counts as ready by being equal to kVersion, not by being higher. The last case keeps a good
  // hello answer, yet the missing pipe alone yields the default state.
  for (auto& c : cases) {
    src.pipe = c.pipe;
    src.hello = c.hello;
    now += kHelperEvery + 1ns;
    EXPECT_EQ(run().helper, c.want) << c.want.text;
  }
  src.take();
  // No hello when the probe finds no instance.
  now += kHelperEvery + 1ns;
  // Relies on the last case having left src.pipe false.
  run();
  EXPECT_EQ(src.take(), "config net pipe");
}

TEST_F(PollerTest, WatchCommands) {
  // Commands of one batch are applied in order before the check, so the second Watch replaces the
  // first and only pid 20 is asked about.
  EXPECT_EQ(run({{PollerCommand::Tag::Watch, 10}, {PollerCommand::Tag::Watch, 20}}).pending_alive, 1);
  EXPECT_EQ(src.pids, std::vector<uint32_t>{20});
  src.alive = false;
  EXPECT_EQ(run().pending_alive, 0);  // the watch stays until Unwatch
  EXPECT_EQ(run({{PollerCommand::Tag::Watch, 30}, {PollerCommand::Tag::Unwatch, 0}}).pending_alive, 2);
  // Pid 20 was checked in the first two rounds; 30 was dropped by Unwatch in its own batch before
  // a check.
  EXPECT_EQ(src.pids.size(), 2u);
}

TEST(PollerCommandCodec, EightBytes) {
  PollerCommand w{PollerCommand::Tag::Watch, 0x01020304};
  auto b = w.encode();
  // The tag fills the first four bytes and the pid the last four, low byte first: 0x01020304
  // becomes 4, 3, 2, 1.
  EXPECT_EQ(b, (std::array<uint8_t, 8>{1, 0, 0, 0, 4, 3, 2, 1}));
  EXPECT_EQ(PollerCommand::decode(b), w);
  EXPECT_EQ(PollerCommand::decode({3, 0, 0, 0, 0, 0, 0, 0}), std::nullopt);
  EXPECT_EQ(PollerCommand::decode({2, 0, 0, 0, 0, 0, 0, 0}), (PollerCommand{PollerCommand::Tag::Refresh, 0}));
}

TEST(SortDevices, OnlineFirstThenBytes) {
  std::vector<TrayDevice> v{dev("b", true), dev("a", false), dev("c", true), dev("ab", true), dev("Ab", true)};
  TrayDevice twin = dev("c", true);
  twin.id = "second-c";
  v.push_back(twin);
  sort_devices(v);
  std::string order;
  // Ids are printed because two devices share the name "c". "Ab" precedes "ab" since upper-case
  // letters have lower byte values, and "a" comes last because it is offline.
  for (const auto& d : v) order += d.id + " ";
  EXPECT_EQ(order, "id-Ab id-ab id-b id-c second-c id-a ");
}

TEST_F(PollerTest, LoopEndsWhenTheEventLoopHasGone) {
  CommandQueue queue;
  queue.send({PollerCommand::Tag::Watch, 7});
  int sent = 0, pauses = 0;
  std::vector<uint8_t> alive;
  poll_loop(
      poller, queue,
      [&](Snapshot s) {
        alive.push_back(s.pending_alive);
        // Returns true twice and false on the third snapshot. Round 1 takes the queued Watch and
        // reports 1, the first pause queues Unwatch, and rounds 2 and 3 report 2.
        return ++sent < 3;
      },
      [&] {
        ++pauses;
        now += 1s;
        if (pauses == 1) queue.send({PollerCommand::Tag::Unwatch, 0});
      },
      [this] { return now; });
  EXPECT_EQ(sent, 3);
  EXPECT_EQ(pauses, 2);  // no pause and no round after the failed send
  EXPECT_EQ(alive, (std::vector<uint8_t>{1, 2, 2}));
  // The config is read once per round, so its count is the number of rounds.
  size_t rounds = std::count(src.calls.begin(), src.calls.end(), "config");
  EXPECT_EQ(rounds, 3u);
}
