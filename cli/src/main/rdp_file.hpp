// The RDP connection file that `rdp` hands the user's RDP client: one file per device in the
// tunnels folder, kept from run to run and pointed at the tunnel's current port each time, with
// new files built from an editable template (`templates/template.rdp`).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dorv/common/error.hpp"

namespace dorv::main {

// The 7 default lines of a new template, each ended by a line feed.
extern const std::string_view kDefaultRdpTemplate;

// The folder of the configuration file ("." when it has none).
std::filesystem::path config_folder(const std::filesystem::path& config_path);
// `tunnels` in the configuration folder: port files and RDP connection files.
std::filesystem::path tunnels_dir(const std::filesystem::path& config_path);

// The connection file's name for the device text as typed: letters, digits and "-" kept, every
// other character one "_", a reserved device name (CON, PRN, AUX, NUL, COM1-9, LPT1-9) prefixed
// with "_", then ".rdp".
std::string rdp_file_name(std::string_view device);

// Replaces the first line that, without leading white space, starts with `prefix`; else appends.
void replace_or_append_line(std::vector<std::string>& lines, std::string_view prefix, std::string line);

enum class ByteOrder { little, big };
// UTF-16 code units to UTF-8; none for an odd length or invalid UTF-16 (lone surrogates).
std::optional<std::string> decode_utf16_units(std::string_view bytes, ByteOrder order);
// A connection file's bytes as text: UTF-8 with or without its mark, UTF-16 with its mark; none
// when the bytes are not valid in the encoding found.
std::optional<std::string> decode_rdp_text(std::string_view bytes);
// Lines split at line feeds, a carriage return before one dropped.
std::vector<std::string> split_rdp_lines(std::string_view text);

struct RdpFiles {
  std::filesystem::path file;
  std::filesystem::path template_file;
};

// Creates the template when missing, then writes the device's connection file for 127.0.0.1 and
// `port` (an existing readable file keeps everything but its "full address" line).
dorv::Result<RdpFiles> write_rdp_file(const std::filesystem::path& config_path, std::string_view device,
                                      const std::optional<std::string>& user, std::uint16_t port);

}  // namespace dorv::main
