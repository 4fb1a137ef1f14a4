/*
 * Builds or updates the connection file for one device and points it at a local port. The device
 * text becomes a file name, and the text of an existing file, or else of the template, is decoded
 * to UTF-8 and split into lines. Single settings are then replaced or appended, and the whole file
 * is written again with line feeds. Text that cannot be decoded counts as absent, so the build
 * falls back from the existing file to the template and from there to no lines at all.
 */
#include "main/rdp_file.hpp"

#include <fstream>
#include <sstream>
#include <system_error>

#include "dorv/common/text.hpp"

namespace dorv::main {

namespace fs = std::filesystem;

const std::string_view kDefaultRdpTemplate =
    "smart sizing:i:1\n"
    "dynamic resolution:i:1\n"
    "screen mode id:i:2\n"
    "desktopwidth:i:0\n"
    "desktopheight:i:0\n"
    "forcehidpioptimizations:i:1\n"
    "autoreconnection enabled:i:1\n";

namespace {

// None means the file could not be opened or read; an empty file gives an empty string, which the
// caller treats as existing content.
std::optional<std::string> read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(ss).str();
}

// Compares an upper-case copy, so "con" and "Com1" match too. The length test leaves out "COM10",
// and the digit range leaves out "COM0".
bool is_reserved_name(std::string_view name) {
  std::string up(name);
  for (char& c : up)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (up == "CON" || up == "PRN" || up == "AUX" || up == "NUL") return true;
  return up.size() == 4 && (up.compare(0, 3, "COM") == 0 || up.compare(0, 3, "LPT") == 0) && up[3] >= '1' &&
         up[3] <= '9';
}

}  // namespace

fs::path config_folder(const fs::path& config_path) {
  fs::path parent = config_path.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

fs::path tunnels_dir(const fs::path& config_path) { return config_folder(config_path) / "tunnels"; }

// Only letters, digits and "-" are copied, so no dot or path separator from the device text
// reaches the name. "Büro PC" becomes "B_ro_PC.rdp", and "con" becomes "_con.rdp".
std::string rdp_file_name(std::string_view device) {
  std::string out;
  for (char c : device) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    out += keep ? c : '_';
  }
  // Every byte of a multi-byte character became "_": one character must give one "_".
  std::string folded;
  // out has exactly one byte for each byte of device, so the same index fits both.
  for (size_t i = 0; i < device.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(device[i]);
    if ((c & 0xC0) == 0x80) continue;  // continuation byte of the character already written
    folded += out[i];
  }
  if (is_reserved_name(folded)) folded.insert(folded.begin(), '_');
  return folded + ".rdp";
}

// The prefix is compared with case. The whole line is replaced, indentation included, and later
// lines with the same prefix stay as they are.
void replace_or_append_line(std::vector<std::string>& lines, std::string_view prefix, std::string line) {
  for (auto& l : lines) {
    size_t start = l.find_first_not_of(" \t\r\n\f\v");
    std::string_view rest = start == std::string::npos ? std::string_view() : std::string_view(l).substr(start);
    if (rest.substr(0, prefix.size()) == prefix) {
      l = std::move(line);
      return;
    }
  }
  lines.push_back(std::move(line));
}

std::optional<std::string> decode_utf16_units(std::string_view bytes, ByteOrder order) {
  // An even length is what lets unit(i) read the byte at i + 1.
  if (bytes.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(bytes.size());
  auto unit = [&](size_t i) -> char16_t {
    auto a = static_cast<unsigned char>(bytes[i]), b = static_cast<unsigned char>(bytes[i + 1]);
    return order == ByteOrder::little ? static_cast<char16_t>(a | (b << 8)) : static_cast<char16_t>((a << 8) | b);
  };
  for (size_t i = 0; i < bytes.size(); i += 2) {
    char16_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF) {
      // The low half of the pair ends at i + 3, so this catches text that stops after a high
      // surrogate.
      if (i + 3 >= bytes.size()) return std::nullopt;
      char16_t lo = unit(i + 2);
      if (lo < 0xDC00 || lo > 0xDFFF) return std::nullopt;
      // Each half gives ten bits: D83D and DE00 leave 3D and 200, which combine to F600, and
      // adding 10000 gives 1F600 (all hexadecimal).
      dorv::text::append_utf8(out, 0x10000 + ((static_cast<char32_t>(u - 0xD800) << 10) | (lo - 0xDC00)));
      i += 2;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return std::nullopt;
    } else {
      dorv::text::append_utf8(out, u);
    }
  }
  return out;
}

