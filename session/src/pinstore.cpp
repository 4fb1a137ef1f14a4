/*
 * Keeps identity keys by relay and device id in one JSON file. Loading comes in two strengths:
 * load turns failures into an empty set and serves lookups, while load_for_update refuses when the
 * file exists but cannot be read, so that a later save does not wipe out pins it never saw.
 * record_pin runs the whole cycle of strict load, change and save, and save swaps the new file in
 * by a rename.
 */
#include "dorv/session/pinstore.hpp"

#include <sodium.h>

#include <cstdio>

#include "dorv/session/config.hpp"
#include "dorv/common/json.hpp"
#include "dorv/common/log.hpp"
#include "dorv/session/files.hpp"

namespace dorv_session::pinstore {

namespace {
constexpr std::string_view kTarget = "dorv_session::pinstore";
// The file grows with each pinned device; 4 MiB is 4194304 bytes.
constexpr std::size_t kMaxPinFile = 4 * 1024 * 1024;
}  // namespace

std::filesystem::path path(const std::filesystem::path& config_path) {
  return dorv_session::config::state_file(config_path, "known_devices.json");
}

// One entry of the wrong type fails the whole text instead of being dropped, because a device
// whose pin was dropped would look new and be pinned again on first use. Key text is taken as it
// is, without decoding.
dorv::Result<PinFile> from_text(std::string_view text) {
  DORV_TRY_AS(auto doc, dorv::json::parse(text));
  const dorv::json::Value& root = doc.root;
  if (root.type != dorv::json::Type::Object)
    return doc.error_at("invalid type: " + dorv::json::describe(root) + ", expected struct PinFile", root.begin);
  PinFile out;
  const dorv::json::Value* devices = nullptr;
  for (const auto& m : root.members) {
    // Other root fields are ignored, and since to_text writes only `devices`, they disappear at
    // the next save.
    if (m.name != "devices") continue;
    // Two `devices` maps are an error, unlike a repeated relay or device id, where the last value
    // wins.
    if (devices) return doc.error_at("duplicate field `devices`", m.name_end);
    devices = &m.value;
  }
  // A root of "{}" is valid and means no pins.
  if (!devices) return out;
  if (devices->type != dorv::json::Type::Object)
    return doc.error_at("invalid type: " + dorv::json::describe(*devices) + ", expected a map", devices->begin);
  for (const auto& relay : devices->members) {
    if (relay.value.type != dorv::json::Type::Object)
      return doc.error_at("invalid type: " + dorv::json::describe(relay.value) + ", expected a map",
                          relay.value.begin);
    // If a relay appears first with {a: k1} and later with {b: k2}, the result holds only b, not
    // both.
    auto& pins = out.devices[relay.name];
    pins.clear();  // a relay given twice keeps its last value
    for (const auto& dev : relay.value.members) {
      if (dev.value.type != dorv::json::Type::String)
        return doc.error_at("invalid type: " + dorv::json::describe(dev.value) + ", expected a string",
                            dev.value.end);
      pins[dev.name] = dev.value.str;
    }
  }
  return out;
}

std::string to_text(const PinFile& pins) {
  auto root = dorv::json::Value::object();
  auto devices = dorv::json::Value::object();
  for (const auto& [relay, map] : pins.devices) {
    auto r = dorv::json::Value::object();
    for (const auto& [id, key] : map) r.set(id, dorv::json::Value::string(key));
    devices.set(relay, std::move(r));
  }
  root.set("devices", std::move(devices));
  return dorv::json::to_string_pretty(root);
}

// An empty result may mean a missing, unreadable or malformed file, so it must not be changed and
// saved back: that would overwrite pins that are still on disk.
PinFile load(const std::filesystem::path& pin_path) {
  auto text = dorv_session::util::read_text_file(pin_path, kMaxPinFile);
  // A missing file ends here too, so this path logs nothing; only malformed text gets a warning.
  if (!text.ok()) return {};
  auto pins = from_text(*text);
  if (!pins.ok()) {
    DORV_LOG_WARN(kTarget, "known_devices.json is unreadable ({}); treating as empty", pins.error().message());
    return {};
  }
  return std::move(pins).value();
}

dorv::Result<PinFile> load_for_update(const std::filesystem::path& pin_path) {
  std::error_code ec;
  const auto st = std::filesystem::symlink_status(pin_path, ec);
  // Only a path that is truly absent starts an empty set. A dangling link counts as present, and
  // the read below then refuses it.
  if (st.type() == std::filesystem::file_type::not_found) return PinFile{};
  auto refuse = [&](const std::string& why) {
    std::string msg = "the device pin file ";
    msg += pin_path.string();
    msg += " cannot be read (";
    msg += why;
    msg += "); no pin was changed — repair the file or move it aside, then retry";
    return dorv::Error(std::move(msg));
  };
  auto text = dorv_session::util::read_text_file(pin_path, kMaxPinFile);
  if (!text.ok()) return refuse(text.error().joined());
  auto pins = from_text(*text);
  if (!pins.ok()) return refuse(pins.error().joined());
  return std::move(pins).value();
}

// The full text goes to a temporary file first, so a failed write leaves the existing pins
// untouched.
dorv::Result<void> save(const std::filesystem::path& pin_path, const PinFile& pins) {
  const auto folder = pin_path.parent_path();
  if (!folder.empty()) DORV_TRY(dorv_session::util::create_folders(folder));
  auto tmp = pin_path;
  // "known_devices.json" becomes "known_devices.json.tmp". It stays in the same folder because a
  // rename cannot be relied on across file systems.
  tmp.replace_extension("json.tmp");
  DORV_TRY(dorv_session::config::write_private_file(tmp, to_text(pins)));
  std::error_code ec;
  std::filesystem::rename(tmp, pin_path, ec);
  if (ec) {
    std::filesystem::remove(tmp, ec);
    return dorv::os_error(ec.value());
  }
  return {};
}

// Built on the lenient load, so nullopt covers a damaged file as well as an unpinned device.
// pin_device_identity uses load_for_update instead, where that difference matters.
std::optional<std::string> lookup(const std::filesystem::path& pin_path, std::string_view relay_url,
                                  std::string_view device_id) {
  const PinFile pins = load(pin_path);
  auto r = pins.devices.find(std::string(relay_url));
  if (r == pins.devices.end()) return std::nullopt;
  auto d = r->second.find(std::string(device_id));
  if (d == r->second.end()) return std::nullopt;
  return d->second;
}

// Reads the file afresh, so pins stored since the caller's own check are kept. An existing pin for
// the same relay and device is replaced without comparison; detecting a changed key is up to the
// caller.
bool record_pin(const std::filesystem::path& pin_path, std::string_view relay_url, std::string_view device_id,
                std::string_view key_text) {
  auto loaded = load_for_update(pin_path);
  if (!loaded.ok()) {
    DORV_LOG_WARN(kTarget, "could not record the device key pin at {} ({}); this session is unpinned",
                  pin_path.string(), loaded.error().message());
    return false;
  }
  PinFile pins = std::move(loaded).value();
  pins.devices[std::string(relay_url)][std::string(device_id)] = std::string(key_text);
  auto saved = save(pin_path, pins);
  if (!saved.ok()) {
    DORV_LOG_WARN(kTarget, "could not record the device key pin at {} ({}); this session is unpinned",
                  pin_path.string(), saved.error().message());
    return false;
  }
  return true;
}

// Hashes the key's text rather than its decoded bytes and shows the first 8 of 32 digest bytes.
// Bytes 01 23 45 67 89 ab cd ef become "0123 4567 89ab cdef", 19 characters with a space before
// bytes 2, 4 and 6.
std::string key_fingerprint(std::string_view key_text) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(key_text.data()), key_text.size());
  std::string out;
  // Two hex digits and the NUL that snprintf adds.
  char hex[3];
  for (int i = 0; i < 8; ++i) {
    if (i > 0 && i % 2 == 0) out += ' ';
    std::snprintf(hex, sizeof hex, "%02x", digest[i]);
    out += hex;
  }
  return out;
}

}  // namespace dorv_session::pinstore
