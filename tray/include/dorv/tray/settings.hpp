// The tray's own preferences, kept in `tray.json` beside `config.json`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dorv_tray::app {

// Disconnect the network after this long without a session.
enum class IdleOff { TenMinutes, OneHour, Never };

// Seconds of idle time, or none for `Never`.
std::optional<uint32_t> idle_seconds(IdleOff v);

struct Settings {
  IdleOff idle_off = IdleOff::Never;
  bool ipv6 = false;
  bool wanted_up = false;
  std::vector<std::string> pinned;
  std::vector<std::string> recent;  // newest first

  bool operator==(const Settings&) const = default;
};

// `config.json`'s path with its file name replaced by "tray.json".
std::filesystem::path settings_path(const std::filesystem::path& config_path);

// The settings of a file's text, or none when the text breaks any rule of the format (the caller
// then uses the defaults as a whole: there is no recovery field by field).
std::optional<Settings> settings_from_text(std::string_view text);
// The file's text: two-space indentation, every key, no final newline.
std::string settings_to_text(const Settings& s);

// Reads `tray.json`; any problem (missing, unreadable, too long, not UTF-8, malformed) gives the
// defaults, silently.
Settings load_settings(const std::filesystem::path& config_path);
// Writes `tray.json`, ignoring every error: the caller keeps its copy either way.
void save_settings(const Settings& s, const std::filesystem::path& config_path);

}  // namespace dorv_tray::app
