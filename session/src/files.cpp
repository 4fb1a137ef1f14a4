/*
 * Small file helpers that report failures as results instead of throwing on file system errors,
 * with text reads limited in size and required to be valid UTF-8.
 */
#include "dorv/session/files.hpp"

#include <system_error>

#include "dorv/common/text.hpp"
#include "dorv/platform/small_file.hpp"

namespace dorv_session::util {

dorv::Result<std::string> read_text_file(const std::filesystem::path& path, size_t max_bytes) {
  DORV_TRY_AS(std::string out, dorv::platform::read_small_file(path, max_bytes));
  if (!dorv::text::is_valid_utf8(out)) return dorv::Error("stream did not contain valid UTF-8");
  return out;
}

dorv::Result<void> write_file(const std::filesystem::path& path, std::string_view bytes) {
  return dorv::platform::write_small_file(path, bytes);
}

// A path that isn't a link, even a missing one, comes back unchanged. A link is followed to its
// final target, which must exist, so a dangling link is an error.
dorv::Result<std::filesystem::path> through_links(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec))) return path;
  auto target = std::filesystem::canonical(path, ec);
  if (ec) return dorv::os_error(ec.value()).context("following the link " + path.string());
  return target;
}

dorv::Result<void> create_folders(const std::filesystem::path& folder) {
  std::error_code ec;
  // Creates missing parents too; a folder that already exists counts as success.
  std::filesystem::create_directories(folder, ec);
  if (ec) return dorv::os_error(ec.value());
  return {};
}

}  // namespace dorv_session::util
