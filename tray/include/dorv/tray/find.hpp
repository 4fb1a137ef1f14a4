// The Find device window's model: the page text, the data the tray hands to the page, the
// messages the page sends back and where the window goes on its monitor. The window itself (a web
// view) lives in the tray program; everything here runs without a display.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "dorv/tray/app.hpp"

namespace dorv_tray::app {

// The page: one HTML document with its style and script inline, built into the program.
std::string_view find_page_html();

// The window's size in logical pixels.
inline constexpr int kFindWidth = 600;
inline constexpr int kFindHeight = 440;

// `PageData` for this state, written compactly: the snapshot's devices, the pinned and recent
// names of the settings and whether a network is up. The clock is read once, through the host.
std::string page_data_json(const AppState& st, Host& host);

// The script that hands `data` (a JSON text, a valid script expression as it stands) to the page.
std::string push_page_script(std::string_view data, bool reset);

// A message from the page: {"menu": text or null, "stay": bool, "close": bool}, all optional,
// other members ignored.
struct PageMsg {
  std::optional<std::string> menu;
  bool stay = false;
  bool close = false;
};
// None for anything that is not exactly such an object: invalid JSON, a wrong type (null for
// "stay" or "close" included), a member given twice, text after the object, over 64 KiB.
std::optional<PageMsg> parse_page_msg(std::string_view text);

// The menu ids the page may ask for: "open:", "copy:", "dev:", "pin:" or "dash:" with at least
// one character after the prefix.
bool is_page_menu_id(std::string_view id);

// A message the page posted (a `PageEvent`): an accepted id runs as if chosen in the menu, then the
// window is refreshed ("stay") or hidden; any other well-formed message hides the window; a
// malformed one changes nothing.
void handle_page_message(AppState& st, Host& host, std::string_view text);

// Where the window goes, in logical pixels, on a monitor at (x, y) of size w × h physical pixels
// with scale factor `scale`: centred across, its top edge a fifth of the way down.
struct FindPlacement {
  double x = 0, y = 0;
  bool operator==(const FindPlacement&) const = default;
};
FindPlacement find_window_position(double x, double y, double w, double h, double scale);

}  // namespace dorv_tray::app
