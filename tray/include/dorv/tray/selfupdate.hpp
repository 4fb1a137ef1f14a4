// The tray's update action. On this platform there is no installer: the update is always the
// console program's own `upgrade --self`, which replaces both programs and restarts the tray. The
// installer route's script texts are kept as functions of text, for an installation that has one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "dorv/common/error.hpp"
#include "dorv/tray/app.hpp"

namespace dorv_tray::selfupdate {

using app::UpdateCommand;

// The console program beside the tray (`exe` unknown: the current folder) with "upgrade", "--self".
dorv::Result<UpdateCommand> run_update(const std::optional<std::filesystem::path>& exe);
UpdateCommand upgrade_cli(std::string cli_path);

// The text before the last "\" or "/", with trailing separators removed; "." without either.
std::string parent_dir(std::string_view path);
// A single-quoted literal with every ' and U+2018 to U+201B written twice.
std::string ps_quote(std::string_view text);
// The text as UTF-16 little-endian, in standard base64 with padding (the encoded-command form).
std::string utf16le_base64(std::string_view utf8);

// The installer entry of a verified release, checked: the SHA-256 (64 hexadecimal digits, given
// back in upper case), the URL (http or https, printable ASCII without quotes) and the size.
struct PinnedInstaller {
  std::string version, url, sha256;
  uint64_t size = 0;
};
dorv::Result<PinnedInstaller> pin_installer(std::string_view version, const std::optional<std::string>& sha256,
                                            std::string_view url, uint64_t size);

// The elevated script: downloads into a protected work folder, checks size and SHA-256, runs the
// installer silently. The arguments are already quoted where the script needs a literal.
std::string elevated_script(std::string_view quoted_work_prefix, std::string_view quoted_url, uint64_t size,
                            std::string_view quoted_sha256);
// The script run as the user: asks for elevation for `encoded` and restarts the tray afterwards.
std::string outer_script(std::string_view encoded, std::string_view quoted_tray);
// The command of the installer route for a pinned installer and the tray's path. Error when the
// path is not ASCII.
dorv::Result<UpdateCommand> installer_command(const PinnedInstaller& pin, std::string_view tray_path);

}  // namespace dorv_tray::selfupdate
