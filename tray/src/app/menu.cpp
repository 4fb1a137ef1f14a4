/*
 * Builds the tray menu as a tree of MenuItem values from a MenuState and a Snapshot. build_menu
 * fixes the order of the sections, and add_devices picks a flat or a grouped layout by the number
 * of devices; both layouts get their device rows from build_device_submenu. The row ids carry the
 * action, often a prefix followed by a device name and port, so changing an id also changes what
 * the event dispatcher receives. No state is kept between calls, so equal inputs, including the
 * time passed in, are meant to describe the same menu. dump_menu turns the finished tree into
 * indented text.
 */
#include <algorithm>
#include <map>
#include <set>

#include "dorv/tray/menu.hpp"

namespace dorv_tray::app {

namespace display = dorv_cli::display;

namespace {

constexpr std::string_view kDot = " \u00b7 ";
// More devices than this and the menu groups them and offers pinning.
constexpr size_t kFlatLimit = 20;
// Limits the rows only; the count in the title still covers the whole list.
constexpr size_t kMaxProblemLines = 3;

MenuItem plain(std::string id, std::string text, bool enabled = true) {
  MenuItem m;
  m.kind = MenuItem::Kind::Plain;
  m.id = std::move(id);
  m.text = std::move(text);
  m.enabled = enabled;
  return m;
}

MenuItem check(std::string id, std::string text, bool checked) {
  MenuItem m;
  m.kind = MenuItem::Kind::Check;
  m.id = std::move(id);
  m.text = std::move(text);
  m.checked = checked;
  return m;
}

MenuItem icon_item(std::string id, std::string text, MenuIcon icon, bool enabled = true) {
  MenuItem m;
  m.kind = MenuItem::Kind::Icon;
  m.id = std::move(id);
  m.text = std::move(text);
  m.icon = icon;
  m.enabled = enabled;
  return m;
}

MenuItem submenu(std::string id, std::string text, std::optional<MenuIcon> icon) {
  MenuItem m;
  m.kind = MenuItem::Kind::Submenu;
  m.id = std::move(id);
  m.text = std::move(text);
  m.icon = icon;
  return m;
}

// Children become a shared constant list, so copying a submenu shares its subtree instead of
// duplicating it. Add the rows before calling this, as the list can't be changed afterwards.
std::shared_ptr<const std::vector<MenuItem>> freeze(std::vector<MenuItem> items) {
  return std::make_shared<const std::vector<MenuItem>>(std::move(items));
}

MenuItem separator() {
  MenuItem m;
  m.kind = MenuItem::Kind::Separator;
  return m;
}

// The kind other leaves the switch and gets the same text as a value outside the enum.
std::string_view problem_text(ProblemKind k) {
  switch (k) {
    case ProblemKind::identity_changed: return "identity key changed \u2014 refused";
    case ProblemKind::org_vouch_missing: return "no org vouch \u2014 refused";
    case ProblemKind::denied: return "denied by the relay";
    case ProblemKind::other: break;
  }
  return "failing";
}

bool contains(const std::vector<std::string>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// A pending action comes before the network state: while a sign-in or helper install runs, the
// title describes that, even if the snapshot already has a network.
void add_title(std::vector<MenuItem>& out, const MenuState& st, const Snapshot& snap) {
  std::string title, sub;
  MenuIcon icon = MenuIcon::Off;
  if (st.pending == PendingAction::SignIn) {
    title = "dorv \u00b7 Signing in\u2026";
    sub = "Approve it in your browser";
    icon = MenuIcon::Attention;
  } else if (st.pending == PendingAction::InstallHelper) {
    title = "dorv \u00b7 Connecting\u2026";
    sub = "Waiting for administrator approval\u2026";
    icon = MenuIcon::Attention;
  } else if (snap.net) {
    size_t n = snap.net->problems.size();
    sub = display::session_summary(snap.net->sessions, snap.net->domain);
    if (n > 0) {
      // One problem gives "1 problem", two give "2 problems".
      title = "dorv \u00b7 Connected \u00b7 " + std::to_string(n) + " problem" + (n == 1 ? "" : "s");
      icon = MenuIcon::Attention;
    } else {
      title = "dorv \u00b7 Connected";
      icon = MenuIcon::On;
    }
  } else if (snap.signed_in) {
    title = "dorv \u00b7 Off";
  } else {
    title = "dorv \u00b7 Not signed in";
  }
  out.push_back(icon_item("status", title, icon));
  // Off and Not signed in leave sub empty, so those states have no second row.
  if (!sub.empty()) out.push_back(plain("status-sub", sub, false));
}

// The order of the tests is the priority. A running action can only be cancelled, signing in comes
// before anything about the network, and the helper matters just while the network is down.
MenuItem network_action(const MenuState& st, const Snapshot& snap) {
  if (st.pending) return plain("cancel", "Cancel");
  if (!snap.signed_in) return plain("sign-in", "Sign in\u2026");
  if (snap.net) return plain("disconnect", "Disconnect");
  if (snap.helper.kind == HelperState::Kind::NotInstalled) return plain("install-helper", "Install helper to connect\u2026");
  if (snap.helper.kind == HelperState::Kind::Failed) return plain("install-helper", "Repair helper\u2026");
  // Reached with a Ready helper and also with an Outdated one, for which build_menu adds a
  // separate update row.
  return plain("connect", "Connect");
}

MenuItem account_submenu(const Snapshot& snap) {
  // Takes the email if known, then the organisation, then a fixed text, so the row is never
  // without a label for lack of account data.
  std::string text = snap.email ? *snap.email : snap.org ? *snap.org : "Signed in";
  MenuItem acct = submenu("account", text, MenuIcon::Account);
  std::vector<MenuItem> items;
  if (snap.email) items.push_back(plain("acct-email", *snap.email, false));
  std::string org_line;
  for (const auto* part : {&snap.org, &snap.role, &snap.plan}) {
    // Missing parts are skipped and the dot is added only between parts that exist: without a role
    // the line is the org, one dot and the plan.
    if (!*part) continue;
    if (!org_line.empty()) org_line += kDot;
    org_line += **part;
  }
  if (!org_line.empty()) items.push_back(plain("acct-org", org_line, false));
  items.push_back(separator());
  items.push_back(plain("my-account", "My account\u2026"));
  items.push_back(separator());
  items.push_back(plain("sign-out", "Sign out"));
  acct.children = freeze(std::move(items));
  return acct;
}

// The first device of the snapshot for each name, in the names' order.
std::vector<const TrayDevice*> devices_named(const Snapshot& snap, const std::vector<std::string>& names) {
  // The pointers lead into snap.devices and hold only as long as that vector is neither changed
  // nor destroyed.
  std::vector<const TrayDevice*> out;
  for (const auto& n : names) {
    auto it = std::find_if(snap.devices.begin(), snap.devices.end(), [&](const TrayDevice& d) { return d.name == n; });
    // A name with no matching device, for instance a pinned one that has since been removed, is
    // dropped silently.
    if (it != snap.devices.end()) out.push_back(&*it);
  }
  return out;
}

std::string of_online(const std::vector<const TrayDevice*>& group) {
  size_t online = std::count_if(group.begin(), group.end(), [](const TrayDevice* d) { return d->online; });
  return std::to_string(online) + " of " + std::to_string(group.size());
}

void add_devices(std::vector<MenuItem>& out, const MenuState& st, const Snapshot& snap, int64_t now) {
  const size_t total = snap.devices.size();
  if (total == 0) {
    out.push_back(plain("no-devices", "No devices yet", false));
    return;
  }
  MenuItem find = plain("find", "Find device\u2026");
  find.accelerator = "Ctrl+K";
  out.push_back(std::move(find));

  std::vector<const TrayDevice*> online, offline;
  // Both lists keep the snapshot's order, so rows appear in the order in which the devices were
  // delivered.
  for (const auto& d : snap.devices) (d.online ? online : offline).push_back(&d);
  // A device's grouped submenu is the same in every group it appears in: build it once.
  std::vector<std::optional<MenuItem>> grouped(total);
  // Captures the cache by reference and fills it as groups are built, so a device with two tags
  // that is also online is built once and then copied into three groups.
  auto group = [&](std::string id, std::string text, std::optional<MenuIcon> icon,
                   const std::vector<const TrayDevice*>& members) {
    MenuItem g = submenu(std::move(id), std::move(text), icon);
    std::vector<MenuItem> items;
    items.reserve(members.size());
    for (const auto* d : members) {
      // The distance from the start of the vector is the device's index. This works only for
      // pointers into snap.devices, so members must never point at copies.
      auto& cached = grouped[static_cast<size_t>(d - snap.devices.data())];
      if (!cached) cached = build_device_submenu(st, snap, *d, now, true);
      items.push_back(*cached);
    }
    g.children = freeze(std::move(items));
    return g;
  };

  // 20 devices still give the flat list and 21 the grouped one. In the flat list online devices
  // are rows of their own, and offline ones share a submenu that is left out when empty.
  if (total <= kFlatLimit) {
    out.push_back(plain("devices-label", "Devices", false));
    for (const auto* d : online) out.push_back(build_device_submenu(st, snap, *d, now, false));
    if (!offline.empty())
      out.push_back(group("offline", "Offline (" + std::to_string(offline.size()) + ")", MenuIcon::Off, offline));
    return;
  }

  // Pinned and recent rows follow the order of the settings, not that of the devices.
  auto pinned = devices_named(snap, st.settings.pinned);
  auto recent = devices_named(snap, st.settings.recent);
  // A device that is both pinned and recent would otherwise appear twice at the top level; the
  // pinned row wins.
  std::erase_if(recent, [&](const TrayDevice* d) { return contains(st.settings.pinned, d->name); });
  if (!pinned.empty()) {
    out.push_back(plain("pinned-label", "Pinned", false));
    for (const auto* d : pinned) out.push_back(build_device_submenu(st, snap, *d, now, false));
  }
  if (!recent.empty()) {
    out.push_back(plain("recent-label", "Recent", false));
    for (const auto* d : recent) out.push_back(build_device_submenu(st, snap, *d, now, false));
  }
  if (!pinned.empty() || !recent.empty()) out.push_back(separator());

  MenuItem all = submenu("all-devices",
                         "All devices \u00b7 " + std::to_string(online.size()) + " of " + std::to_string(total) + " online",
                         std::nullopt);
  std::map<std::string, std::vector<const TrayDevice*>> by_tag;  // ascending byte order
  std::vector<const TrayDevice*> untagged;
  for (const auto& d : snap.devices) {
    // A device without tags goes here and adds nothing to by_tag, since the loop below has nothing
    // to visit.
    if (d.tags.empty()) untagged.push_back(&d);
    // Guards against a tag listed twice on one device, which would put it in the group twice and
    // raise the "x of y" count.
    std::set<std::string_view> seen;
    for (const auto& t : d.tags)
      if (seen.insert(t).second) by_tag[t].push_back(&d);
  }
  std::vector<MenuItem> items;
  items.reserve(by_tag.size() + 4);
  for (const auto& [tag, members] : by_tag)
    items.push_back(group("tag:" + tag, tag + std::string(kDot) + of_online(members), std::nullopt, members));
  if (!untagged.empty())
    items.push_back(group("untagged", "No tag \u00b7 " + of_online(untagged), std::nullopt, untagged));
  items.push_back(separator());
  // Unlike the offline group of the flat list, these two are added even when empty and then read
  // "Online (0)" or "Offline (0)".
  items.push_back(group("all-online", "Online (" + std::to_string(online.size()) + ")", MenuIcon::On, online));
  items.push_back(group("all-offline", "Offline (" + std::to_string(offline.size()) + ")", MenuIcon::Off, offline));
  all.children = freeze(std::move(items));
  out.push_back(std::move(all));
}

MenuItem settings_submenu(const MenuState& st) {
  MenuItem s = submenu("settings", "Settings", std::nullopt);
  std::vector<MenuItem> items;
  items.reserve(12);
  items.push_back(check("start-at-login", "Start at login", st.start_at_login));
  items.push_back(separator());
  items.push_back(plain("idle-label", "Disconnect when idle for", false));
  // The three idle rows behave like radio buttons: they compare the same setting with different
  // values, so no more than one is ticked.
  items.push_back(check("idle-10", "10 minutes", st.settings.idle_off == IdleOff::TenMinutes));
  items.push_back(check("idle-60", "1 hour", st.settings.idle_off == IdleOff::OneHour));
  items.push_back(check("idle-never", "Never", st.settings.idle_off == IdleOff::Never));
  items.push_back(separator());
  items.push_back(check("ipv6", "IPv6 addresses (AAAA)", st.settings.ipv6));
  items.push_back(separator());
  items.push_back(plain("open-logs", "Open logs"));
  items.push_back(plain("version", "dorv " + std::string(kVersion), false));
  s.children = freeze(std::move(items));
  return s;
}

}  // namespace

// The default domain stands in while the network is down, so host names can still be shown and
// copied.
std::string device_domain(const Snapshot& s) {
  return s.net ? s.net->domain : std::string(kDefaultDeviceDomain);
}

Menu build_menu(const MenuState& st, const Snapshot& snap, int64_t now) {
  Menu menu;
  auto& out = menu.items;
  out.reserve(32);
  add_title(out, st, snap);
  if (snap.net) {
    const auto& problems = snap.net->problems;
    // With five problems the title says 5, and rows appear for the first three. They are disabled
    // because they only inform.
    for (size_t i = 0; i < problems.size() && i < kMaxProblemLines; ++i)
      out.push_back(icon_item("problem:" + problems[i].device,
                              problems[i].device + ": " + std::string(problem_text(problems[i].kind)),
                              MenuIcon::Problem, false));
  }
  out.push_back(network_action(st, snap));

  // Held back while an action is pending, so that a second install can't be started from this row.
  const bool helper_update = snap.helper.kind == HelperState::Kind::Outdated && !st.pending;
  // This condition must cover the rows that follow; a new row here needs its own term, or it would
  // appear without a separator.
  if (st.updating || snap.update || helper_update) out.push_back(separator());
  // A running update replaces the offer under the same id and is disabled, so it can't be chosen
  // again.
  if (st.updating)
    out.push_back(icon_item("update", "Updating dorv\u2026", MenuIcon::Update, false));
  else if (snap.update)
    out.push_back(icon_item("update", "Update dorv to v" + *snap.update + "\u2026", MenuIcon::Update));
  if (helper_update)
    out.push_back(icon_item("install-helper", "Update helper\u2026 (installed " + snap.helper.text + ")",
                            MenuIcon::Attention));

  // Account, devices and dashboard need a signed-in user; settings and quit stay available without
  // one.
  if (snap.signed_in) {
    out.push_back(separator());
    out.push_back(account_submenu(snap));
    out.push_back(separator());
    add_devices(out, st, snap, now);
    out.push_back(separator());
    out.push_back(plain("dashboard", "Open dashboard"));
  }

  out.push_back(settings_submenu(st));
  out.push_back(separator());
  MenuItem quit = plain("quit", "Quit dorv");
  quit.accelerator = "Ctrl+Q";
  out.push_back(std::move(quit));
  return menu;
}

// With grouped set, the title of an offline device also tells when it was last seen. That is the
// flag's sole effect, which is why add_devices can reuse one grouped copy in several groups.
MenuItem build_device_submenu(const MenuState& st, const Snapshot& snap, const TrayDevice& dev, int64_t now,
                              bool grouped) {
  std::string title = dev.name;
  if (grouped && !dev.online && dev.last_seen) title += " \u00b7 seen " + display::relative_time(*dev.last_seen, now);
  MenuItem sub = submenu("devsub:" + dev.name, title, dev.online ? MenuIcon::On : MenuIcon::Off);
  std::vector<MenuItem> items;

  const std::string domain = device_domain(snap);
  const std::string host = dev.name + "." + domain;
  const bool connected = snap.net.has_value();
  // A name or domain from outside that is not plain DNS labels could turn an open target or a
  // copied command into something else: such a device is listed, but offers neither.
  const bool safe_host = display::is_dns_label(dev.name) && display::is_dns_name(domain);

  items.reserve(8 + 2 * dev.services.size());
  items.push_back(plain("host:" + dev.name, host, false));
  if (auto detail = display::device_detail(dev.platform, dev.agent_version, dev.online, dev.last_seen, now))
    items.push_back(plain("detail:" + dev.name, *detail, false));
  items.push_back(separator());
  // Runs parallel to dev.services by index when safe_host holds and stays empty otherwise, so code
  // that reads endpoints[i] must sit behind that check.
  std::vector<display::ServiceEndpoint> endpoints;
  if (safe_host) {
    endpoints.reserve(dev.services.size());
    for (const auto& s : dev.services) endpoints.push_back(display::service_endpoint(s.kind, host, s.port));
  }
  if (dev.services.empty()) {
    items.push_back(plain("nosvc:" + dev.name, "No services enabled (dashboard \u203a device \u203a Services)", false));
  } else if (safe_host) {
    for (size_t i = 0; i < dev.services.size(); ++i) {
      // A service with nothing to open gets no row here but still has its copy row further down.
      if (!endpoints[i].open) continue;
      const auto& s = dev.services[i];
      // The id joins name and port, as in "open:nas:22". The row stays visible but disabled until
      // the network is up and the device is online.
      items.push_back(plain("open:" + dev.name + ":" + std::to_string(s.port), display::open_label(s.kind, s.name, s.port),
                            connected && dev.online));
    }
    if (!connected) items.push_back(plain("needs-net:" + dev.name, "Connect to open services", false));
  }
  items.push_back(separator());
  // Copying needs neither the network nor an online device, so these rows stay enabled.
  if (safe_host) {
    items.push_back(plain("dev:" + dev.name, "Copy hostname"));
    for (size_t i = 0; i < dev.services.size(); ++i)
      items.push_back(plain("copy:" + dev.name + ":" + std::to_string(dev.services[i].port), "Copy " + endpoints[i].copy));
  }
  items.push_back(separator());
  // Pinning is offered only above the flat limit, because the flat layout has no pinned section.
  if (snap.devices.size() > kFlatLimit)
    items.push_back(plain("pin:" + dev.name, contains(st.settings.pinned, dev.name) ? "Unpin" : "Pin to menu"));
  // Uses the device's id, where the other rows use its name.
  items.push_back(plain("dash:" + dev.id, "Show in dashboard"));
  sub.children = freeze(std::move(items));
  return sub;
}

// Builds its rows afresh on each call, without the cache that add_devices keeps for its own
// groups.
MenuItem device_group_submenu(const MenuState& st, const Snapshot& snap, int64_t now, std::string id, std::string text,
                              std::optional<MenuIcon> icon, const std::vector<const TrayDevice*>& devices) {
  MenuItem g = submenu(std::move(id), std::move(text), icon);
  std::vector<MenuItem> items;
  items.reserve(devices.size());
  for (const auto* d : devices) items.push_back(build_device_submenu(st, snap, *d, now, true));
  g.children = freeze(std::move(items));
  return g;
}

namespace {

std::string_view icon_name(MenuIcon i) {
  switch (i) {
    case MenuIcon::On: return "on";
    case MenuIcon::Off: return "off";
    case MenuIcon::Problem: return "problem";
    case MenuIcon::Attention: return "attention";
    case MenuIcon::Update: return "update";
    case MenuIcon::Account: return "account";
  }
  return "?";
}

void dump_items(std::string& out, const std::vector<MenuItem>& items, size_t depth) {
  for (const auto& m : items) {
    out.append(depth * 2, ' ');
    switch (m.kind) {
      // continue goes on with the next item of the for loop, so a separator prints just its dashes
      // and skips the id and text below.
      case MenuItem::Kind::Separator: out += "---\n"; continue;
      case MenuItem::Kind::Plain: out += "plain "; break;
      case MenuItem::Kind::Check: out += m.checked ? "check[x] " : "check[ ] "; break;
      case MenuItem::Kind::Icon: out += "icon "; break;
      case MenuItem::Kind::Submenu: out += "submenu "; break;
    }
    out += m.id + " \"" + m.text + "\"";
    if (!m.enabled) out += " disabled";
    if (m.icon) out += " icon=" + std::string(icon_name(*m.icon));
    if (m.accelerator) out += " " + *m.accelerator;
    out += "\n";
    if (m.kind == MenuItem::Kind::Submenu) dump_items(out, m.items(), depth + 1);
  }
}

}  // namespace

// Writes one line per item with two spaces of indent per level, for example: check[x] ipv6 "IPv6
// addresses (AAAA)".
std::string dump_menu(const Menu& menu) {
  std::string out;
  dump_items(out, menu.items, 0);
  return out;
}

}  // namespace dorv_tray::app
