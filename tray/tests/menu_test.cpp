/*
 * Builds menus from a snapshot and a MenuState and compares their text form, which has one line
 * per item and two more spaces per submenu level. The tests pass the current time in as kNow, so
 * texts such as seen 2h ago stay fixed. dump cuts the text off at a depth and outline empties the
 * device submenus, which keeps the expected texts short where only the outer shape matters. The
 * first tests cover the title, account and update parts, the next ones the flat and grouped device
 * lists, and the later ones a single device submenu built on its own.
 */
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "dorv/tray/menu.hpp"

using namespace dorv_tray::app;
using dorv_cli::display::OfferedService;

namespace {

constexpr int64_t kNow = 1'700'000'000'000;

// The dump down to `depth` levels of submenus (0: the top level only).
std::string dump(const Menu& m, size_t depth) {
  std::istringstream in(dump_menu(m));
  std::string line, out;
  while (std::getline(in, line)) {
    // Each level is indented by two spaces, so with depth 1 the lines with an indent of 0 or 2
    // stay and those with 4 or more go.
    size_t indent = line.find_first_not_of(' ');
    if (indent <= depth * 2) out += line + "\n";
  }
  return out;
}

// The dump without the items inside device submenus: the menu's shape.
std::string outline(const Menu& m) {
  // A std::function and not auto, because the lambda calls itself for the nested submenus.
  std::function<void(Menu&)> strip = [&](Menu& mm) {
    for (auto& item : mm.items) {
      if (!item.children) continue;
      // The children are a shared list of const items, so they are copied, changed and put back as
      // a new list. The menu passed in shares the old list and stays as it was.
      Menu inner{*item.children};
      // Only the rows inside go; the line of the device itself remains in the outline.
      if (item.id.starts_with("devsub:")) inner.items.clear();
      strip(inner);
      item.children = std::make_shared<const std::vector<MenuItem>>(std::move(inner.items));
    }
  };
  Menu copy = m;
  strip(copy);
  return dump_menu(copy);
}

TrayDevice device(std::string name, bool online, std::vector<std::string> tags = {}) {
  TrayDevice d;
  // name is moved from on the next line, so the id has to be made first.
  d.id = "id-" + name;
  d.name = std::move(name);
  d.online = online;
  d.tags = std::move(tags);
  // Two hours before kNow, shown as seen 2h ago. An online device keeps the default last_seen.
  if (!online) d.last_seen = kNow - 2 * 3'600'000;
  return d;
}

// The helper is ready and there is no network, so the menu offers a plain Connect; tests change
// the fields they are about.
Snapshot signed_in_with(std::vector<TrayDevice> devices) {
  Snapshot s;
  s.signed_in = true;
  s.helper = {HelperState::Kind::Ready, "0.2.56"};
  s.email = "ann@example.com";
  s.devices = std::move(devices);
  return s;
}

// Closes the expected text of the whole-menu tests and assumes a default MenuState, hence the mark
// at Never. The version shown does not come from the snapshot, since an empty one gives it as
// well, so this text has to follow the program's version.
const char* kSettings =
    "submenu settings \"Settings\"\n"
    "  check[ ] start-at-login \"Start at login\"\n"
    "  ---\n"
    "  plain idle-label \"Disconnect when idle for\" disabled\n"
    "  check[ ] idle-10 \"10 minutes\"\n"
    "  check[ ] idle-60 \"1 hour\"\n"
    "  check[x] idle-never \"Never\"\n"
    "  ---\n"
    "  check[ ] ipv6 \"IPv6 addresses (AAAA)\"\n"
    "  ---\n"
    "  plain open-logs \"Open logs\"\n"
    "  plain version \"dorv 0.2.56\" disabled\n"
    "---\n"
    "plain quit \"Quit dorv\" Ctrl+Q\n";

}  // namespace

