// Small helpers shared by the sign-in, the command dispatcher and the sessions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace dorv::platform {

// The short name of this machine: `HOSTNAME`, else `COMPUTERNAME` (a variable that is set counts
// even when empty), else the output of the `hostname` program; trimmed, cut at the first ".",
// at most 40 characters, "unknown" when nothing is left. Never fails, never empty.
std::string hostname();

// The shaping step of `hostname` applied to a raw name.
std::string short_host_name(std::string_view raw);

// Makes a relay-supplied text safe to print: drops control characters (U+0000 to U+001F and
// U+007F to U+009F), keeps at most 200 characters and trims white space at both ends.
std::string clean_display_text(std::string_view text);

}  // namespace dorv::platform
