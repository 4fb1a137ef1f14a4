/*
 * Drives the tray's event handler without a desktop, real processes or real waiting. Each fixture
 * test starts after on_loop_start and then passes snapshots, menu ids and other events to
 * handle_event; the fake host records what the handler asks for, and AppState shows what it
 * decided. A started process ends when a test writes its exit slot, and the handler acts on that
 * at the next snapshot, so the slot has to be written first. Time moves only when a test or
 * sleep() moves the fake clock. Settings, marker and autostart files are real ones in a temporary
 * directory.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "dorv/tray/app.hpp"
#include "support/captured_log.hpp"
#include "support/lab_relay.hpp"

using namespace dorv_tray::app;
using namespace std::chrono_literals;

namespace {

dorv_test::CapturedLog& captured() { return dorv_test::captured_log(); }

// Stands for a process without starting one. It only points into slots owned by FakeHost, so the
// tray may drop the child and the test can still read killed or write the exit code.
struct FakeChild : ChildProcess {
  uint32_t id;
  std::optional<int>* exit;  // owned by the host: a test ends the process by setting it
  bool* killed;
  FakeChild(uint32_t id, std::optional<int>* exit, bool* killed) : id(id), exit(exit), killed(killed) {}
  uint32_t pid() const override { return id; }
  std::optional<int> try_wait() override { return *exit; }
  void kill() override {
    *killed = true;
    // A code the test has already set is kept; a process that was still running ends with 1, and a
    // later try_wait() sees it as finished.
    if (!*exit) *exit = 1;
  }
  int wait() override { return exit->value_or(1); }
};

struct FakeHost : Host {
  std::vector<std::string> notes, urls, clips, spawned, calls;
  std::optional<Menu> menu;
  std::string tooltip;
  bool up = false, problems = false;
  bool spawn_fails = false, pipe = true;
  Clock::time_point clock{std::chrono::hours(1)};
  // One exit slot per started process, in order.
  std::vector<std::unique_ptr<std::optional<int>>> exits;
  // Flags and exit slots are boxed one by one, so the pointers held by a FakeChild stay valid when
  // these vectors grow.
  std::vector<std::unique_ptr<bool>> killed;
  std::optional<std::filesystem::path> exe = std::filesystem::path("/nowhere/dorv-tray");

  void set_icon(bool u, bool p) override { up = u, problems = p; }
  void set_tooltip(const std::string& t) override { tooltip = t; }
  void set_menu(const Menu& m) override { menu = m; }
  void notify(const std::string& m) override { notes.push_back(m); }
  void open_url(const std::string& u) override { urls.push_back(u); }
  void copy_to_clipboard(const std::string& t) override { clips.push_back(t); }
  dorv::Result<std::unique_ptr<ChildProcess>> spawn(const std::vector<std::string>& argv,
                                                    const std::optional<std::filesystem::path>&, bool) override {
    std::string line;
    for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
    // Returns before anything is recorded, so after a failed start spawned.back() and exits.back()
    // still belong to the last process that did start.
    if (spawn_fails) return dorv::Error("No such file or directory (os error 2)");
    spawned.push_back(line);
    exits.push_back(std::make_unique<std::optional<int>>());
    killed.push_back(std::make_unique<bool>(false));
    // The slot is already in the list here, so the first process gets pid 100 + 1 = 101 and the
    // second 102.
    return std::unique_ptr<ChildProcess>(
        std::make_unique<FakeChild>(uint32_t(100 + exits.size()), exits.back().get(), killed.back().get()));
  }
  void netctl_down(const std::filesystem::path&) override { calls.push_back("down"); }
  bool helper_pipe_exists() override { return pipe; }
  dorv::Result<void> start_update_thread() override { return calls.push_back("update-thread"), dorv::Ok{}; }
  std::optional<std::filesystem::path> tray_exe() override { return exe; }
  Clock::time_point now() override { return clock; }
  int64_t now_millis() override { return 1'700'000'000'000; }
  void sleep(std::chrono::milliseconds d) override { clock += d; }
  void show_find_window(AppState&) override { calls.push_back("find-window"); }
};

struct Tray : ::testing::Test {
  dorv_test::TempDir dir{"dorv-tray"};
  FakeHost host;
  AppState st;
  std::shared_ptr<CommandQueue> q = std::make_shared<CommandQueue>();

  // The paths, the queue and last_active are in place before on_loop_start runs. last_active comes
  // from the fake clock, so idle time is measured on the same time line that the tests move.
  void SetUp() override {
    captured().clear();
    st.config_path = dir.path() + "/config.json";
    st.autostart_path = dir.path() + "/autostart/dorv-tray.desktop";
    st.poller_tx = q;
    st.last_active = host.clock;
    on_loop_start(st, host);
  }
  void snap(const Snapshot& s) { handle_event(st, host, SnapshotEvent{s}); }
  bool menu(std::string id) { return handle_event(st, host, MenuEvent{std::move(id)}); }
  std::string settings_text() {
    std::ifstream in(dir.path() + "/tray.json");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

// The online device web comes first, which the unpin test relies on when it erases the first
// entry. The six others, d0 to d5, are one more than the recent list keeps.
Snapshot signed_in() {
  Snapshot s;
  s.signed_in = true;
  s.helper = {HelperState::Kind::Ready, std::string(kVersion)};
  TrayDevice web;
  web.id = "dev_web";
  web.name = "web";
  web.online = true;
  web.services = {{"site", "http", 8080}, {"shell", "ssh", 22}};
  s.devices = {web};
  for (int i = 0; i < 6; ++i) {
    TrayDevice d;
    d.id = "dev_" + std::to_string(i);
    d.name = "d" + std::to_string(i);
    s.devices.push_back(d);
  }
  return s;
}

Snapshot connected(uint64_t sessions) {
  Snapshot s = signed_in();
  s.net = NetSummary{"dorv.lan", {}, sessions};
  return s;
}

}  // namespace

TEST_F(Tray, LoopStartShowsTheRingAndTheEmptyMenu) {
  EXPECT_EQ(host.tooltip, "dorv");
  EXPECT_FALSE(host.up);
  ASSERT_TRUE(host.menu);
  EXPECT_EQ(host.menu->items.front().text, "dorv \u00b7 Not signed in");
}

TEST_F(Tray, IdleDisconnectAfterTheLimitNotAtIt) {
  st.settings.idle_off = IdleOff::TenMinutes;
  snap(connected(0));  // first snapshot: the clock starts from start-up
  host.clock = st.last_active + 600s;
  snap(connected(0));
  EXPECT_TRUE(host.calls.empty());
  host.clock += 1ns;
  snap(connected(0));
  EXPECT_EQ(host.calls, std::vector<std::string>{"down"});
  EXPECT_EQ(captured().count("idle for 600s; disconnecting"), 1);

  // Sessions keep the clock fresh; with Never nothing happens however long it idles.
  host.calls.clear();
  host.clock += 2h;
  // A snapshot with a session restarts the idle time here, so 599 s later the limit is still one
  // second away.
  snap(connected(1));
  host.clock += 599s;
  snap(connected(0));
  st.settings.idle_off = IdleOff::Never;
  host.clock += 2h;
  snap(connected(0));
  EXPECT_TRUE(host.calls.empty());
  // Switching on after 20 idle minutes disconnects at the next snapshot.
  st.settings.idle_off = IdleOff::TenMinutes;
  snap(connected(0));
  EXPECT_EQ(host.calls, std::vector<std::string>{"down"});
}

TEST_F(Tray, OneNotificationPerDeviceAndMessageAndOneSignInHint) {
  Snapshot out;  // signed out
  snap(out);
  snap(out);
  EXPECT_EQ(host.notes, std::vector<std::string>{"Click the ring icon in the menu bar to sign in."});
  host.notes.clear();

  auto with = [](std::string msg) {
    Snapshot s = connected(1);
    s.net->problems = {{"db", msg, ProblemKind::other}, {"web", "denied", ProblemKind::denied}};
    return s;
  };
  snap(with("timeout"));
  snap(with("timeout"));
  snap(with("refused"));
  // A message is compared with the device's previous one, not with those shown earlier: timeout
  // after refused is news again, while web's unchanged message is announced once.
  snap(with("timeout"));
  EXPECT_EQ(host.notes, (std::vector<std::string>{"db: timeout", "web: denied", "db: refused", "db: timeout"}));
  EXPECT_TRUE(host.up);
  EXPECT_TRUE(host.problems);
  EXPECT_EQ(host.tooltip, "dorv \u2014 connected (1 sessions)");
}

TEST_F(Tray, ConnectAndDisconnectAreDecidedByTheLatestSnapshot) {
  snap(signed_in());
  // The menu was last built while the network was off; clearing its basis must not matter.
  st.menu_basis.reset();
  // The snapshot says the network is off, and disconnect still runs the down step; it must not
  // turn into a connect, hence the empty spawned list.
  EXPECT_FALSE(menu("disconnect"));
  EXPECT_EQ(host.calls, std::vector<std::string>{"down"});
  EXPECT_TRUE(host.spawned.empty());
  EXPECT_FALSE(st.settings.wanted_up);

  EXPECT_FALSE(menu("connect"));
  ASSERT_EQ(host.spawned.size(), 1u);
  EXPECT_EQ(host.spawned[0], "dorv --config " + st.config_path.string() + " net up");
  EXPECT_TRUE(st.settings.wanted_up);
  auto watch = q->drain();
  ASSERT_FALSE(watch.empty());
  EXPECT_EQ(watch.back(), (PollerCommand{PollerCommand::Tag::Watch, 101}));
  EXPECT_EQ(captured().count("started dorv net up pid=101"), 1);

  // Connect again while the started process still runs, or while a network is up: nothing.
  menu("connect");
  snap(connected(0));
  // Dropping the job leaves the snapshot's network as the only reason to ignore the next connect,
  // so the two reasons are tested apart.
  st.net_job.reset();
  menu("connect");
  EXPECT_EQ(host.spawned.size(), 1u);

  // Quit stops the network but keeps wanted_up.
  st.settings.wanted_up = true;
  EXPECT_TRUE(menu("quit"));
  EXPECT_TRUE(st.settings.wanted_up);
}

TEST_F(Tray, StoppingWaitsForTheStartedNetworkThenKillsIt) {
  snap(signed_in());
  menu("connect");
  const auto before = host.clock;
  block_on_netctl(st, host);
  EXPECT_EQ(host.clock - before, 3000ms);  // 30 checks, 100 ms apart, on the injected clock
  EXPECT_TRUE(*host.killed[0]);
  EXPECT_FALSE(st.net_job);
  EXPECT_EQ(q->drain().back(), (PollerCommand{PollerCommand::Tag::Unwatch, 0}));
}

TEST_F(Tray, ActionIds) {
  snap(connected(0));
  struct Case {
    std::string id;
    std::vector<std::string> urls, clips;
  };
  // Written after on_loop_start, so the links below depend on the file being read later. Both
  // slashes at the end of the relay address are dropped before /app is added.
  std::ofstream(st.config_path) << R"({"relay_url":"https://relay.test//","api_token":"t"})";
  // A port counts only if it is a number that fits and the device offers a service on it: +8080
  // reads as 8080, while -22 and 65536 are out of range and 9 has no service. The dash ids that
  // open nothing belong to no device in the snapshot.
  const std::vector<Case> cases = {
      {"dev:web", {}, {"web.dorv.lan"}},
      {"dev:nosuch", {}, {}},
      {"open:web:8080", {"http://web.dorv.lan:8080/"}, {}},
      {"open:web:+8080", {"http://web.dorv.lan:8080/"}, {}},
      {"open:web:", {}, {}},
      {"open:web:-22", {}, {}},
      {"open:web:65536", {}, {}},
      {"open:web:9", {}, {}},
      {"copy:web:22", {}, {"ssh web.dorv.lan -p 22"}},
      {"dash:dev_web", {"https://relay.test/app/devices/dev_web"}, {}},
      {"dash:dev.web", {}, {}},
      {"dash:" + std::string(65, 'a'), {}, {}},
      {"dash:dev_unknown", {}, {}},
      {"dashboard", {"https://relay.test/app"}, {}},
      {"my-account", {"https://relay.test/app/me"}, {}},
      {"status", {}, {}},
  };
  for (const auto& c : cases) {
    host.urls.clear();
    host.clips.clear();
    menu(c.id);
    EXPECT_EQ(host.urls, c.urls) << c.id;
    EXPECT_EQ(host.clips, c.clips) << c.id;
  }
}

TEST_F(Tray, PinsAndRecentItems) {
  snap(signed_in());
  menu("pin:web");
  menu("pin:ghost");  // no such device: nothing pinned, the file is still written
  EXPECT_EQ(st.settings.pinned, std::vector<std::string>{"web"});
  EXPECT_NE(settings_text().find("\"pinned\": [\n    \"web\"\n  ]"), std::string::npos);

  // Six clicks on a list of five: the newest goes to the front and d0 falls off the end.
  for (const auto* n : {"d0", "d1", "d2", "d3", "d4", "d5"}) menu(std::string("dev:") + n);
  EXPECT_EQ(st.settings.recent, (std::vector<std::string>{"d5", "d4", "d3", "d2", "d1"}));
  // A rebuild clears menu_basis, so setting it by hand turns it into a marker: it survives the
  // next click only if no rebuild was asked for.
  st.menu_basis = st.snapshot;
  menu("dev:d5");  // already first: no save, no rebuild
  EXPECT_TRUE(st.menu_basis);
  menu("dev:d2");
  EXPECT_EQ(st.settings.recent, (std::vector<std::string>{"d2", "d5", "d4", "d3", "d1"}));

  // Unpinning works for a device that has left the list.
  st.snapshot->devices.erase(st.snapshot->devices.begin());
  menu("pin:web");
  EXPECT_TRUE(st.settings.pinned.empty());
}

TEST_F(Tray, SignOutKeepsPinsAndStopsTheNetworkEvenWhenLogoutCannotStart) {
  snap(signed_in());
  menu("pin:web");
  menu("dev:web");
  st.settings.wanted_up = true;
  // The failed logout must not hold back the rest: the network is stopped, wanted_up cleared and
  // the recent list emptied all the same.
  host.spawn_fails = true;
  menu("sign-out");
  EXPECT_EQ(host.calls, std::vector<std::string>{"down"});
  EXPECT_FALSE(st.settings.wanted_up);
  EXPECT_TRUE(st.settings.recent.empty());
  EXPECT_EQ(st.settings.pinned, std::vector<std::string>{"web"});
  ASSERT_EQ(host.notes.size(), 1u);
  EXPECT_EQ(host.notes[0], "couldn't sign out: starting `dorv logout`: No such file or directory (os error 2)");

  host.spawn_fails = false;
  host.notes.clear();
  menu("sign-out");
  ASSERT_TRUE(st.signout_job);
  *host.exits.back() = 3;
  // The job is looked at when a snapshot arrives; exit code 3 from logout is reported as signed
  // out here with the token not revoked.
  snap(signed_in());
  EXPECT_EQ(host.notes.back(),
            "Signed out on this computer, but the relay could not revoke the token \u2014 revoke it in the dashboard "
            "(My account).");
}

TEST_F(Tray, SignInThenTheHelperThenTheNetwork) {
  snap(signed_in());
  host.pipe = false;
  menu("sign-in");
  EXPECT_EQ(host.spawned.back(), "dorv --config " + st.config_path.string() + " login");
  ASSERT_TRUE(st.pending);
  *host.exits.back() = 0;
  snap(signed_in());  // no helper socket: the helper comes first
  EXPECT_EQ(host.spawned.back(), "dorv --config " + st.config_path.string() + " net install");
  *host.exits.back() = 0;
  // pipe is still false at this point, so net up follows from the installer's exit code 0 and not
  // from another look for the pipe.
  snap(signed_in());
  EXPECT_EQ(host.spawned.back(), "dorv --config " + st.config_path.string() + " net up");

  // A failed helper installation names the log file.
  st.net_job.reset();
  menu("install-helper");
  *host.exits.back() = 1;
  snap(signed_in());
  EXPECT_EQ(host.notes.back(),
            "The helper wasn't installed (cancelled?). Details: " + (dir.path() + "/tray.log"));
  EXPECT_FALSE(st.restore_after_job);
}

TEST_F(Tray, StartAtLoginCreatesAndRemovesTheAutostartEntry) {
  host.exe = std::filesystem::path("/opt/my \"dorv\"/dorv-tray");
  menu("start-at-login");
  ASSERT_TRUE(start_at_login_enabled(st));
  std::ifstream in(st.autostart_path);
  std::string text(std::istreambuf_iterator<char>(in), {});
  // In the file two backslashes precede each inner quote: quoting the Exec argument adds one, and
  // the escaping of desktop entry strings doubles it.
  EXPECT_NE(text.find("Exec=\"/opt/my \\\\\"dorv\\\\\"/dorv-tray\"\n"), std::string::npos) << text;
  EXPECT_FALSE(st.menu_basis);
  menu("start-at-login");
  EXPECT_FALSE(start_at_login_enabled(st));

  host.exe.reset();
  menu("start-at-login");
  EXPECT_EQ(host.notes.back(), "start at login: the tray's own program path is unknown");
}

TEST_F(Tray, UpdateCommandRunsDetachedWithTheMarker) {
  st.settings.wanted_up = true;
  menu("update");
  EXPECT_TRUE(st.updating);
  menu("update");
  EXPECT_EQ(host.calls, std::vector<std::string>{"update-thread"});
  handle_event(st, host, UpdateFinished{UpdateCommand{"/opt/dorv/dorv", {"upgrade", "--self"}}});
  EXPECT_FALSE(st.updating);
  EXPECT_EQ(host.spawned.back(), "/opt/dorv/dorv upgrade --self");
  EXPECT_TRUE(std::filesystem::exists(update_marker_path(st.config_path)));
  *host.exits.back() = 2;
  // Exit code 2 ends the update as failed: the marker goes, the user is pointed to the log, and
  // because wanted_up is set the network is started again.
  snap(signed_in());
  EXPECT_FALSE(std::filesystem::exists(update_marker_path(st.config_path)));
  EXPECT_EQ(host.notes.back(), "The update didn't complete. Details: " + (dir.path() + "/tray.log"));
  EXPECT_EQ(host.spawned.back(), "dorv --config " + st.config_path.string() + " net up");

  host.spawn_fails = true;
  handle_event(st, host, UpdateFinished{UpdateCommand{"/gone/dorv", {"upgrade", "--self"}}});
  ASSERT_GE(host.notes.size(), 2u);  // then the network, which was wanted, cannot start either
  EXPECT_EQ(host.notes[host.notes.size() - 2],
            "couldn't start the update: starting /gone/dorv: No such file or directory (os error 2)");
  // A marker left behind by a command that never started would let a later start restore the
  // network as if after an update, so it is removed here too.
  EXPECT_FALSE(std::filesystem::exists(update_marker_path(st.config_path)));
}

TEST_F(Tray, RestoreAfterAnUpdateOnlyWithTheMarker) {
  st.settings.wanted_up = true;
  // The file is empty: it is its presence that lets the first snapshot restore the network.
  std::ofstream(update_marker_path(st.config_path)).close();
  snap(signed_in());
  EXPECT_EQ(host.spawned.back(), "dorv --config " + st.config_path.string() + " net up");
  EXPECT_EQ(captured().count("restoring the network (it was on when we last ran)"), 1);
}

TEST_F(Tray, FindOpensTheWindowAfterTheEvent) {
  menu("find");
  // The request is handled before handle_event returns, so the flag is already down again.
  EXPECT_FALSE(st.find_requested);
  EXPECT_EQ(host.calls, std::vector<std::string>{"find-window"});
}

TEST_F(Tray, IconClickRefreshesTheDeviceList) {
  handle_event(st, host, IconClick{});
  EXPECT_EQ(q->drain(), (std::vector<PollerCommand>{PollerCommand{PollerCommand::Tag::Refresh, 0}}));
}

TEST(TrayText, MarkupEscape) {
  // An ampersand added by the escaping itself must not be escaped a second time, so the one
  // between a and b is the only one that yields an amp entity.
  EXPECT_EQ(markup_escape("<b>a&b</b> can't \"x\""), "&lt;b&gt;a&amp;b&lt;/b&gt; can&#39;t &quot;x&quot;");
}
