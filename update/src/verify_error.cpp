/*
 * Renders a verification failure as text in two forms: a sentence for messages and a structured
 * form that names the variant and its fields. Both switch on kind_, which also decides what the
 * shared members mean: text_ is a reason, a channel or the name of an epoch, depending on the
 * kind. A new kind therefore needs a case in both switches.
 */
#include "dorv/update/verify_error.hpp"

#include "dorv/common/json.hpp"

namespace dorv_update {

// A role other than Release reads as "Timestamp", so a third role would need its own branch here.
std::string_view role_name(SigningRole role) { return role == SigningRole::Release ? "Release" : "Timestamp"; }

std::string role_debug(SigningRole role) { return "SigningRole::" + std::string(role_name(role)); }

std::string VerifyError::message() const {
  switch (kind_) {
    case Kind::B64: return "base64 decode: " + text_;
    case Kind::Json: return "json parse: " + text_;
    case Kind::BadLength: return "bad key or signature length";
    case Kind::RootSig: return "root metadata is not signed by a trusted root key";
    case Kind::Threshold:
      return std::string(role_name(role_)) + " metadata under threshold: need " + std::to_string(value_) +
             " valid signature(s)";
    case Kind::NoTrustedKey:
      return "no trusted key for role " + std::string(role_name(role_)) + " on channel " + text_;
    case Kind::EpochRollback:
      // text_ names the counter that went back: "policy" with 4 and 5 gives "policy epoch
      // rollback: 4 < persisted floor 5".
      return text_ + " epoch rollback: " + std::to_string(value_) + " < persisted floor " + std::to_string(floor_);
    case Kind::StaleManifest: return "manifest is not fresh (blake3/version mismatch vs timestamp)";
    case Kind::ChannelMismatch: return "manifest channel " + text_ + " != expected " + other_;
    case Kind::BadArtifact: return "artifact integrity/signature check failed";
  }
  // Reached only when kind_ matches no case. Having no default lets compilers warn about an
  // enumerator that was left out.
  return {};
}

std::string VerifyError::debug() const {
  // Strings are quoted through the JSON helper, which appends to its first argument; role names
  // and numbers are written bare.
  auto quoted = [](const std::string& s) {
    std::string out;
    dorv::json::detail::debug_string_value(out, s);
    return out;
  };
  switch (kind_) {
    case Kind::B64: return "B64(" + quoted(text_) + ")";
    case Kind::Json: return "Json(" + quoted(text_) + ")";
    case Kind::BadLength: return "BadLength";
    case Kind::RootSig: return "RootSig";
    case Kind::Threshold:
      return "Threshold { role: " + std::string(role_name(role_)) + ", need: " + std::to_string(value_) + " }";
    case Kind::NoTrustedKey:
      return "NoTrustedKey { role: " + std::string(role_name(role_)) + ", channel: " + quoted(text_) + " }";
    case Kind::EpochRollback:
      return "EpochRollback { kind: " + quoted(text_) + ", value: " + std::to_string(value_) +
             ", floor: " + std::to_string(floor_) + " }";
    case Kind::StaleManifest: return "StaleManifest";
    case Kind::ChannelMismatch:
      return "ChannelMismatch { manifest: " + quoted(text_) + ", expected: " + quoted(other_) + " }";
    case Kind::BadArtifact: return "BadArtifact";
  }
  return {};
}

}  // namespace dorv_update
