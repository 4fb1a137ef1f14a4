/*
 * Copies the host keys pinned in ~/.ssh/known_hosts for names under a retired device domain to the
 * same names under the current one. For each retired domain, update_known_hosts reads the file and
 * hands its text to carry_known_hosts, which parses it, works out the missing lines and returns
 * the full new text with their count. Old lines stay as they are and new ones go at the end, so a
 * repeated run finds its own lines and adds nothing. A failure becomes a note on stderr and the
 * loop moves on; the caller gets no error.
 */
#include "main/known_hosts.hpp"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <set>
#include <system_error>
#include <tuple>

#include "dorv/common/error.hpp"
#include "dorv/platform/paths.hpp"
#include "main/settings.hpp"
#include "dorv/session/files.hpp"
#include "dorv/common/text.hpp"

namespace dorv::main {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxKnownHosts = 64 * 1024 * 1024;

using Triple = std::tuple<std::string, std::string, std::string>;

// Fields separated by runs of Unicode white space.
std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> out;
  // `start` is the byte offset of the field being read, or npos between fields.
  std::size_t pos = 0, start = std::string_view::npos;
  while (pos < line.size()) {
    // next_char moves `pos` past the character, so its first byte is kept here: a field must end
    // before a space that takes several bytes.
    const std::size_t here = pos;
    const char32_t c = dorv::text::next_char(line, pos);
    if (dorv::text::is_unicode_space(c)) {
      if (start != std::string_view::npos) out.push_back(line.substr(start, here - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = here;
    }
  }
  if (start != std::string_view::npos) out.push_back(line.substr(start));
  return out;
}

// Empty pieces are kept: "a,,b" gives "a", "" and "b".
std::vector<std::string> split_commas(std::string_view field) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  for (;;) {
    std::size_t comma = field.find(',', pos);
    out.emplace_back(field.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    if (comma == std::string_view::npos) return out;
    pos = comma + 1;
  }
}

// The pattern under the new suffix, or nothing when it is not under the retired one.
std::optional<std::string> carried_pattern(const std::string& pattern, std::string_view old_suffix,
                                           std::string_view new_suffix) {
  // With ".old" and ".new", "[box.old]:2222" splits into name "box.old" and port "2222" and gives
  // "[box.new]:2222". The suffix sits before "]:", so a plain test of the pattern's end would miss
  // it.
  if (pattern.starts_with('[')) {
    std::string_view inner = std::string_view(pattern).substr(1);
    auto close = inner.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view name = inner.substr(0, close);
    std::string_view port = inner.substr(close + 2);
    if (!name.ends_with(old_suffix)) return std::nullopt;
    name.remove_suffix(old_suffix.size());
    return "[" + std::string(name) + std::string(new_suffix) + "]:" + std::string(port);
  }
  // The suffix begins with a dot, so "box.old" matches but "boxold" does not. Wildcards are plain
  // text here: "*.old" becomes "*.new".
  if (!std::string_view(pattern).ends_with(old_suffix)) return std::nullopt;
  return pattern.substr(0, pattern.size() - old_suffix.size()) + std::string(new_suffix);
}

void note(std::string_view message) {
  std::string line = "note: could not update ~/.ssh/known_hosts (" + std::string(message) + ")\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

std::vector<KnownHostsEntry> parse_known_hosts(std::string_view text) {
  std::vector<KnownHostsEntry> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Hashed names ("|") hide the host, so no suffix can be matched in them; marker lines ("@")
    // are not carried either.
    if (line.empty() || line.front() == '#' || line.front() == '|' || line.front() == '@') continue;
    auto fields = split_fields(line);
    if (fields.size() < 3) continue;  // also every line of white space only
    KnownHostsEntry e;
    e.patterns = split_commas(fields[0]);
    e.key_type = std::string(fields[1]);
    e.key = std::string(fields[2]);
    // The rest of the line is the comment; runs of white space in it become one space.
    for (std::size_t i = 3; i < fields.size(); ++i) {
      if (i > 3) e.comment += ' ';
      e.comment += fields[i];
    }
    out.push_back(std::move(e));
  }
  return out;
}

CarryOver carry_known_hosts(std::string_view text, std::string_view retired, std::string_view current) {
  const std::string old_suffix = "." + std::string(retired);
  const std::string new_suffix = "." + std::string(current);
  const std::string bracketed = new_suffix + "]:";
  const auto entries = parse_known_hosts(text);

  // Pins already present under the current domain. The key is part of the triple, so a name listed
  // with a different key still gets the carried one.
  std::set<Triple> seen;
  for (const auto& e : entries)
    for (const auto& p : e.patterns)
      if (std::string_view(p).ends_with(new_suffix) || p.find(bracketed) != std::string::npos)
        seen.emplace(p, e.key_type, e.key);

  std::vector<std::string> lines;
  for (const auto& e : entries) {
    // Patterns outside the retired domain are left out of the new line: "box.old,lan" yields just
    // "box.new".
    std::vector<std::string> fresh;
    for (const auto& p : e.patterns) {
      // Not a host name: as the first field of a new line it would read as a marker or comment.
      if (!p.empty() && (p.front() == '@' || p.front() == '#' || p.front() == '|')) continue;
      auto candidate = carried_pattern(p, old_suffix, new_suffix);
      if (!candidate) continue;
      bool listed = false;
      for (const auto& f : fresh) listed = listed || f == *candidate;
      // The insert doubles as the test, so a pin repeated on a later old line is not added twice.
      if (listed || !seen.emplace(*candidate, e.key_type, e.key).second) continue;
      fresh.push_back(std::move(*candidate));
    }
    if (fresh.empty()) continue;
    std::string line;
    for (std::size_t i = 0; i < fresh.size(); ++i) {
      if (i) line += ',';
      line += fresh[i];
    }
    line += " " + e.key_type + " " + e.key;
    if (!e.comment.empty()) line += " " + e.comment;
    lines.push_back(std::move(line));
  }

  CarryOver out;
  out.added = lines.size();
  out.text = std::string(text);
  if (lines.empty()) return out;
  // Without this, the first new line would run into an unterminated last one.
  if (!out.text.empty() && out.text.back() != '\n') out.text += '\n';
  for (const auto& l : lines) out.text += l + "\n";
  return out;
}

void update_known_hosts() {
  // The file is read afresh for each retired domain, so a later pass sees what an earlier one
  // wrote.
  for (std::string_view retired : kRetiredDeviceDomains) {
    auto home = dorv::platform::home_dir();
    if (!home) {
      note("no home directory — cannot find ~/.ssh/known_hosts");
      continue;
    }
    const fs::path link = fs::path(*home) / ".ssh" / "known_hosts";
    std::error_code st_ec;
    const fs::file_status st = fs::status(link, st_ec);
    // Tested before st_ec, which may also be set for a missing file; having no known_hosts is
    // normal and earns no note.
    if (st.type() == fs::file_type::not_found) continue;
    if (st_ec) {
      note("read " + link.string());
      continue;
    }
    // Renaming onto a symbolic link would replace the link itself, so the file behind it is the
    // one rewritten.
    auto resolved = dorv_session::util::through_links(link);
    if (!resolved.ok()) {
      note("read " + link.string());
      continue;
    }
    const fs::path file = *resolved;
    auto text = dorv_session::util::read_text_file(file, kMaxKnownHosts);
    if (!text.ok()) {
      note("read " + file.string());
      continue;
    }
    auto carried = carry_known_hosts(*text, retired, settings::kDefaultDeviceDomain);
    if (carried.added == 0) continue;
    // The temporary file sits in the same folder, so the rename stays within one file system and
    // swaps in the complete text in one step.
    fs::path tmp = file;
    tmp += ".dorv-tmp";
    if (!dorv_session::util::write_file(tmp, carried.text).ok()) {
      note("write " + tmp.string());
      continue;
    }
    // The new file keeps the old one's permissions (a private known_hosts stays private).
    std::error_code ec;
    fs::permissions(tmp, st.permissions() & fs::perms::mask, ec);
    fs::rename(tmp, file, ec);
    if (ec) {
      note("update " + file.string());
      continue;
    }
    std::string line = "known_hosts: carried " + std::to_string(carried.added) + " device pin(s) over from ." +
                       std::string(retired) + " to ." + std::string(settings::kDefaultDeviceDomain) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
}

}  // namespace dorv::main
