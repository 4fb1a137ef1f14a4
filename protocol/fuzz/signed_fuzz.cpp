// libFuzzer target for the signed texts: key, signature and base64url decoding, labels, and the
// verifiers of device vouches (chain and adoption), operator grants and org-lock retirements. The
// input is split at newlines into the fields. A vouch, grant or retirement that the fixed org key
// really signed must verify whenever its fields decode.
#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dorv/protocol/control/signed.hpp"

using namespace dorv_protocol::control;

namespace {

std::string b64url(const std::vector<std::uint8_t>& v) {
  std::string out(sodium_base64_encoded_len(v.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), v.data(), v.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  out.resize(out.size() - 1);
  return out;
}
std::string b64url(const Signature& s) { return b64url(std::vector<std::uint8_t>(s.begin(), s.end())); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> f;
  for (std::size_t start = 0;;) {
    const auto nl = text.find('\n', start);
    f.push_back(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos || f.size() == 6) break;
    start = nl + 1;
  }
  while (f.size() < 6) f.emplace_back();

  for (auto field : f) {
    (void)is_valid_label(field);
    (void)is_b64url_token(field);
    if (auto raw = decode_b64url(field)) {
      if (b64url(*raw) != field) __builtin_trap();  // only the canonical form decodes
    }
    if (auto k = decode_verifying_key(field, "key")) (void)is_point_encoding(k.value().bytes);
    else (void)k.error().message();
    (void)decode_signature(field, "signature");
  }

  KeySeed seed{};
  seed.fill(7);
  const VerifyingKey org = public_key_from_seed(seed);
  const std::string_view device_id = f[0], device_key = f[1], label = f[2];

  // Fields as they came: whatever they hold, the verifiers only answer.
  DeviceVouch adopted{DeviceVouch::Adopted{std::string(f[3])}};
  (void)verify_device_vouch(org, device_id, device_key, adopted);
  DeviceVouch chained{DeviceVouch::Chain{DeviceChain{std::string(f[3]), std::string(f[4]), std::string(f[5])}}};
  (void)verify_device_vouch(org, device_id, device_key, chained);
  (void)verify_operator_grant(org, device_key, OperatorGrant{std::string(label), std::string(f[3])});
  if (auto sig = decode_signature(f[3], "unlock signature")) (void)verify_signature(org, unlock_message(f[2]), sig.value());

  // Signed by the org key for real.
  const bool key_ok = decode_b64url(device_key).has_value() && decode_b64url(device_key)->size() == 32;
  if (is_valid_label(device_id) && key_ok) {
    DeviceVouch real{DeviceVouch::Adopted{b64url(sign_text(seed, adopt_message(device_id, device_key)))}};
    if (!verify_device_vouch(org, device_id, device_key, real)) __builtin_trap();
  }
  if (is_valid_label(label) && key_ok) {
    OperatorGrant grant{std::string(label), b64url(sign_text(seed, operator_grant_message(device_key, label)))};
    if (!verify_operator_grant(org, device_key, grant)) __builtin_trap();
  }
  if (!verify_signature(org, unlock_message(f[2]), sign_text(seed, unlock_message(f[2])))) __builtin_trap();
  return 0;
}
