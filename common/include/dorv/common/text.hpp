// UTF-8 helpers for texts read from files, the environment and other programs.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace dorv::text {

bool is_valid_utf8(std::string_view s);

// Decodes one character at `pos` and advances `pos` past it. An invalid or cut sequence counts as
// one U+FFFD character of one byte.
char32_t next_char(std::string_view s, size_t& pos);
void append_utf8(std::string& out, char32_t c);

// Unicode White_Space.
bool is_unicode_space(char32_t c);
// `s` without Unicode white space at either end.
std::string_view trim_unicode(std::string_view s);

}  // namespace dorv::text
