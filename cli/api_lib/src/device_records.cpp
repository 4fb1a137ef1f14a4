// The device records' rules and the status texts of the device requests (no Asio here).
#include "api/devices.hpp"
#include "dorv/http/request.hpp"

namespace dorv_cli::api {

// A live entry decides alone: "stale" means offline even if its `connected` flag is set or the
// device's own times say otherwise. Without an entry the comparison is strict, so equal connect
// and disconnect times count as offline.
bool device_online(const DeviceSummary& device, const LiveStatus* live) {
  if (live) return live->status == "online";
  return device.connected_at && *device.connected_at > device.disconnected_at.value_or(0);
}

// A device missing from the live map is passed on as null, which selects the fallback to its own
// times. The pointer refers into `list` and is used only during this call.
bool device_online(const DeviceList& list, const DeviceSummary& device) {
  auto it = list.live.find(device.id);
  return device_online(device, it == list.live.end() ? nullptr : &it->second);
}

// 0 gives 0, 60 gives 1 and 61 gives 2. Adding the remainder's minute after the division avoids
// the overflow that adding 59 first could cause near the top of the range.
std::uint64_t retry_after_minutes(std::uint64_t seconds) {
  return seconds / 60 + (seconds % 60 != 0 ? 1 : 0);
}

dorv::Error list_devices_status_error(std::uint16_t status) { return status_error("list devices", status); }
dorv::Error get_device_status_error(std::uint16_t status) { return status_error("device lookup", status); }
dorv::Error device_services_status_error(std::uint16_t status) {
  return status_error("device services", status);
}

// 400 and 409 get advice that names the service, and 403 goes to the shared status text. Any other
// status ends up as a number in the message, such as "service toggle failed: 500".
dorv::Error set_service_enabled_status_error(std::uint16_t status, std::string_view service_name) {
  std::string name(service_name);
  if (status == 400)
    return dorv::Error("'" + name + "' can't be enabled remotely (only built-in service types can) \u2014 "
                       "declare it in the device's agent config");
  if (status == 409)
    return dorv::Error("'" + name + "' is disabled in the device's own agent config \u2014 that always "
                       "wins; edit the [[service]] entry on the device itself");
  if (status == 403) return status_error("service toggle", status);
  return dorv::Error("service toggle failed: " + std::to_string(status), "HttpStatus");
}

// Here 409 concerns the org's lock, unlike in the service toggle, so the status texts can't be
// merged across requests.
dorv::Error vouch_device_status_error(std::uint16_t status) {
  if (status == 409) return dorv::Error("this org has no lock yet \u2014 run `dorv org lock init` first");
  if (status == 404) return dorv::Error("no such device in your org");
  return status_error("device vouch", status);
}

dorv::Error revoke_device_status_error(std::uint16_t status) {
  if (status == 403) return dorv::Error("forbidden \u2014 revoking a device needs an admin token");
  if (status == 404) return dorv::Error("no such device in your org");
  return dorv::Error("revoke failed: " + std::to_string(status), "HttpStatus");
}

// Statuses with a known remedy or cause are answered first, and the rest fall through to the
// shared text.
dorv::Error request_updates_status_error(std::uint16_t status) {
  if (status == 429) return dorv::Error("rate limited by the relay \u2014 wait a minute and retry");
  if (status == 404) return dorv::Error("this relay does not support remote updates yet");
  if (status == 403) return dorv::Error("forbidden \u2014 triggering an update needs an admin token");
  return status_error("request update", status);
}

}  // namespace dorv_cli::api
