#include <filesystem>
#include <system_error>

#include "dorv/platform/small_file.hpp"
#include "dorv/session/config.hpp"

namespace dorv_session::config {

// The secret is written to a new private file beside the target and only then renamed over it,
// so the old file stays exactly as it was whenever the new one cannot be made private and whole.
dorv::Result<void> write_private_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::path tmp = path;
  tmp.replace_filename(path.filename().string() + "." + dorv::platform::writer_tag() + ".tmp");
  DORV_TRY(dorv::platform::create_private_file(tmp, bytes));
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) {
    std::error_code ignored;
    std::filesystem::remove(tmp, ignored);
    return dorv::os_error(ec.value()).context("replacing " + path.string());
  }
  (void)dorv::platform::sync_folder(state_folder(path));
  return {};
}

}  // namespace dorv_session::config
