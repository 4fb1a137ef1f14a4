// Signed update metadata made on the fly for tests: fresh Ed25519 keys for the trust anchor, the
// timestamp role and the release role, and the three envelope files built from editable parts.
#pragma once

#include <sodium.h>

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "dorv/update/formats.hpp"
#include "dorv/update/keys.hpp"

namespace update_test {

// Each default-constructed Key is a new random pair, so signatures differ between runs and no test
// can rely on fixed key or signature text.
struct Key {
  std::array<unsigned char, 32> pk{};
  std::array<unsigned char, 64> sk{};
  Key() {
    // sodium_init() returns 1 when the library is already set up, so only a negative result is a
    // failure and building many keys is fine.
    if (sodium_init() < 0) throw std::runtime_error("sodium_init");
    crypto_sign_keypair(pk.data(), sk.data());
  }
  std::string pub() const {
    return dorv_update::encode_base64(std::string_view(reinterpret_cast<const char*>(pk.data()), pk.size()));
  }
  std::string sign(std::string_view message) const {
    std::array<unsigned char, 64> sig{};
    // Signs the raw message bytes. The length pointer may be null because a detached Ed25519
    // signature is always 64 bytes.
    crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                         sk.data());
    return dorv_update::encode_base64(std::string_view(reinterpret_cast<const char*>(sig.data()), sig.size()));
  }
};

// Joins the text without JSON escaping, so arguments must not contain quotes or backslashes. Pass
// another alg to build an entry that names a different algorithm.
inline std::string sig_json(const std::string& keyid, const std::string& sig, const std::string& alg = "ed25519") {
  return R"({"keyid":")" + keyid + R"(","alg":")" + alg + R"(","sig":")" + sig + R"("})";
}

// Each item in sigs must already be a JSON object, as sig_json() returns. An empty vector gives
// "signatures":[].
inline std::string envelope(const std::string& payload, const std::vector<std::string>& sigs) {
  std::string list;
  for (const auto& s : sigs) list += (list.empty() ? "" : ",") + s;
  return R"({"payload_b64":")" + dorv_update::encode_base64(payload) + R"(","signatures":[)" + list + "]}";
}

// channels is raw JSON, for example ["stable"]. Empty text leaves the field out, which is not the
// same input as an empty list.
inline std::string role_key(const std::string& keyid, const Key& key, const std::string& role,
                            const std::string& channels = "") {
  std::string out = R"({"keyid":")" + keyid + R"(","pubkey":")" + key.pub() + R"(","role":")" + role + R"(")";
  if (!channels.empty()) out += R"(,"channels":)" + channels;
  return out + "}";
}

// One release file's signed record, as the manifest lists it.
inline std::string artifact_json(const std::string& url, std::string_view bytes, const Key& release_key,
                                 bool with_sha256 = true) {
  // Size, hashes and signature are all taken from the same bytes, so the record is consistent; to
  // get a mismatch, serve other bytes than those passed here.
  std::string out = R"({"url":")" + url + R"(","size":)" + std::to_string(bytes.size()) + R"(,"blake3":")" +
                    dorv_update::blake3_hex(bytes) + R"(","sig":")" + release_key.sign(bytes) + R"(")";
  if (with_sha256) out += R"(,"sha256":")" + dorv_update::sha256_hex(bytes) + R"(")";
  return out + "}";
}

// A consistent, correctly signed set; tests change a part and rebuild the files.
struct Fleet {
  // Three separate keys, one per role. Nothing derived from the fields is cached, so an edit shows
  // up in the next payload or file that is built.
  Key anchor, ts_key, rel_key;
  std::uint64_t policy_epoch = 1, timestamp_epoch = 1, manifest_epoch = 1;
  std::string channel = "stable";
  std::string version = "0.2.57";
  std::string ts_min_version, man_min_version;
  // Raw JSON arrays, pasted into the timestamp payload as they stand.
  std::string yanked = "[]", revoked = "[]";
  std::string keys;             // the root's `keys` array; empty: one timestamp and one release key
  std::string thresholds;       // e.g. R"({"release":2})"; empty: left out
  std::string components = "{}";
  std::string current_version;  // the timestamp's idea of the current version; empty: `version`
  std::string current_hash;     // empty: the manifest payload's BLAKE3

  // The ids ts1 and rel1 must match those in timestamp_file() and manifest_file(). Setting keys
  // replaces the whole array, so list these two again if they are still needed.
  std::string root_payload() const {
    std::string k = keys.empty() ? "[" + role_key("ts1", ts_key, "timestamp") + "," +
                                       role_key("rel1", rel_key, "release") + "]"
                                 : keys;
    std::string out = R"({"policy_epoch":)" + std::to_string(policy_epoch) + R"(,"keys":)" + k;
    if (!thresholds.empty()) out += R"(,"thresholds":)" + thresholds;
    return out + "}";
  }
  // Must give the same bytes whenever the fields are the same: timestamp_payload() hashes one
  // call's result while manifest_file() signs and wraps another's.
  std::string manifest_payload() const {
    return R"({"schema":1,"channel":")" + channel + R"(","version":")" + version + R"(","min_version":")" +
           man_min_version + R"(","manifest_epoch":)" + std::to_string(manifest_epoch) +
           R"(,"artifacts":{},"components":)" + components + "}";
  }
  std::string timestamp_payload() const {
    // The hash covers the manifest payload, not its envelope. Changing version to "0.3.0", say,
    // moves the hash along with it, while setting current_hash pins a value that no longer follows
    // the manifest.
    const std::string hash = current_hash.empty() ? dorv_update::blake3_hex(manifest_payload()) : current_hash;
    const std::string ver = current_version.empty() ? version : current_version;
    return R"({"schema":1,"timestamp_epoch":)" + std::to_string(timestamp_epoch) +
           R"(,"signed_at":"2026-01-01T00:00:00Z","current":{")" + channel + R"(":{"version":")" + ver +
           R"(","manifest_blake3":")" + hash + R"("}},"yanked":)" + yanked + R"(,"min_version":")" +
           ts_min_version + R"(","revoked_keyids":)" + revoked + "}";
  }
  // Signs the payload text before base64 encoding, and wraps that same string.
  std::string root_file() const {
    const std::string p = root_payload();
    return envelope(p, {sig_json("root", anchor.sign(p))});
  }
  // Signs with ts_key under the id ts1 even when keys has been replaced; for other signers or
  // several signatures, call envelope() on timestamp_payload() directly.
  std::string timestamp_file() const {
    const std::string p = timestamp_payload();
    return envelope(p, {sig_json("ts1", ts_key.sign(p))});
  }
  std::string manifest_file() const {
    const std::string p = manifest_payload();
    return envelope(p, {sig_json("rel1", rel_key.sign(p))});
  }
};

}  // namespace update_test
