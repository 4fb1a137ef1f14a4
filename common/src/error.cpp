/*
 * Renders an Error as a multi-line report, and turns an errno value into an Error carrying the
 * system's text and the number.
 */
#include "dorv/common/error.hpp"

#include <cstdio>
#include <cstring>

namespace dorv {

namespace {
// Writes `text`, continuing each further line of it after `indent`.
void append_indented(std::string& out, const std::string& text, std::string_view indent) {
  for (char c : text) {
    out += c;
    if (c == '\n') out += indent;
  }
}
}  // namespace

std::string Error::report() const {
  std::string out = "Error: ";
  out += message();
  out += '\n';
  if (chain_.size() > 1) {
    out += "\nCaused by:\n";
    if (chain_.size() == 2) {
      out += "    ";
      append_indented(out, chain_[1].message, "    ");
      out += '\n';
    } else {
      // Index 0 is the headline, so causes print from 0. "%5zu: " fills seven columns, matching
      // the seven-space continuation indent.
      for (size_t i = 1; i < chain_.size(); ++i) {
        char num[32];
        std::snprintf(num, sizeof num, "%5zu: ", i - 1);
        out += num;
        append_indented(out, chain_[i].message, "       ");
        out += '\n';
      }
    }
  }
  return out;
}

Error os_error(int errnum) {
  char buf[256];
  // The GNU strerror_r may return a static string without filling buf, so only its result is read.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  return Error(std::string(text) + " (os error " + std::to_string(errnum) + ")");
}

}  // namespace dorv
