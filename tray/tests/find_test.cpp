/*
 * Checks both directions between the tray and its device search page. Towards the page,
 * page_data_json turns the settings and the latest snapshot into JSON, and push_page_script wraps
 * such data in a call. From the page, a message is parsed, its menu id is checked against five
 * permitted prefixes, and then handle_event acts and refreshes or hides the window. The fixture
 * fills AppState by hand without on_loop_start, so a test has to set the snapshot it needs.
 */
#include <gtest/gtest.h>

#include "dorv/tray/find.hpp"
#include "support/lab_relay.hpp"

using namespace dorv_tray::app;

namespace {

// Records what the page's messages make the tray do.
struct PageHost : Host {
  // One list for the different kinds of call, so a case checks their order too, such as copy
  // before hide.
  std::vector<std::string> calls;
  void set_icon(bool, bool) override {}
  void set_tooltip(const std::string&) override {}
  void set_menu(const Menu&) override {}
  void notify(const std::string& m) override { calls.push_back("notify " + m); }
  void open_url(const std::string& u) override { calls.push_back("url " + u); }
  void copy_to_clipboard(const std::string& t) override { calls.push_back("copy " + t); }
  dorv::Result<std::unique_ptr<ChildProcess>> spawn(const std::vector<std::string>& argv,
                                                    const std::optional<std::filesystem::path>&, bool) override {
    calls.push_back("spawn " + argv.front());
    return dorv::Error("not here");
  }
  void netctl_down(const std::filesystem::path&) override { calls.push_back("down"); }
  bool helper_pipe_exists() override { return true; }
  dorv::Result<void> start_update_thread() override { return dorv::Ok{}; }
  std::optional<std::filesystem::path> tray_exe() override { return std::nullopt; }
  Clock::time_point now() override { return {}; }
  int64_t now_millis() override { return 1'700'000'000'000; }
  void sleep(std::chrono::milliseconds) override {}
  void show_find_window(AppState&) override { calls.push_back("show"); }
  void refresh_find_window(AppState&) override { calls.push_back("refresh"); }
  void hide_find_window() override { calls.push_back("hide"); }
};

Snapshot fixture() {
  Snapshot s;
  s.signed_in = true;
  TrayDevice web;
  web.id = "dev_1";
  web.name = "web";
  web.online = true;
  web.platform = "linux";
  web.agent_version = "1.4.2";
  web.tags = {"prod", "eu"};
  // Three of the services have a way to be opened; redis has none, so its open field becomes null
  // while it can still be copied.
  web.services = {{"shell", "ssh", 22}, {"site", "https", 443}, {"db", "postgres", 5432}, {"cache", "redis", 6379}};
  TrayDevice nas;
  nas.id = "dev_2";
  nas.name = "nas";
  // Three hours before the host's fixed now_millis(), which the page shows as seen 3h ago.
  nas.last_seen = 1'700'000'000'000 - 3 * 3'600'000;
  s.devices = {web, nas};
  return s;
}

struct Find : ::testing::Test {
  dorv_test::TempDir dir{"dorv-find"};
  PageHost host;
  AppState st;
  void SetUp() override { st.config_path = dir.path() + "/config.json"; }
};

}  // namespace

TEST_F(Find, PageDataBeforeTheFirstSnapshotHoldsOnlyTheSettings) {
  st.settings.pinned = {"web", "a\"b"};
  st.settings.recent = {"nas"};
  EXPECT_EQ(page_data_json(st, host), R"({"devices":[],"pinned":["web","a\"b"],"recent":["nas"],"netUp":false})");
}

