// `udp-state.json`: the last verdict of a UDP probe to the TURN servers, and how fresh it is.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace dorv_session::udp_state {

struct UdpState {
  bool blocked = false;
  uint64_t checked_at = 0;  // Unix seconds

  bool operator==(const UdpState&) const = default;
};

// A blocked verdict younger than these counts for `blocked_recently` / `checked_recently`.
inline constexpr uint64_t kBlockedWindowSecs = 600;
inline constexpr uint64_t kCheckedWindowSecs = 120;

// `udp-state.json` beside the config file. Touches no file.
std::filesystem::path path(const std::filesystem::path& config_path);
// None when the file is missing, unreadable or not a `UdpState`. Never fails.
std::optional<UdpState> load(const std::filesystem::path& path);
// Whether the file holds a blocked verdict younger than 600 s (120 s) at `now`.
bool blocked_recently(const std::filesystem::path& path);
bool blocked_recently(const std::filesystem::path& path, uint64_t now);
bool checked_recently(const std::filesystem::path& path);
bool checked_recently(const std::filesystem::path& path, uint64_t now);
// Records a probe result (`blocked` = !udp_ok, checked now). Failures are ignored.
void save_udp_state(const std::filesystem::path& path, bool udp_ok);

std::string to_text(const UdpState& state);
std::optional<UdpState> from_text(std::string_view text);

}  // namespace dorv_session::udp_state
