/*
 * Helpers without I/O for one relay call: the trimmed base URL, an escaped path segment, and the
 * errors for a bad status or an undecodable body. send_api_request appends request.path to
 * base_url unescaped, so a caller must pass each variable segment through path_segment first.
 */
#include "dorv/http/request.hpp"

namespace dorv_http {

std::string base_url(std::string_view relay_url) {
  while (!relay_url.empty() && relay_url.back() == '/') relay_url.remove_suffix(1);
  return std::string(relay_url);
}

std::string path_segment(std::string_view value) {
  // The loop would keep both, since a dot is unreserved, and URL normalisation would then resolve
  // them as path steps.
  if (value == ".") return "%2E";
  if (value == "..") return "%2E%2E";
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  // Unsigned, so that c >> 4 stays within 0..15: byte 0xC3 gives indexes 12 and 3, hence %C3.
  for (unsigned char c : value) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}

dorv::Error status_error(std::string_view op, std::uint16_t status) {
  std::string text(op);
  if (status == 401)
    text += ": unauthorized (401) \u2014 your API token is missing, invalid, or expired. Re-run "
            "`dorv login` (it opens your browser to sign this machine in).";
  else if (status == 403)
    text += ": forbidden (403) \u2014 your token lacks permission (check your role).";
  else
    text += ": request failed with status " + std::to_string(status);
  return dorv::Error(std::move(text), "HttpStatus");
}

dorv::Error decode_error(dorv::Error cause) {
  return std::move(cause).context("error decoding response body");
}

}  // namespace dorv_http