TEST_F(Find, PageDataForAFixture) {
  st.snapshot = fixture();
  st.snapshot->net = NetSummary{"corp.lan", {}, 0};
  // The text is compared as a whole, so the order of the fields counts too. canOpen needs both a
  // network and an online device: web has both, nas is offline.
  EXPECT_EQ(page_data_json(st, host),
            R"({"devices":[)"
            R"({"id":"dev_1","name":"web","host":"web.corp.lan","online":true,"canOpen":true,"platform":"linux",)"
            R"("detail":"Linux · agent 1.4.2","tags":["prod","eu"],"services":[)"
            R"({"name":"shell","kind":"ssh","port":22,"open":"SSH in Terminal  ·  shell 22","copy":"ssh web.corp.lan -p 22"},)"
            R"({"name":"site","kind":"https","port":443,"open":"Open in browser  ·  site 443",)"
            R"("copy":"https://web.corp.lan:443/"},)"
            R"({"name":"db","kind":"postgres","port":5432,"open":"Open in Postgres client  ·  db 5432",)"
            R"("copy":"postgresql://web.corp.lan:5432/"},)"
            R"({"name":"cache","kind":"redis","port":6379,"open":null,"copy":"web.corp.lan:6379"}]},)"
            R"({"id":"dev_2","name":"nas","host":"nas.corp.lan","online":false,"canOpen":false,"platform":null,)"
            R"("detail":"seen 3h ago","tags":[],"services":[]}],)"
            R"("pinned":[],"recent":[],"netUp":true})");
  // Without a network: the default domain, and nothing can be opened.
  st.snapshot->net.reset();
  const auto text = page_data_json(st, host);
  EXPECT_NE(text.find(R"("host":"web.dorv.lan","online":true,"canOpen":false)"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with(R"("netUp":false})"));
}

TEST(FindPage, MessagesAreReadStrictly) {
  struct Case {
    std::string_view text;
    bool ok;
    std::optional<std::string> menu;
    bool stay, close;
  };
  // Missing fields take their defaults, unknown keys are skipped, and menu may be null. A wrong
  // type, null for a flag, a repeated key, text after the object or a top level that is no object
  // makes the parse fail as a whole.
  const Case cases[] = {
      {R"({"menu":"dev:web","stay":true})", true, "dev:web", true, false},
      {R"( {"close":true,"other":[1,{"x":null}]} )", true, std::nullopt, false, true},
      {R"({"menu":null})", true, std::nullopt, false, false},
      {R"({})", true, std::nullopt, false, false},
      {R"({"stay":null})", false, {}, false, false},
      {R"({"close":"yes"})", false, {}, false, false},
      {R"({"menu":7})", false, {}, false, false},
      {R"({"menu":"a","menu":"b"})", false, {}, false, false},
      {R"({"menu":"a"} x)", false, {}, false, false},
      {R"(["menu"])", false, {}, false, false},
      {R"({"menu":)", false, {}, false, false},
      {"", false, {}, false, false},
  };
  // This is well-formed JSON with an expected key, so it can only be refused for its length.
  const std::string huge = R"({"menu":")" + std::string(70'000, 'a') + R"("})";
  EXPECT_FALSE(parse_page_msg(huge));
  for (const auto& c : cases) {
    auto m = parse_page_msg(c.text);
    ASSERT_EQ(m.has_value(), c.ok) << c.text;
    if (!m) continue;
    EXPECT_EQ(m->menu, c.menu) << c.text;
    EXPECT_EQ(m->stay, c.stay) << c.text;
    EXPECT_EQ(m->close, c.close) << c.text;
  }
}

TEST(FindPage, OnlyTheFivePrefixesWithSomethingAfterThem) {
  for (std::string_view id : {"open:web:22", "copy:web:22", "dev:web", "pin:w", "dash:dev_1"})
    EXPECT_TRUE(is_page_menu_id(id)) << id;
  for (std::string_view id : {"open:", "dev:", "dash:", "quit", "find", "toggle", "sign-out", "Dev:web", "devweb", ""})
    EXPECT_FALSE(is_page_menu_id(id)) << id;
}

TEST_F(Find, PageMessagesActHideOrStay) {
  st.snapshot = fixture();
  struct Case {
    std::string_view text;
    std::vector<std::string> calls;
  };
  // A permitted id acts and then hides the window, or refreshes it with stay. An id outside the
  // prefixes does nothing but hide, even with stay. A message that fails to parse does nothing at
  // all. The snapshot has no network, so the copied name uses the default domain.
  const Case cases[] = {
      {R"({"menu":"dev:web","stay":true})", {"copy web.dorv.lan", "refresh"}},
      {R"({"menu":"dev:web"})", {"copy web.dorv.lan", "hide"}},
      {R"({"menu":"dash:dev_unknown"})", {"hide"}},
      {R"({"menu":"quit"})", {"hide"}},
      {R"({"menu":"find","stay":true})", {"hide"}},
      {R"({"menu":"open:"})", {"hide"}},
      {R"({"close":true})", {"hide"}},
      {R"({"menu":"dev:web","stay":null})", {}},
      {R"(not json)", {}},
  };
  for (const auto& c : cases) {
    host.calls.clear();
    // False even for quit: the page cannot end the tray.
    EXPECT_FALSE(handle_event(st, host, PageEvent{std::string(c.text)})) << c.text;
    EXPECT_EQ(host.calls, c.calls) << c.text;
  }
  EXPECT_FALSE(st.find_requested);
}

TEST(FindPage, WindowPlacement) {
  EXPECT_EQ(find_window_position(0, 0, 1920, 1080, 1), (FindPlacement{660, 216}));
  EXPECT_EQ(find_window_position(1920, 0, 3840, 2160, 2), (FindPlacement{960 + 660, 216}));
  // The size is divided by the scale first: 1024 / 1.25 = 819.2, half of that less 300 gives x =
  // 109.6, and a fifth of 614.4 gives y = 122.88.
  const auto p = find_window_position(0, 0, 1024, 768, 1.25);
  EXPECT_DOUBLE_EQ(p.x, 1024 / 1.25 / 2 - 300);
  EXPECT_DOUBLE_EQ(p.y, 768 / 1.25 * 0.2);
}

TEST(FindPage, TheScriptCarriesTheDataUnchanged) {
  // The JSON goes into the call as it is; the backslash in it must come out neither doubled nor
  // removed.
  EXPECT_EQ(push_page_script(R"({"a":"<\/x>"})", true), R"(window.dorv.setData({"a":"<\/x>"}, true))");
  const auto page = find_page_html();
  EXPECT_TRUE(page.starts_with("<!doctype html>"));
  EXPECT_NE(page.find("default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'"), std::string::npos);
  EXPECT_NE(page.find("<title>Find device</title>"), std::string::npos);
}
