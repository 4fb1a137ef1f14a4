// The one error type of the update verifier: a closed set of failures, each with the data its
// message needs. Its display text is what the console program and the tray show.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "dorv/common/error.hpp"
#include "dorv/common/or_error.hpp"

namespace dorv_update {

// Which documents a key may sign: "release" keys sign manifests and release files, "timestamp"
// keys sign timestamp.json.
enum class SigningRole { Release, Timestamp };

// "Release" or "Timestamp".
std::string_view role_name(SigningRole role);
// "SigningRole::Release" or "SigningRole::Timestamp".
std::string role_debug(SigningRole role);

class VerifyError {
 public:
  enum class Kind {
    B64,
    Json,
    BadLength,
    RootSig,
    Threshold,
    NoTrustedKey,
    EpochRollback,
    StaleManifest,
    ChannelMismatch,
    BadArtifact,
  };

  static VerifyError b64(std::string text) { return VerifyError(Kind::B64, std::move(text)); }
  static VerifyError json(std::string text) { return VerifyError(Kind::Json, std::move(text)); }
  static VerifyError bad_length() { return VerifyError(Kind::BadLength); }
  static VerifyError root_sig() { return VerifyError(Kind::RootSig); }
  static VerifyError threshold(SigningRole role, std::uint64_t needed) {
    VerifyError e(Kind::Threshold);
    e.role_ = role;
    e.value_ = needed;
    return e;
  }
  static VerifyError no_trusted_key(SigningRole role, std::string channel) {
    VerifyError e(Kind::NoTrustedKey, std::move(channel));
    e.role_ = role;
    return e;
  }
  // `what` is "policy", "timestamp" or "manifest".
  static VerifyError epoch_rollback(std::string what, std::uint64_t value, std::uint64_t floor) {
    VerifyError e(Kind::EpochRollback, std::move(what));
    e.value_ = value;
    e.floor_ = floor;
    return e;
  }
  static VerifyError stale_manifest() { return VerifyError(Kind::StaleManifest); }
  static VerifyError channel_mismatch(std::string manifest_channel, std::string expected) {
    VerifyError e(Kind::ChannelMismatch, std::move(manifest_channel));
    e.other_ = std::move(expected);
    return e;
  }
  static VerifyError bad_artifact() { return VerifyError(Kind::BadArtifact); }

  Kind kind() const { return kind_; }
  // The display text.
  std::string message() const;
  // The variant's name and its data, e.g. `EpochRollback { kind: "policy", value: 3, floor: 4 }`.
  std::string debug() const;
  // The same failure as an ordinary error value (its message is the display text).
  dorv::Error to_error() const { return dorv::Error(message()); }

 private:
  explicit VerifyError(Kind kind, std::string text = {}) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;   // B64/Json: the reader's text; NoTrustedKey/ChannelMismatch: a channel;
                       // EpochRollback: the epoch's kind
  std::string other_;  // ChannelMismatch: the expected channel
  SigningRole role_ = SigningRole::Release;
  std::uint64_t value_ = 0;  // Threshold: needed count; EpochRollback: the document's epoch
  std::uint64_t floor_ = 0;
};

// A value or a VerifyError.
template <class T>
using Verified = dorv::OrError<T, VerifyError>;

struct Passed {};
using Check = Verified<Passed>;

}  // namespace dorv_update
