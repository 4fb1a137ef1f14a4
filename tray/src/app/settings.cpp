/*
 * Turns the tray's settings into JSON text and back, and keeps them in tray.json beside the config
 * file. Loading goes from path to bytes to parsed document to Settings, and saving goes the other
 * way through the same SettingsFields list. Errors are not passed on: a load that fails yields
 * default settings, and a save drops its result.
 */
#include "dorv/tray/settings.hpp"

#include "dorv/common/json.hpp"
#include "dorv/platform/small_file.hpp"

namespace dorv_tray::app {

namespace {

// Far more than any real pin and recent list; a larger file is not one this program wrote.
constexpr size_t kMaxFileBytes = 1 << 20;

// A field added here is both read by settings_from_text and written by settings_to_text.
struct SettingsFields {
  template <class F, class S> static void json_fields(F& f, S& s) {
    f.or_default("idle_off", s.idle_off);
    f.or_default("ipv6", s.ipv6);
    f.or_default("wanted_up", s.wanted_up);
    f.or_default("pinned", s.pinned);
    f.or_default("recent", s.recent);
  }
};

}  // namespace

}  // namespace dorv_tray::app

// A specialization must stand in a namespace that encloses dorv::json, hence the closing and
// reopening of dorv_tray::app around it. It also has to come before the first read or write of an
// IdleOff.
template <>
struct dorv::json::EnumNames<dorv_tray::app::IdleOff> {
  static constexpr std::array<std::string_view, 3> names{"ten_minutes", "one_hour", "never"};
  static constexpr bool catch_all = false;
};

namespace dorv_tray::app {

std::optional<uint32_t> idle_seconds(IdleOff v) {
  switch (v) {
    case IdleOff::TenMinutes: return 600;
    case IdleOff::OneHour: return 3600;
    case IdleOff::Never: break;
  }
  // Reached by Never and by a value outside the enum; nullopt means no idle limit.
  return std::nullopt;
}

std::filesystem::path settings_path(const std::filesystem::path& config_path) {
  std::filesystem::path p = config_path;
  // For example, conf/dorv.json becomes conf/tray.json.
  p.replace_filename("tray.json");
  return p;
}

std::optional<Settings> settings_from_text(std::string_view text) {
  dorv::json::ParseOptions opts;
  opts.max_depth = 128;
  auto doc = dorv::json::parse(text, opts);
  if (!doc) return std::nullopt;
  if (doc->root.type != dorv::json::Type::Object) return std::nullopt;  // no array form here
  dorv::json::Reader r(&*doc);
  Settings s;
  if (!dorv::json::read_record<SettingsFields>(r, doc->root, s, "struct ", "Settings"))
    return std::nullopt;
  return s;
}

std::string settings_to_text(const Settings& s) {
  std::string out;
  dorv::json::Writer w(out, true);
  w.begin_object();
  dorv::json::write_fields<SettingsFields>(w, s);
  w.end_object();
  return out;
}

Settings load_settings(const std::filesystem::path& config_path) {
  auto bytes = dorv::platform::read_small_file(settings_path(config_path), kMaxFileBytes);
  if (!bytes) return {};
  // The JSON reader refuses text that is not UTF-8.
  return settings_from_text(*bytes).value_or(Settings{});
}

void save_settings(const Settings& s, const std::filesystem::path& config_path) {
  (void)dorv::platform::replace_small_file(settings_path(config_path), settings_to_text(s));
}

}  // namespace dorv_tray::app
