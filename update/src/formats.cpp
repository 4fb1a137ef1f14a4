/*
 * Moves text through the stages that come before a signature or a field can be checked. Base64
 * text loses the Unicode white space around it, is checked symbol by symbol and is then decoded by
 * libsodium; JSON bytes become typed documents through one shared template. An envelope goes
 * through parse_envelope first, its payload text through decode_payload, and the resulting bytes
 * through the reader for the wanted document. Failures of the JSON path carry the Json kind and
 * those of decode_payload the B64 kind, while decode_base64 itself returns a plain error that its
 * callers wrap.
 */
#include "dorv/update/formats.hpp"

#include <sodium.h>

#include <cstdint>

namespace dorv_update {

namespace {

// Length in bytes of a Unicode white-space character encoded in UTF-8 at the start of `s`, or 0.
std::size_t space_at_front(std::string_view s) {
  if (s.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0d)) return 1;
  if (s.size() >= 2 && b0 == 0xc2) {
    const auto b1 = static_cast<unsigned char>(s[1]);
    if (b1 == 0x85 || b1 == 0xa0) return 2;  // U+0085, U+00A0
  }
  if (s.size() >= 3) {
    const auto b1 = static_cast<unsigned char>(s[1]);
    const auto b2 = static_cast<unsigned char>(s[2]);
    if (b0 == 0xe1 && b1 == 0x9a && b2 == 0x80) return 3;                // U+1680
    if (b0 == 0xe2 && b1 == 0x80 && (b2 <= 0x8a || b2 == 0xa8 || b2 == 0xa9 || b2 == 0xaf))
      return 3;                                                          // U+2000..200A, 2028, 2029, 202F
    if (b0 == 0xe2 && b1 == 0x81 && b2 == 0x9f) return 3;                // U+205F
    if (b0 == 0xe3 && b1 == 0x80 && b2 == 0x80) return 3;                // U+3000
  }
  return 0;
}

// The same at the end of `s`.
std::size_t space_at_back(std::string_view s) {
  // A character is one to three bytes long here, so the shortest tail is tried first and must be
  // one whole character. For "a" followed by C2 A0, the tail A0 alone gives 0, then C2 A0 gives 2
  // and matches.
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    std::string_view tail = s.substr(s.size() - n);
    if (space_at_front(tail) == n) return n;
  }
  return 0;
}

// Both loops end because each pass removes at least one byte and both helpers return 0 for an
// empty view.
std::string_view trim_unicode_space(std::string_view s) {
  while (std::size_t n = space_at_front(s)) s.remove_prefix(n);
  while (std::size_t n = space_at_back(s)) s.remove_suffix(n);
  return s;
}

bool is_b64_symbol(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

template <class T>
Verified<T> read_document(std::string_view payload) {
  auto r = dorv::json::from_str<T>(payload);
  if (!r) return VerifyError::json(r.error().joined());
  return std::move(r).value();
}

}  // namespace

dorv::Result<std::string> decode_base64(std::string_view text) {
  text = trim_unicode_space(text);
  // A pass of our own first, so a refusal says what is wrong; libsodium then decodes strictly
  // (its NULL end pointer makes it refuse anything after the padding, and it refuses stray bits).
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (is_b64_symbol(c)) continue;
    // Padding may stand only in the last two places. In a text of 4 symbols, '=' passes at offsets
    // 2 and 3 and is refused at offset 1. Offsets in the error count from the trimmed text.
    if (c == '=' && i + 2 >= text.size()) continue;
    return dorv::Error("Invalid symbol " + std::to_string(static_cast<unsigned char>(c)) + ", offset " +
                       std::to_string(i) + ".");
  }
  if (text.size() % 4 != 0) return dorv::Error("Invalid padding");
  // Four symbols hold at most three bytes, so this is an upper bound. "TQ==" reserves 3 bytes and
  // decodes to 1, which is why the string is cut to len afterwards.
  std::string out(text.size() / 4 * 3, '\0');
  std::size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                        nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return dorv::Error("Invalid last symbol or padding");
  out.resize(len);
  return out;
}

std::string encode_base64(std::string_view bytes) {
  // The length libsodium reports includes a terminating NUL: one input byte needs 5 here and
  // leaves 4 symbols after the cut.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

Verified<Envelope> parse_envelope(std::string_view bytes) {
  // The size is tested before the parser sees the bytes; exactly kMaxMetadataBytes still passes.
  if (bytes.size() > kMaxMetadataBytes)
    return VerifyError::json("metadata too large: " + std::to_string(bytes.size()) + " bytes > " +
                             std::to_string(kMaxMetadataBytes));
  return read_document<Envelope>(bytes);
}

Verified<std::string> decode_payload(std::string_view payload_b64) {
  auto r = decode_base64(payload_b64);
  if (!r) return VerifyError::b64(r.error().message());
  return std::move(r).value();
}

// The three readers take decoded bytes, not base64 text, so decode_payload has to run before them.
Verified<Root> read_root(std::string_view payload) { return read_document<Root>(payload); }
Verified<Timestamp> read_timestamp(std::string_view payload) { return read_document<Timestamp>(payload); }
Verified<Manifest> read_manifest(std::string_view payload) { return read_document<Manifest>(payload); }

}  // namespace dorv_update
