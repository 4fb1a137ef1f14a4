#include "private_file.hpp"

#include <system_error>

#include "dorv/platform/small_file.hpp"
#include "dorv/session/config.hpp"

namespace dorv_session::config {

namespace detail {

dorv::Result<void> replace_through(const std::filesystem::path& tmp, const std::filesystem::path& path,
                                   std::string_view bytes, const std::string& write_context,
                                   const std::string& install_context) {
  auto written = dorv::platform::create_private_file(tmp, bytes);
  if (!written.ok())
    return write_context.empty() ? std::move(written).error() : std::move(written).error().context(write_context);
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) {
    std::error_code ignored;
    std::filesystem::remove(tmp, ignored);
    return dorv::os_error(ec.value()).context(install_context);
  }
  // The new file is in place; flushing the folder only makes the rename survive a crash.
  (void)dorv::platform::sync_folder(state_folder(path));
  return {};
}

}  // namespace detail

// The secret is written to a new private file beside the target and only then renamed over it,
// so the old file stays exactly as it was whenever the new one cannot be made private and whole.
dorv::Result<void> write_private_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::path tmp = path;
  tmp.replace_filename(path.filename().string() + "." + dorv::platform::writer_tag() + ".tmp");
  return detail::replace_through(tmp, path, bytes, "", "replacing " + path.string());
}

}  // namespace dorv_session::config
