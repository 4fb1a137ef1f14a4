// The status menu as a model: a tree of items that the tray program turns into a native menu.
// Every item carries a text id; a chosen item comes back to the menu actions as that id.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dorv/tray/settings.hpp"
#include "dorv/tray/snapshot.hpp"

namespace dorv_tray::app {

// Which of the six menu icons an item shows.
enum class MenuIcon { On, Off, Problem, Attention, Update, Account };

struct MenuItem {
  enum class Kind { Plain, Check, Icon, Submenu, Separator };
  Kind kind = Kind::Plain;
  std::string id;
  std::string text;
  bool enabled = true;
  bool checked = false;                    // check items
  std::optional<MenuIcon> icon;            // icon items, submenus
  std::optional<std::string> accelerator;  // plain items: "Ctrl+Q"
  // A submenu's items. They are never changed once built, so a device's submenu that appears in
  // several groups is one shared list.
  std::shared_ptr<const std::vector<MenuItem>> children;

  const std::vector<MenuItem>& items() const {
    static const std::vector<MenuItem> none;
    return children ? *children : none;
  }
};

struct Menu {
  std::vector<MenuItem> items;
};

enum class PendingAction { SignIn, InstallHelper };

// What the menu reads of the event loop's state.
struct MenuState {
  std::optional<PendingAction> pending;
  bool updating = false;        // an update run or its follow-up command is under way
  Settings settings;
  bool start_at_login = false;  // the start-at-login value exists (queried by the caller)
};

// The whole status menu for this state and snapshot; `now` is the clock in ms since the Unix
// epoch, read once per build.
Menu build_menu(const MenuState& state, const Snapshot& snap, int64_t now);

// One device's submenu: `grouped` is false for the flat list, "Pinned" and "Recent", true inside
// group submenus.
MenuItem build_device_submenu(const MenuState& state, const Snapshot& snap, const TrayDevice& dev,
                              int64_t now, bool grouped);

MenuItem device_group_submenu(const MenuState& state, const Snapshot& snap, int64_t now, std::string id,
                              std::string text, std::optional<MenuIcon> icon,
                              const std::vector<const TrayDevice*>& devices);

// A text form of the model, one item a line, submenus indented by two spaces: for tests and logs.
std::string dump_menu(const Menu& menu);

}  // namespace dorv_tray::app
