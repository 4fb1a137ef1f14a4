// Keeps ~/.ssh/known_hosts in step with the device domain: host keys accepted for device names
// under a retired domain are copied to the same names under the default device domain. Lines are
// only ever appended.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace dorv::main {

// Device domains used by earlier versions, handled in this order.
inline constexpr std::array<std::string_view, 1> kRetiredDeviceDomains = {"dorv.local"};

struct KnownHostsEntry {
  std::vector<std::string> patterns;  // the first field split at ","
  std::string key_type;
  std::string key;
  std::string comment;  // further fields joined with single spaces
};

// The usable lines of a known_hosts text (comments, hashed names, markers, blank and short lines
// skipped), in file order.
std::vector<KnownHostsEntry> parse_known_hosts(std::string_view text);

struct CarryOver {
  std::string text;   // the text as read, then the new lines
  std::size_t added = 0;
};

// The text with every entry under `.retired` carried to `.current` once.
CarryOver carry_known_hosts(std::string_view text, std::string_view retired, std::string_view current);

// Carries the user's known_hosts entries over from each retired domain to the default device
// domain. Never fails: a success line goes to standard output, a failure is one note on standard
// error.
void update_known_hosts();

}  // namespace dorv::main
