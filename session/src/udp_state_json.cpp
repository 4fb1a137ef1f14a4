// The JSON form of `UdpState`.
#include "dorv/common/json.hpp"
#include "dorv/session/udp_state.hpp"

namespace dorv_session::udp_state {

namespace {
// One json_fields serves both to_string and from_str, so the names written are the names read
// back.
struct UdpStateRecord {
  bool blocked = false;
  uint64_t checked_at = 0;

  static constexpr std::string_view json_name = "UdpState";
  template <class F, class S>
  static void json_fields(F& f, S& s) {
    f("blocked", s.blocked);
    f("checked_at", s.checked_at);
  }
};
}  // namespace

std::string to_text(const UdpState& state) {
  return dorv::json::to_string(UdpStateRecord{state.blocked, state.checked_at});
}

// Text that does not parse gives nullopt, which load() passes on just as it does for an unreadable
// file.
std::optional<UdpState> from_text(std::string_view text) {
  auto rec = dorv::json::from_str<UdpStateRecord>(text);
  if (!rec.ok()) return std::nullopt;
  return UdpState{rec->blocked, rec->checked_at};
}

}  // namespace dorv_session::udp_state
