// The signed texts of the org trust chain, the rules a field must meet before it may enter one,
// the strict base64url decoders for keys and signatures, and the two verifiers: a device's vouch
// and an operator's grant. Everything here is a pure function of its arguments.
#pragma once

#include <array>
#include <cassert>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace dorv_protocol::control {

// A decoded Ed25519 public key: 32 bytes that are a valid encoding of a curve point (it may still
// be of small order; the strict signature check refuses such keys).
struct VerifyingKey {
  std::array<std::uint8_t, 32> bytes{};
  friend bool operator==(const VerifyingKey&, const VerifyingKey&) = default;
};

using Signature = std::array<std::uint8_t, 64>;
using KeySeed = std::array<std::uint8_t, 32>;

// ---- Records taken by the verifiers (texts exactly as they travel, undecoded) ----

struct OperatorGrant {
  std::string label;
  std::string sig;
  friend bool operator==(const OperatorGrant&, const OperatorGrant&) = default;
};

struct DeviceChain {
  std::string enroll_pub;
  std::string enroll_sig;
  std::string bind_sig;
  friend bool operator==(const DeviceChain&, const DeviceChain&) = default;
};

struct DeviceVouch {
  // The device enrolled with an enrollment key that the org signed.
  struct Chain {
    DeviceChain chain;
    friend bool operator==(const Chain&, const Chain&) = default;
  };
  // The org signed the device id and key directly.
  struct Adopted {
    std::string sig;
    friend bool operator==(const Adopted&, const Adopted&) = default;
  };
  std::variant<Chain, Adopted> value;
  friend bool operator==(const DeviceVouch&, const DeviceVouch&) = default;
};

// ---- The error of the verifiers ----

struct VouchError {
  struct MalformedField {
    std::string label;
    friend bool operator==(const MalformedField&, const MalformedField&) = default;
  };
  struct EnrollmentNotSigned {
    friend bool operator==(const EnrollmentNotSigned&, const EnrollmentNotSigned&) = default;
  };
  struct NotBound {
    friend bool operator==(const NotBound&, const NotBound&) = default;
  };
  struct OperatorNotSigned {
    friend bool operator==(const OperatorNotSigned&, const OperatorNotSigned&) = default;
  };
  struct NotAdopted {
    friend bool operator==(const NotAdopted&, const NotAdopted&) = default;
  };
  struct UnlockNotSigned {
    friend bool operator==(const UnlockNotSigned&, const UnlockNotSigned&) = default;
  };
  struct DisallowedCharacter {
    std::string label;
    friend bool operator==(const DisallowedCharacter&, const DisallowedCharacter&) = default;
  };
  using Variant = std::variant<MalformedField, EnrollmentNotSigned, NotBound, OperatorNotSigned,
                               NotAdopted, UnlockNotSigned, DisallowedCharacter>;

  Variant value;

  // The display text, e.g. "malformed device key: expected base64url".
  std::string message() const;
  friend bool operator==(const VouchError&, const VouchError&) = default;
  friend std::ostream& operator<<(std::ostream& os, const VouchError& e) {
    return os << e.message();
  }
};

std::string to_string(const VouchError& e);

// Success with a value, or a VouchError.
template <class T>
class [[nodiscard]] VouchResult {
 public:
  VouchResult(T v) : v_(std::in_place_index<0>, std::move(v)) {}
  VouchResult(VouchError e) : v_(std::in_place_index<1>, std::move(e)) {}
  template <class E, class = std::enable_if_t<std::is_constructible_v<VouchError::Variant, E&&> &&
                                              !std::is_same_v<std::decay_t<E>, VouchError> &&
                                              !std::is_constructible_v<T, E&&>>>
  VouchResult(E&& e) : v_(std::in_place_index<1>, VouchError{std::forward<E>(e)}) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  const VouchError& error() const {
    assert(!ok());
    return std::get<1>(v_);
  }

 private:
  std::variant<T, VouchError> v_;
};

// ---- Signed texts. None validates its arguments. ----

// "dorv-org-adopt-v1:{device id}|{device key}", signed by the org key.
std::string adopt_message(std::string_view device_id, std::string_view device_key);
// "dorv-org-enroll-v1:{enrollment key}", signed by the org key.
std::string enroll_message(std::string_view enroll_pub);
// "dorv-org-bind-v1:{enrollment key}|{device id}|{device key}", signed by the enrollment key.
std::string bind_message(std::string_view enroll_pub, std::string_view device_id,
                         std::string_view device_key);
// "dorv-org-unlock-v1:{org key}", signed by the org key being retired.
std::string unlock_message(std::string_view org_key);
// "dorv-org-operator-v1:{operator key}|{label}", signed by the org key.
std::string operator_grant_message(std::string_view operator_key, std::string_view label);
// "dorv-org-status-v1:{nonce}|{org key or nothing}", signed by the device key.
std::string status_message(std::string_view nonce, std::optional<std::string_view> org_key);

// ---- Field rules and decoders ----

// Device ids and grant labels: 1 to 256 bytes of UTF-8, no "|", no code point below U+0020 or
// in U+007F..U+009F.
bool is_valid_label(std::string_view text);
// Keys and nonces: 1 to 128 bytes of the base64url alphabet.
bool is_b64url_token(std::string_view text);
// Base64url without padding; refuses any other character, a dangling character and non-zero
// trailing bits.
std::optional<std::vector<std::uint8_t>> decode_b64url(std::string_view text);
// True when the 32 bytes are a valid encoding of a point of the Ed25519 curve: the y coordinate
// is below the field prime and an x exists for it (with x = 0 only for a clear sign bit). Points
// of small order or outside the prime-order subgroup count as valid encodings.
bool is_point_encoding(const std::array<std::uint8_t, 32>& bytes);

VouchResult<VerifyingKey> decode_verifying_key(std::string_view text, std::string_view label);
VouchResult<Signature> decode_signature(std::string_view text, std::string_view label);

// ---- Ed25519 ----

// Strict RFC 8032 verification: canonical S, R and the key of large order, and the encoding of
// [S]B - [k]A equal to R.
bool verify_signature(const VerifyingKey& key, std::string_view text, const Signature& sig);
// The public key of a 32-byte seed.
VerifyingKey public_key_from_seed(const KeySeed& seed);
// Signs the text with the key of the seed; the expanded secret is wiped before returning.
Signature sign_text(const KeySeed& seed, std::string_view text);

// ---- Verifiers ----

// Checks the org's vouch for a device id and device key (the key as it travels); on success the
// 32 bytes of the decoded device key. The device key is not tested for being a curve point.
VouchResult<std::array<std::uint8_t, 32>> verify_device_vouch(const VerifyingKey& org_key,
                                                              std::string_view device_id,
                                                              std::string_view device_key,
                                                              const DeviceVouch& vouch);

// Checks the org's grant for an operator key (as it travels); on success a copy of the label.
VouchResult<std::string> verify_operator_grant(const VerifyingKey& org_key,
                                               std::string_view operator_key,
                                               const OperatorGrant& grant);

}  // namespace dorv_protocol::control