TEST(StatusMenu, EmptySnapshot) {
  // Signed out there are no account, device or dashboard rows, and the settings follow the sign-in
  // row without a separator.
  EXPECT_EQ(dump_menu(build_menu({}, Snapshot{}, kNow)),
            std::string("icon status \"dorv · Not signed in\" icon=off\n"
                        "plain sign-in \"Sign in…\"\n") +
                kSettings);
}

TEST(StatusMenu, SettingsMarksFollowState) {
  MenuState st;
  st.start_at_login = true;
  st.settings.idle_off = IdleOff::OneHour;
  st.settings.ipv6 = true;
  // The three idle rows act as one choice: marking 1 hour also takes the mark off Never.
  std::string d = dump_menu(build_menu(st, Snapshot{}, kNow));
  EXPECT_NE(d.find("check[x] start-at-login"), std::string::npos);
  EXPECT_NE(d.find("check[ ] idle-10"), std::string::npos);
  EXPECT_NE(d.find("check[x] idle-60"), std::string::npos);
  EXPECT_NE(d.find("check[ ] idle-never"), std::string::npos);
  EXPECT_NE(d.find("check[x] ipv6"), std::string::npos);
}

TEST(StatusMenu, SignedInWithoutDevices) {
  Snapshot s = signed_in_with({});
  // Without an email the org names the account submenu; with neither, the label falls back to
  // Signed in and both detail rows go.
  s.email.reset();
  s.org = "Acme";
  s.plan = "team";
  EXPECT_EQ(dump_menu(build_menu({}, s, kNow)),
            std::string("icon status \"dorv · Off\" icon=off\n"
                        "plain connect \"Connect\"\n"
                        "---\n"
                        "submenu account \"Acme\" icon=account\n"
                        "  plain acct-org \"Acme · team\" disabled\n"
                        "  ---\n"
                        "  plain my-account \"My account…\"\n"
                        "  ---\n"
                        "  plain sign-out \"Sign out\"\n"
                        "---\n"
                        "plain no-devices \"No devices yet\" disabled\n"
                        "---\n"
                        "plain dashboard \"Open dashboard\"\n") +
                kSettings);
  s.org.reset();
  s.plan.reset();
  EXPECT_NE(dump(build_menu({}, s, kNow), 0).find("submenu account \"Signed in\" icon=account\n"), std::string::npos);
  std::string d = dump(build_menu({}, s, kNow), 1);
  EXPECT_EQ(d.find("acct-email"), std::string::npos);
  EXPECT_EQ(d.find("acct-org"), std::string::npos);
}

