/*
 * Checks command-line text by leaning on the shared text helpers, with its own digit parser and
 * white-space scan.
 */
#include "main/text_checks.hpp"

#include "dorv/common/text.hpp"

namespace dorv::main {

bool valid_utf8(std::string_view s) { return dorv::text::is_valid_utf8(s); }

// Signs and blanks are refused, leading zeros are not: "007" gives 7.
std::optional<std::uint64_t> parse_decimal(std::string_view s, std::uint64_t max) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::string_view trim_unicode_space(std::string_view s) { return dorv::text::trim_unicode(s); }

bool has_unicode_space(std::string_view s) {
  // No increment here: next_char moves i past each character.
  for (size_t i = 0; i < s.size();)
    if (dorv::text::is_unicode_space(dorv::text::next_char(s, i))) return true;
  return false;
}

}  // namespace dorv::main
