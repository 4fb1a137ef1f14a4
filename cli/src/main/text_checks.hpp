// Small strict text checks of the command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dorv::main {

// Well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool valid_utf8(std::string_view s);

// A plain decimal number (digits only, at least one) no greater than `max`.
std::optional<std::uint64_t> parse_decimal(std::string_view s, std::uint64_t max);

// `s` without Unicode white space at either end (`s` must be valid UTF-8).
std::string_view trim_unicode_space(std::string_view s);

// True when `s` holds a Unicode white-space character anywhere.
bool has_unicode_space(std::string_view s);

}  // namespace dorv::main