TEST(StatusMenu, TitleAndNetworkAction) {
  NetSummary net{"corp.test", {}, 0};
  auto with = [](auto f) {
    Snapshot s = signed_in_with({});
    MenuState st;
    f(s, st);
    std::string d = dump(build_menu(st, s, kNow), 0);
    // The cut is at the first separator. A signed-out menu has none before the settings, and the
    // separators inside the settings were dropped by depth 0, so those cases end with the settings
    // row.
    return d.substr(0, d.find("---"));  // title block and network action
  };
  // got is built while the array is initialised, each case from a fresh snapshot and MenuState, so
  // no case affects another.
  struct Case {
    const char* what;
    std::string got, want;
  } cases[] = {
      {"pending sign-in while signed out",
       with([](Snapshot& s, MenuState& st) { s.signed_in = false; st.pending = PendingAction::SignIn; }),
       "icon status \"dorv · Signing in…\" icon=attention\n"
       "plain status-sub \"Approve it in your browser\" disabled\n"
       "plain cancel \"Cancel\"\n"
       "submenu settings \"Settings\"\n"},
      {"pending helper install hides the helper update",
       with([](Snapshot& s, MenuState& st) {
         s.helper = {HelperState::Kind::Outdated, "0.2.50"};
         st.pending = PendingAction::InstallHelper;
       }),
       "icon status \"dorv · Connecting…\" icon=attention\n"
       "plain status-sub \"Waiting for administrator approval…\" disabled\n"
       "plain cancel \"Cancel\"\n"},
      {"connected, no sessions", with([&](Snapshot& s, MenuState&) { s.net = net; }),
       "icon status \"dorv · Connected\" icon=on\n"
       "plain status-sub \"*.corp.test\" disabled\n"
       "plain disconnect \"Disconnect\"\n"},
      {"connected while signed out",
       with([&](Snapshot& s, MenuState&) {
         // A network can be up without a sign-in: the title still says Connected, but the action
         // offered is sign-in and not disconnect.
         s.signed_in = false;
         s.net = net;
         s.net->sessions = 1;
       }),
       "icon status \"dorv · Connected\" icon=on\n"
       "plain status-sub \"1 session · *.corp.test\" disabled\n"
       "plain sign-in \"Sign in…\"\n"
       "submenu settings \"Settings\"\n"},
      {"helper missing", with([](Snapshot& s, MenuState&) { s.helper = {}; }),
       "icon status \"dorv · Off\" icon=off\n"
       "plain install-helper \"Install helper to connect…\"\n"},
      {"helper failed", with([](Snapshot& s, MenuState&) { s.helper = {HelperState::Kind::Failed, "x"}; }),
       "icon status \"dorv · Off\" icon=off\n"
       "plain install-helper \"Repair helper…\"\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

TEST(StatusMenu, ProblemsCountAllShowThree) {
  Snapshot s = signed_in_with({});
  s.net = NetSummary{"dorv.lan", {}, 3};
  // The two problems of kind other stand last and fall outside the three rows, yet the title
  // counts all 5.
  ProblemKind kinds[] = {ProblemKind::identity_changed, ProblemKind::org_vouch_missing, ProblemKind::denied,
                         ProblemKind::other, ProblemKind::other};
  for (int i = 0; i < 5; ++i) s.net->problems.push_back({"d" + std::to_string(i), "secret detail", kinds[i]});
  std::string d = dump(build_menu({}, s, kNow), 0);
  EXPECT_EQ(d.substr(0, d.find("---")),
            "icon status \"dorv · Connected · 5 problems\" icon=attention\n"
            "plain status-sub \"3 sessions · *.dorv.lan\" disabled\n"
            "icon problem:d0 \"d0: identity key changed — refused\" disabled icon=problem\n"
            "icon problem:d1 \"d1: no org vouch — refused\" disabled icon=problem\n"
            "icon problem:d2 \"d2: denied by the relay\" disabled icon=problem\n"
            "plain disconnect \"Disconnect\"\n");
  // The rows use a fixed text per kind; the message that came with the problem must not show up
  // among them.
  EXPECT_EQ(d.find("secret detail"), std::string::npos);
  s.net->problems.resize(1);
  // Position 0 means that the title has to be the very first line, so this checks the singular and
  // the place together.
  EXPECT_EQ(dump(build_menu({}, s, kNow), 0).find("icon status \"dorv · Connected · 1 problem\" icon=attention\n"), 0u);
  s.net->problems.resize(2);
  EXPECT_EQ(dump(build_menu({}, s, kNow), 0).find("icon status \"dorv · Connected · 2 problems\" icon=attention\n"), 0u);
}

TEST(StatusMenu, UpdateBlock) {
  auto block = [](const Snapshot& s, const MenuState& st) {
    std::string d = dump(build_menu(st, s, kNow), 0);
    // The update rows are whatever stands between the separator after Connect and the next one. If
    // Connect with its separator is missing, the result is empty and the comparison fails.
    size_t from = d.find("plain connect \"Connect\"\n---\n");
    if (from == std::string::npos) return std::string();
    from += std::string("plain connect \"Connect\"\n---\n").size();
    return d.substr(from, d.find("---", from) - from);
  };
  Snapshot s = signed_in_with({});
  s.helper = {HelperState::Kind::Outdated, "0.2.40"};
  EXPECT_EQ(block(s, {}), "icon install-helper \"Update helper… (installed 0.2.40)\" icon=attention\n");
  s.update = "0.3.0";
  // Both updates can be offered at once, and the program's comes before the helper's.
  EXPECT_EQ(block(s, {}),
            "icon update \"Update dorv to v0.3.0…\" icon=update\n"
            "icon install-helper \"Update helper… (installed 0.2.40)\" icon=attention\n");
  MenuState st;
  st.updating = true;
  s.helper = {HelperState::Kind::Ready, "0.2.56"};
  // While the update runs the row stays visible but disabled, without a version.
  EXPECT_EQ(block(s, st), "icon update \"Updating dorv…\" disabled icon=update\n");
  s.update.reset();
  st.updating = false;
  // No update block: the separator before the account submenu is the signed-in block's own.
  EXPECT_EQ(block(s, st), "submenu account \"ann@example.com\" icon=account\n");
}

TEST(StatusMenu, FlatLayoutUpToTwenty) {
  std::vector<TrayDevice> devs;
  // Names run from d10 to d29, so two digits keep the order by text equal to the order by number.
  // d10 to d24 are online and the last five are not.
  for (int i = 0; i < 20; ++i) devs.push_back(device("d" + std::to_string(10 + i), i < 15));
  Menu m = build_menu({}, signed_in_with(devs), kNow);
  std::string d = dump(m, 0);
  std::string expect = "plain find \"Find device…\" Ctrl+K\nplain devices-label \"Devices\" disabled\n";
  for (int i = 0; i < 15; ++i) expect += "submenu devsub:d" + std::to_string(10 + i) + " \"d" + std::to_string(10 + i) + "\" icon=on\n";
  expect += "submenu offline \"Offline (5)\" icon=off\n";
  // One search for the joined text proves that the rows follow each other with nothing between
  // them.
  EXPECT_NE(d.find(expect), std::string::npos) << d;
  // Inside the group an offline device says when it was seen; nowhere is pinning offered.
  EXPECT_NE(dump_menu(m).find("  submenu devsub:d25 \"d25 · seen 2h ago\" icon=off\n"), std::string::npos);
  EXPECT_EQ(dump_menu(m).find("pin:"), std::string::npos);

  // All offline: the label is followed by the group; all online: no group.
  for (auto& dev : devs) dev.online = false;
  EXPECT_NE(dump(build_menu({}, signed_in_with(devs), kNow), 0)
                .find("plain devices-label \"Devices\" disabled\nsubmenu offline \"Offline (20)\" icon=off\n---\n"),
            std::string::npos);
  for (auto& dev : devs) dev.online = true;
  EXPECT_EQ(dump(build_menu({}, signed_in_with(devs), kNow), 0).find("offline"), std::string::npos);
}

TEST(StatusMenu, GroupedLayoutFromTwentyOne) {
  std::vector<TrayDevice> devs;
  for (int i = 0; i < 21; ++i) {
    std::vector<std::string> tags;
    // The remainder splits d10 to d30 into three sets of seven: web and prod from d10, db from d11
    // and no tag from d12. With d10 to d14 online, db has d11 and d14, hence 2 of 7, and the
    // untagged group only d12, hence 1 of 7.
    if (i % 3 == 0) tags = {"web", "prod", "web"};  // a tag listed twice counts once
    else if (i % 3 == 1) tags = {"db"};
    devs.push_back(device("d" + std::to_string(10 + i), i < 5, tags));
  }
  MenuState st;
  // No device is called nobody, so that pin gives no row. d30 is both pinned and recent and
  // appears only under Pinned, which leaves d11 for Recent.
  st.settings.pinned = {"d12", "nobody", "d30"};
  st.settings.recent = {"d30", "d11"};
  Menu m = build_menu(st, signed_in_with(devs), kNow);
  std::string d = outline(m);
  size_t from = d.find("plain find");
  ASSERT_NE(from, std::string::npos);
  std::string section = d.substr(from, d.find("plain dashboard") - from);
  // The raw string needs its own delimiter because labels such as Online (5) put a bracket right
  // before a quote, which would end a plain one.
  EXPECT_EQ(section, R"menu(plain find "Find device…" Ctrl+K
plain pinned-label "Pinned" disabled
submenu devsub:d12 "d12" icon=on
submenu devsub:d30 "d30" icon=off
plain recent-label "Recent" disabled
submenu devsub:d11 "d11" icon=on
---
submenu all-devices "All devices · 5 of 21 online"
  submenu tag:db "db · 2 of 7"
    submenu devsub:d11 "d11" icon=on
    submenu devsub:d14 "d14" icon=on
    submenu devsub:d17 "d17 · seen 2h ago" icon=off
    submenu devsub:d20 "d20 · seen 2h ago" icon=off
    submenu devsub:d23 "d23 · seen 2h ago" icon=off
    submenu devsub:d26 "d26 · seen 2h ago" icon=off
    submenu devsub:d29 "d29 · seen 2h ago" icon=off
  submenu tag:prod "prod · 2 of 7"
    submenu devsub:d10 "d10" icon=on
    submenu devsub:d13 "d13" icon=on
    submenu devsub:d16 "d16 · seen 2h ago" icon=off
    submenu devsub:d19 "d19 · seen 2h ago" icon=off
    submenu devsub:d22 "d22 · seen 2h ago" icon=off
    submenu devsub:d25 "d25 · seen 2h ago" icon=off
    submenu devsub:d28 "d28 · seen 2h ago" icon=off
  submenu tag:web "web · 2 of 7"
    submenu devsub:d10 "d10" icon=on
    submenu devsub:d13 "d13" icon=on
    submenu devsub:d16 "d16 · seen 2h ago" icon=off
    submenu devsub:d19 "d19 · seen 2h ago" icon=off
    submenu devsub:d22 "d22 · seen 2h ago" icon=off
    submenu devsub:d25 "d25 · seen 2h ago" icon=off
    submenu devsub:d28 "d28 · seen 2h ago" icon=off
  submenu untagged "No tag · 1 of 7"
    submenu devsub:d12 "d12" icon=on
    submenu devsub:d15 "d15 · seen 2h ago" icon=off
    submenu devsub:d18 "d18 · seen 2h ago" icon=off
    submenu devsub:d21 "d21 · seen 2h ago" icon=off
    submenu devsub:d24 "d24 · seen 2h ago" icon=off
    submenu devsub:d27 "d27 · seen 2h ago" icon=off
    submenu devsub:d30 "d30 · seen 2h ago" icon=off
  ---
  submenu all-online "Online (5)" icon=on
    submenu devsub:d10 "d10" icon=on
    submenu devsub:d11 "d11" icon=on
    submenu devsub:d12 "d12" icon=on
    submenu devsub:d13 "d13" icon=on
    submenu devsub:d14 "d14" icon=on
  submenu all-offline "Offline (16)" icon=off
    submenu devsub:d15 "d15 · seen 2h ago" icon=off
    submenu devsub:d16 "d16 · seen 2h ago" icon=off
    submenu devsub:d17 "d17 · seen 2h ago" icon=off
    submenu devsub:d18 "d18 · seen 2h ago" icon=off
    submenu devsub:d19 "d19 · seen 2h ago" icon=off
    submenu devsub:d20 "d20 · seen 2h ago" icon=off
    submenu devsub:d21 "d21 · seen 2h ago" icon=off
    submenu devsub:d22 "d22 · seen 2h ago" icon=off
    submenu devsub:d23 "d23 · seen 2h ago" icon=off
    submenu devsub:d24 "d24 · seen 2h ago" icon=off
    submenu devsub:d25 "d25 · seen 2h ago" icon=off
    submenu devsub:d26 "d26 · seen 2h ago" icon=off
    submenu devsub:d27 "d27 · seen 2h ago" icon=off
    submenu devsub:d28 "d28 · seen 2h ago" icon=off
    submenu devsub:d29 "d29 · seen 2h ago" icon=off
    submenu devsub:d30 "d30 · seen 2h ago" icon=off
---
)menu");
  // Every device submenu offers pinning before the dashboard link, keyed by name; the link by id.
  std::string full = dump_menu(m);
  EXPECT_NE(full.find("  plain pin:d12 \"Unpin\"\n  plain dash:id-d12 \"Show in dashboard\"\n"), std::string::npos);
  EXPECT_NE(full.find("  plain pin:d11 \"Pin to menu\"\n  plain dash:id-d11 \"Show in dashboard\"\n"), std::string::npos);
  // Pinned lists an offline device by name only; inside a group it says when it was seen.
  EXPECT_NE(full.find("\nsubmenu devsub:d30 \"d30\" icon=off\n"), std::string::npos);
  EXPECT_NE(full.find("    submenu devsub:d30 \"d30 · seen 2h ago\" icon=off\n"), std::string::npos);

  // All offline: the online group is still there, empty.
  for (auto& dev : devs) dev.online = false;
  // This MenuState is a default one, so there are no pins and the Pinned label must be gone. Depth
  // 1 reaches the groups inside All devices.
  std::string all_off = dump(build_menu({}, signed_in_with(devs), kNow), 1);
  EXPECT_NE(all_off.find("all-devices \"All devices · 0 of 21 online\""), std::string::npos);
  EXPECT_NE(all_off.find("  submenu all-online \"Online (0)\" icon=on\n  submenu all-offline \"Offline (21)\" icon=off\n"),
            std::string::npos);
  EXPECT_EQ(all_off.find("Pinned"), std::string::npos);
}

TEST(DeviceSubmenu, Items) {
  TrayDevice db = device("db", true);
  db.platform = "linux";
  db.agent_version = "1.4.2";
  db.services = {OfferedService{"ssh", "ssh", 22}, OfferedService{"cache", "redis", 6379},
                 OfferedService{"grafana", "http", 3000}};
  Snapshot s = signed_in_with({db});
  s.net = NetSummary{"corp.test", {}, 0};
  // The submenu is wrapped in a menu of one item because dump_menu takes a Menu. With false as the
  // last argument there is no pin row. The service name is left out of the open row when it equals
  // the kind, as for ssh, but kept for grafana; redis has a copy row only.
  EXPECT_EQ(dump_menu(Menu{{build_device_submenu({}, s, db, kNow, false)}}),
            "submenu devsub:db \"db\" icon=on\n"
            "  plain host:db \"db.corp.test\" disabled\n"
            "  plain detail:db \"Linux · agent 1.4.2\" disabled\n"
            "  ---\n"
            "  plain open:db:22 \"SSH in Terminal  ·  22\"\n"
            "  plain open:db:3000 \"Open in browser  ·  grafana 3000\"\n"
            "  ---\n"
            "  plain dev:db \"Copy hostname\"\n"
            "  plain copy:db:22 \"Copy ssh db.corp.test -p 22\"\n"
            "  plain copy:db:6379 \"Copy db.corp.test:6379\"\n"
            "  plain copy:db:3000 \"Copy http://db.corp.test:3000/\"\n"
            "  ---\n"
            "  plain dash:id-db \"Show in dashboard\"\n");
}

TEST(DeviceSubmenu, OpenItemsFollowNetworkAndOnline) {
  TrayDevice dev = device("web", true);
  dev.services = {OfferedService{"http", "http", 80}, OfferedService{"cache", "redis", 6379}};
  // Keeps only the rows about opening: the open items and the two hints that can follow or replace
  // them.
  auto open_rows = [&](const Snapshot& s, const TrayDevice& d) {
    std::string out;
    std::istringstream in(dump_menu(Menu{{build_device_submenu({}, s, d, kNow, false)}}));
    for (std::string line; std::getline(in, line);)
      if (line.find("open:") != std::string::npos || line.find("needs-net:") != std::string::npos ||
          line.find("nosvc:") != std::string::npos)
        out += line + "\n";
    return out;
  };
  Snapshot off = signed_in_with({dev});
  // The open row stays but is disabled, and the hint says why.
  EXPECT_EQ(open_rows(off, dev),
            "  plain open:web:80 \"Open in browser  ·  80\" disabled\n"
            "  plain needs-net:web \"Connect to open services\" disabled\n");
  Snapshot on = off;
  on.net = NetSummary{"dorv.lan", {}, 0};
  TrayDevice gone = dev;
  gone.online = false;
  // Here the network is up and it is the device that is offline, so the row is disabled without
  // the hint.
  EXPECT_EQ(open_rows(on, gone), "  plain open:web:80 \"Open in browser  ·  80\" disabled\n");
  // Services without an open target: no open rows, still the hint while off.
  TrayDevice plain_only = dev;
  plain_only.services = {OfferedService{"cache", "redis", 6379}};
  EXPECT_EQ(open_rows(off, plain_only), "  plain needs-net:web \"Connect to open services\" disabled\n");
  // No services: the hint to enable some, never the network hint.
  TrayDevice none = dev;
  none.services.clear();
  EXPECT_EQ(open_rows(off, none),
            "  plain nosvc:web \"No services enabled (dashboard › device › Services)\" disabled\n");
}

TEST(DeviceSubmenu, NamesThatAreNotDnsLabelsOfferNoOpenOrCopy) {
  // A relay-supplied name could otherwise smuggle text into a URL or a copied command.
  for (const char* name : {"db;rm -rf ~", "a b", "x/../y", "host:1", "-p"}) {
    TrayDevice dev = device(name, true);
    // With a proper name this ssh service would give both an open and a copy row, as in the Items
    // test.
    dev.services = {OfferedService{"ssh", "ssh", 22}};
    Snapshot s = signed_in_with({dev});
    s.net = NetSummary{"dorv.lan", {}, 0};
    std::string d = dump_menu(Menu{{build_device_submenu({}, s, dev, kNow, false)}});
    EXPECT_EQ(d.find("open:"), std::string::npos) << name;
    EXPECT_EQ(d.find("copy:"), std::string::npos) << name;
    // The submenu's own devsub: id does not contain this text, so a match could only be the
    // copy-hostname row.
    EXPECT_EQ(d.find("dev:"), std::string::npos) << name;
    // The dashboard link is built from the id and not the name, so it remains.
    EXPECT_NE(d.find("dash:id-"), std::string::npos) << name;
  }
  // The same holds for a domain that is not a DNS name.
  TrayDevice dev = device("db", true);
  dev.services = {OfferedService{"ssh", "ssh", 22}};
  Snapshot s = signed_in_with({dev});
  // The device name is valid here, so the domain alone must be enough to remove the rows.
  s.net = NetSummary{"lan -oProxyCommand=x", {}, 0};
  std::string d = dump_menu(Menu{{build_device_submenu({}, s, dev, kNow, false)}});
  EXPECT_EQ(d.find("copy:"), std::string::npos);
  EXPECT_EQ(d.find("open:"), std::string::npos);
}

TEST(DeviceDomain, NetworkOrDefault) {
  Snapshot s;
  // With no network in the snapshot the default domain stands in.
  EXPECT_EQ(device_domain(s), "dorv.lan");
  s.net = NetSummary{"corp.test", {}, 0};
  EXPECT_EQ(device_domain(s), "corp.test");
}
