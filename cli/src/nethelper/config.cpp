/*
 * Locates, reads and parses the helper's settings; load_config hands the file's whole text to
 * parse_config and adds the path to an error from either step.
 */
#include "nethelper/config.hpp"

#include <cerrno>
#include <fstream>
#include <sstream>

#include "dorv/common/json.hpp"
#include "dorv/platform/helper_paths.hpp"

namespace dorv_cli::nethelper {

std::filesystem::path program_dir() { return dorv::platform::helper_program_dir(); }

std::filesystem::path config_path() { return program_dir() / "net-helper.json"; }

dorv::Result<HelperConfig> parse_config(std::string_view text) { return dorv::json::from_str<HelperConfig>(text); }

dorv::Result<HelperConfig> load_config(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Saved before a later call can overwrite errno. Only ENOENT counts as missing: a file that
    // exists but cannot be opened is an error, not an empty configuration.
    const int err = errno;
    if (err == ENOENT) return HelperConfig{};
    return dorv::os_error(err).context("reading " + path.string());
  }
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return dorv::os_error(errno ? errno : EIO).context("reading " + path.string());
  auto c = parse_config(buf.str());
  if (!c) return std::move(c).error().context("parsing " + path.string());
  return c;
}

}  // namespace dorv_cli::nethelper
