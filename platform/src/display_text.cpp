/*
 * Filters text by decoded character, not by byte, then trims what was kept.
 */
#include "dorv/platform/sysutil.hpp"
#include "dorv/common/text.hpp"

namespace dorv::platform {

namespace {
constexpr size_t kMaxDisplayChars = 200;

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }
}  // namespace

std::string clean_display_text(std::string_view text) {
  std::string kept;
  size_t count = 0;
  for (size_t pos = 0; pos < text.size() && count < kMaxDisplayChars;) {
    const char32_t c = dorv::text::next_char(text, pos);
    // Skipped before the count: three controls followed by 200 letters keep all 200.
    if (is_control(c)) continue;
    dorv::text::append_utf8(kept, c);
    ++count;
  }
  // Trimming comes last, so outer spaces use up the limit.
  return std::string(dorv::text::trim_unicode(kept));
}

}  // namespace dorv::platform
