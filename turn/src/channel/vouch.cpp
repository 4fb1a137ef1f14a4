/*
 * Checks an org's vouch for a device key through verify_device_vouch and hands on the 32 bytes it
 * yields.
 */
#include "dorv/turn/channel.hpp"

namespace dorv_turn::channel {

dorv::Result<std::array<std::uint8_t, 32>> check_device_vouch(const dorv_protocol::control::VerifyingKey& org_key,
                                                              std::string_view device_id,
                                                              std::string_view device_key,
                                                              const dorv_protocol::control::DeviceVouch& vouch) {
  auto r = dorv_protocol::control::verify_device_vouch(org_key, device_id, device_key, vouch);
  // The verifier's own message follows the prefix, so the caller still learns the reason for the
  // refusal.
  if (!r.ok()) return dorv::Error("the org did not vouch for this device key: " + r.error().message());
  return std::move(r).value();
}

}  // namespace dorv_turn::channel
