/*
 * Orders dotted version texts by number and not by spelling. Both texts are parsed into numeric
 * parts and a prerelease flag, and one comparison serves the three public functions. Parsing does
 * not fail: text that is not a number counts as 0, so an empty version equals "0".
 */
#include "dorv/update/version.hpp"

#include <cstdint>
#include <limits>
#include <vector>

namespace dorv_update {

namespace {

struct ParsedVersion {
  std::vector<std::uint64_t> parts;
  bool prerelease = false;
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Empty, non-digit or overflowing parts read as 0.
std::uint64_t read_part(std::string_view part) {
  if (part.empty()) return 0;
  std::uint64_t n = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return 0;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With n = 1844674407370955161 a next digit of 5 gives
    // exactly the maximum and passes; for 6 the bound drops by one and the part reads as 0.
    if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return 0;
    n = n * 10 + digit;
  }
  return n;
}

ParsedVersion parse(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  while (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);
  ParsedVersion v;
  // The dash is cut before the plus, so a dash inside build text also sets the flag: "1.2+b-x"
  // becomes 1.2 as a prerelease.
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    text = text.substr(0, dash);
    v.prerelease = true;
  }
  if (auto plus = text.find('+'); plus != std::string_view::npos) text = text.substr(0, plus);
  for (;;) {
    auto dot = text.find('.');
    // With no dot left, substr takes the whole rest and the loop stops, so parts holds at least
    // one entry.
    v.parts.push_back(read_part(text.substr(0, dot)));
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return v;
}

// -1, 0 or 1.
int compare(const ParsedVersion& a, const ParsedVersion& b) {
  const std::size_t n = a.parts.size() > b.parts.size() ? a.parts.size() : b.parts.size();
  for (std::size_t i = 0; i < n; ++i) {
    // Missing parts count as 0, which makes 1.2 equal to 1.2.0.
    const std::uint64_t x = i < a.parts.size() ? a.parts[i] : 0;
    const std::uint64_t y = i < b.parts.size() ? b.parts[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  // Only the presence of a label counts: 1.2-rc1 and 1.2-rc2 are equal, and both come before 1.2.
  if (a.prerelease == b.prerelease) return 0;
  return a.prerelease ? -1 : 1;
}

}  // namespace

bool version_newer(std::string_view a, std::string_view b) { return compare(parse(a), parse(b)) > 0; }

std::strong_ordering compare_versions(std::string_view a, std::string_view b) {
  const int c = compare(parse(a), parse(b));
  return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

bool version_older(std::string_view a, std::string_view b) { return compare(parse(a), parse(b)) < 0; }

}  // namespace dorv_update
