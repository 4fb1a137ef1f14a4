// The signed update documents: root.json (trust policy), timestamp.json (freshness, withdrawn
// versions, revoked keys) and manifest.json (one release). Each file is an envelope whose payload
// is the document's exact JSON bytes in base64, so the signed bytes never depend on re-encoding.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dorv/common/json.hpp"
#include "dorv/update/verify_error.hpp"

template <>
struct dorv::json::EnumNames<dorv_update::SigningRole> {
  static constexpr std::array<std::string_view, 2> names{"release", "timestamp"};
  static constexpr bool catch_all = false;
};

namespace dorv_update {

// Largest metadata file that is read at all.
inline constexpr std::size_t kMaxMetadataBytes = 1'048'576;

// A map from text keys whose later duplicate replaces the earlier one (the metadata's maps).
template <class T>
struct LastWinsMap : std::map<std::string, T> {};

struct Sig {
  std::string keyid;
  std::string alg;  // only "ed25519" signatures are considered
  std::string sig;
  static constexpr std::string_view json_name = "Sig";
  template <class F, class S> static void json_fields(F& f, S& s) {
    f("keyid", s.keyid);
    f("alg", s.alg);
    f("sig", s.sig);
  }
};

struct Envelope {
  std::string payload_b64;
  std::vector<Sig> signatures;
  static constexpr std::string_view json_name = "Envelope";
  template <class F, class S> static void json_fields(F& f, S& s) {
    f("payload_b64", s.payload_b64);
    f("signatures", s.signatures);
  }
};

struct RoleKey {
  std::string keyid;
  std::string pubkey;  // base64 of 32 bytes; a malformed one simply never verifies
  SigningRole role = SigningRole::Release;
  std::vector<std::string> channels;  // empty: every channel
  static constexpr std::string_view json_name = "RoleKey";
  template <class F, class S> static void json_fields(F& f, S& s) {
    f("keyid", s.keyid);
    f("pubkey", s.pubkey);
    f("role", s.role);
    f.or_default("channels", s.channels);
  }
};

struct Thresholds {
  std::uint64_t release = 1;
  std::uint64_t timestamp = 1;
  static constexpr std::string_view json_name = "Thresholds";
  template <class F, class S> static void json_fields(F& f, S& s) {
    f.or_default("release", s.release);
    f.or_default("timestamp", s.timestamp);
  }
};

struct Root {
  std::uint64_t policy_epoch = 0;
  std::vector<RoleKey> keys;
  Thresholds thresholds;
  static constexpr std::string_view json_name = "Root";
  template <class F, class S> static void json_fields(F& f, S& s) {
    f("policy_epoch", s.policy_epoch);
    f("keys", s.keys);
    f.or_default("thresholds", s.thresholds);
  }
};

struct CurrentRef {
  std::string version;
  std::string manifest_blake3;
  static constexpr std::string_view json_name = "CurrentRef";
  template <class F, class S> static void json_fields(F& f, S& s) {
    f("version", s.version);
    f("manifest_blake3", s.manifest_blake3);
  }
};

struct AllowDowngrade {
  std::string target;
  std::uint64_t max_epoch = 0;
  static constexpr std::string_view json_name = "AllowDowngrade";
  template <class F, class S> static void json_fields(F& f, S& s) {
    f("target", s.target);
    f("max_epoch", s.max_epoch);
  }
};

struct Timestamp {
  std::uint32_t schema = 0;
  std::uint64_t timestamp_epoch = 0;
  std::string signed_at;
  LastWinsMap<CurrentRef> current;
  std::vector<std::string> yanked;
  std::string min_version;
  std::vector<std::string> revoked_keyids;
  std::optional<AllowDowngrade> allow_downgrade;  // shape only; no effect
  static constexpr std::string_view json_name = "Timestamp";
  template <class F, class S> static void json_fields(F& f, S& s) {
    f("schema", s.schema);
    f("timestamp_epoch", s.timestamp_epoch);
    f.or_default("signed_at", s.signed_at);
    f("current", s.current);
    f.or_default("yanked", s.yanked);
    f.or_default("min_version", s.min_version);
    f.or_default("revoked_keyids", s.revoked_keyids);
    f("allow_downgrade", s.allow_downgrade);
  }
};

struct Artifact {
  std::string url;
  std::uint64_t size = 0;
  std::string blake3;
  std::string sig;
  std::optional<std::string> sha256;  // checked only when present
  static constexpr std::string_view json_name = "Artifact";
  template <class F, class S> static void json_fields(F& f, S& s) {
    f("url", s.url);
    f("size", s.size);
    f("blake3", s.blake3);
    f("sig", s.sig);
    f("sha256", s.sha256);
  }
};

// Component name ("dorv-cli", "dorv-tray", "dorv-setup") to target triple to release file.
using ComponentMap = LastWinsMap<LastWinsMap<Artifact>>;

struct Manifest {
  std::uint32_t schema = 0;
  std::string channel;
  std::string version;
  std::string min_version;
  std::uint64_t manifest_epoch = 0;
  LastWinsMap<Artifact> artifacts;  // shape only
  ComponentMap components;
  static constexpr std::string_view json_name = "Manifest";
  template <class F, class S> static void json_fields(F& f, S& s) {
    f("schema", s.schema);
    f("channel", s.channel);
    f("version", s.version);
    f.or_default("min_version", s.min_version);
    f("manifest_epoch", s.manifest_epoch);
    f("artifacts", s.artifacts);
    f.or_default("components", s.components);
  }
};

// Reads one fetched file as an envelope; larger than 1 MiB or not an envelope: a Json error.
Verified<Envelope> parse_envelope(std::string_view bytes);
// The exact signed bytes of an envelope's payload; a B64 error when the text is not base64.
Verified<std::string> decode_payload(std::string_view payload_b64);

// Standard base64 with required, canonical padding, after removing Unicode white space around the
// text. The error text is the decoder's message.
dorv::Result<std::string> decode_base64(std::string_view text);
std::string encode_base64(std::string_view bytes);

// A document read from decoded payload bytes by the metadata rules.
Verified<Root> read_root(std::string_view payload);
Verified<Timestamp> read_timestamp(std::string_view payload);
Verified<Manifest> read_manifest(std::string_view payload);

}  // namespace dorv_update

template <class T>
struct dorv::json::Codec<dorv_update::LastWinsMap<T>> {
  static bool read(Reader& r, const Value& v, dorv_update::LastWinsMap<T>& out) {
    if (v.type != Type::Object) return r.invalid_type(v, "a map");
    out.clear();
    for (const Member& m : v.members) {
      T t{};
      if (!Codec<T>::read(r, m.value, t)) return false;
      out.insert_or_assign(m.name, std::move(t));
    }
    return true;
  }
  static void write(Writer& w, const dorv_update::LastWinsMap<T>& v) {
    w.begin_object();
    for (const auto& [k, t] : v) {
      w.key(k);
      Codec<T>::write(w, t);
    }
    w.end_object();
  }
};
