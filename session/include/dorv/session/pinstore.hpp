// The device identity pins of this machine: `known_devices.json`, per relay URL the key text each
// device presented the first time (or that `trust` re-pinned).
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "dorv/common/error.hpp"

namespace dorv_session::pinstore {

struct PinFile {
  // relay URL (exactly as in the configuration) → device id → device key text
  std::map<std::string, std::map<std::string, std::string>> devices;
  bool operator==(const PinFile&) const = default;
};

// `known_devices.json` beside the configuration file.
std::filesystem::path path(const std::filesystem::path& config_path);

// Never fails: a missing or unreadable file is empty; a malformed one is empty after a warning.
PinFile load(const std::filesystem::path& pin_path);
// For callers about to change and save the pins: a missing file is empty, but one that exists and
// cannot be read or parsed is an error, so saving never drops the pins of a damaged file.
dorv::Result<PinFile> load_for_update(const std::filesystem::path& pin_path);
// Writes atomically (a private temporary file beside it, renamed over the pin file).
dorv::Result<void> save(const std::filesystem::path& pin_path, const PinFile& pins);
std::optional<std::string> lookup(const std::filesystem::path& pin_path, std::string_view relay_url,
                                  std::string_view device_id);
// Sets the pin and saves; a failure to save is logged, and only tells in the result whether the pin
// was stored. A damaged pin file is left as it is (logged the same way) rather than replaced by
// this one pin.
bool record_pin(const std::filesystem::path& pin_path, std::string_view relay_url, std::string_view device_id,
                std::string_view key_text);
// SHA-256 of the key text's bytes, first 8 bytes in hex, four groups of four: "abcd ef01 2345 6789".
std::string key_fingerprint(std::string_view key_text);

std::string to_text(const PinFile& pins);
dorv::Result<PinFile> from_text(std::string_view text);

}  // namespace dorv_session::pinstore
