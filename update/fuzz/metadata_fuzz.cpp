// libFuzzer target for the update metadata reader: a fetched file read as an envelope, its payload
// decoded, and the payload (and the raw input) read as each of the three documents. Standard
// base64 that decodes must encode back to the same canonical text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "dorv/update/formats.hpp"
#include "dorv/update/version.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto read_all = [](std::string_view payload) {
    (void)dorv_update::read_root(payload);
    (void)dorv_update::read_timestamp(payload);
    (void)dorv_update::read_manifest(payload);
  };
  if (auto env = dorv_update::parse_envelope(text)) {
    if (auto payload = dorv_update::decode_payload(env->payload_b64)) read_all(*payload);
  }
  read_all(text);
  if (auto raw = dorv_update::decode_base64(text)) {
    auto again = dorv_update::decode_base64(dorv_update::encode_base64(*raw));
    if (!again || *again != *raw) __builtin_trap();
  }
  // Two version texts split at the first newline.
  const auto nl = text.find('\n');
  if (nl != std::string_view::npos) {
    const auto a = text.substr(0, nl), b = text.substr(nl + 1);
    if (dorv_update::version_newer(a, b) && dorv_update::version_newer(b, a)) __builtin_trap();
  }
  return 0;
}
