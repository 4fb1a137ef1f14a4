/*
 * Keeps the last UDP check result in a state file whose path derives from the configuration path.
 * Saving stamps the result with the current time; the queries load it again and ask whether it
 * says blocked and is still within a time window.
 */
#include "dorv/session/udp_state.hpp"

#include "dorv/session/config.hpp"
#include "dorv/session/clock.hpp"
#include "dorv/session/files.hpp"

namespace dorv_session::udp_state {

namespace {
constexpr size_t kMaxStateBytes = 64u << 10;

// A missing, unreadable or malformed file gives false, as does a record that says UDP worked. An
// age equal to the window is already too old.
bool blocked_within(const std::filesystem::path& path, uint64_t now, uint64_t window) {
  const auto state = load(path);
  if (!state || !state->blocked) return false;
  return dorv_session::util::age_secs(state->checked_at, now) < window;
}
}  // namespace

std::filesystem::path path(const std::filesystem::path& config_path) {
  return dorv_session::config::state_file(config_path, "udp-state.json");
}

std::optional<UdpState> load(const std::filesystem::path& path) {
  auto text = dorv_session::util::read_text_file(path, kMaxStateBytes);
  if (!text.ok()) return std::nullopt;
  return from_text(*text);
}

bool blocked_recently(const std::filesystem::path& path, uint64_t now) {
  return blocked_within(path, now, kBlockedWindowSecs);
}
bool blocked_recently(const std::filesystem::path& path) {
  return blocked_recently(path, dorv_session::util::unix_now_secs());
}
// Also false after a recent success: only the window differs from blocked_recently.
bool checked_recently(const std::filesystem::path& path, uint64_t now) {
  return blocked_within(path, now, kCheckedWindowSecs);
}
bool checked_recently(const std::filesystem::path& path) {
  return checked_recently(path, dorv_session::util::unix_now_secs());
}

// Failures are not reported. A bare file name has no parent folder to create.
void save_udp_state(const std::filesystem::path& path, bool udp_ok) {
  const uint64_t now = dorv_session::util::unix_now_secs();
  if (const auto folder = path.parent_path(); !folder.empty())
    if (!dorv_session::util::create_folders(folder).ok()) return;
  (void)dorv_session::util::write_file(path, to_text(UdpState{!udp_ok, now}));
}

}  // namespace dorv_session::udp_state