// The marks are tested before the UTF-8 check because UTF-16 can be told only by its mark here.
// The mark itself is not part of the result.
std::optional<std::string> decode_rdp_text(std::string_view bytes) {
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  else if (bytes.size() >= 2 && bytes.substr(0, 2) == "\xFF\xFE") return decode_utf16_units(bytes.substr(2), ByteOrder::little);
  else if (bytes.size() >= 2 && bytes.substr(0, 2) == "\xFE\xFF") return decode_utf16_units(bytes.substr(2), ByteOrder::big);
  if (!dorv::text::is_valid_utf8(bytes)) return std::nullopt;
  return std::string(bytes);
}

// A final line feed adds no empty line: "a\r\nb\n" gives "a" and "b". A last line without a line
// feed keeps its carriage return, if it has one.
std::vector<std::string> split_rdp_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    // Must come before the removal below: npos + 1 wraps to 0, so nothing would be removed and the
    // loop would not end.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

namespace {
// Empty lines at the end are dropped before lines are appended, so none end up in the middle.
void drop_trailing_empty(std::vector<std::string>& lines) {
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
}
}

dorv::Result<RdpFiles> write_rdp_file(const fs::path& config_path, std::string_view device,
                                      const std::optional<std::string>& user, std::uint16_t port) {
  const fs::path folder = config_folder(config_path);
  RdpFiles files{tunnels_dir(config_path) / rdp_file_name(device), folder / "templates" / "template.rdp"};

  std::error_code ec;
  bool have_template = fs::exists(files.template_file, ec) && !ec;
  // Failures in this block are not reported. If the template cannot be read later, the new file
  // holds just the address and, when given, the user name.
  if (!have_template) {
    fs::create_directories(files.template_file.parent_path(), ec);
    // The stream is closed at the end of this block, so the text is on file before read_whole
    // opens the template below.
    std::ofstream out(files.template_file, std::ios::binary | std::ios::trunc);
    if (out) out << kDefaultRdpTemplate;
  }

  const std::string address = "full address:s:127.0.0.1:" + std::to_string(port);
  std::vector<std::string> lines;
  std::optional<std::string> existing;
  // A file that exists but does not decode leaves this empty, so it is rebuilt from the template
  // and overwritten.
  if (auto bytes = read_whole(files.file)) existing = decode_rdp_text(*bytes);
  if (existing) {
    lines = split_rdp_lines(*existing);
    drop_trailing_empty(lines);
    replace_or_append_line(lines, "full address:", address);
  } else {
    auto tmpl = read_whole(files.template_file);
    std::optional<std::string> text = tmpl ? decode_rdp_text(*tmpl) : std::nullopt;
    lines = split_rdp_lines(text ? *text : std::string());
    drop_trailing_empty(lines);
    replace_or_append_line(lines, "full address:", address);
    // Only a newly built file gets the user name; an existing file keeps its own line even when
    // user is given.
    if (user) replace_or_append_line(lines, "username:", "username:s:" + *user);
  }
  drop_trailing_empty(lines);

  const fs::path dir = files.file.parent_path();
  fs::create_directories(dir, ec);
  if (ec) return dorv::Error(ec.message()).context("creating " + dir.string());

  std::string text;
  for (const auto& l : lines) text += l + "\n";
  std::ofstream out(files.file, std::ios::binary | std::ios::trunc);
  if (out) out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Flushing here makes a failed write visible in the stream state; in the destructor it would go
  // unnoticed.
  if (out) out.flush();
  if (!out) {
    // errno is read before other calls can change it, and EIO stands in when it is 0.
    int err = errno;
    return dorv::os_error(err ? err : EIO).context("writing " + files.file.string());
  }
  return files;
}

}  // namespace dorv::main
