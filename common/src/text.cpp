/*
 * Decodes, checks, encodes and trims UTF-8 text without any shared state. sequence_len does the
 * strict decoding; is_valid_utf8 stops at its first refusal, while next_char turns a refusal into
 * U+FFFD and moves on by one byte, so trim_unicode gets through malformed text as well.
 */
#include "dorv/common/text.hpp"

namespace dorv::text {

namespace {
constexpr char32_t kReplacement = 0xFFFD;

// Length of the valid sequence at `pos`, 0 when the bytes there are not one.
size_t sequence_len(std::string_view s, size_t pos, char32_t* out) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c0 = b(pos);
  if (c0 < 0x80) {
    *out = c0;
    return 1;
  }
  size_t len;
  char32_t cp;
  char32_t min;
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    len = 2, cp = c0 & 0x1F, min = 0x80;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    len = 3, cp = c0 & 0x0F, min = 0x800;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    len = 4, cp = c0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // Checked before the loop so that a sequence cut off by the end of the text is not read past it.
  if (s.size() - pos < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    const unsigned char ci = b(pos + i);
    if ((ci & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (ci & 0x3F);
  }
  // min refuses overlong forms: E0 80 AF decodes to 0x2F, below 0x800. The other tests refuse F4
  // 90 80 80, which gives 0x110000, and the surrogates.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  *out = cp;
  return len;
}
}  // namespace

bool is_valid_utf8(std::string_view s) {
  for (size_t pos = 0; pos < s.size();) {
    char32_t c;
    const size_t n = sequence_len(s, pos, &c);
    if (n == 0) return false;
    pos += n;
  }
  return true;
}

// pos must be below s.size(), since the first byte is read unchecked. It advances on every call,
// so loops over the text end.
char32_t next_char(std::string_view s, size_t& pos) {
  char32_t c;
  const size_t n = sequence_len(s, pos, &c);
  if (n == 0) {
    ++pos;
    return kReplacement;
  }
  pos += n;
  return c;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t next = begin;
    if (!is_unicode_space(next_char(s, next))) break;
    begin = next;
  }
  size_t end = begin;  // one past the last character that is not white space
  for (size_t pos = begin; pos < s.size();) {
    const char32_t c = next_char(s, pos);
    // Inner white space is kept, because end moves forward again at the next character that is not
    // white space.
    if (!is_unicode_space(c)) end = pos;
  }
  return s.substr(begin, end - begin);
}

}  // namespace dorv::text
