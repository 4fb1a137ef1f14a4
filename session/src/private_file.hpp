// The private-file replacement shared by the configuration file and the other secret files.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "dorv/common/error.hpp"

namespace dorv_session::config::detail {

// Writes `bytes` to the new private file `tmp` (beside `path`, see create_private_file), renames it
// over `path` and flushes the folder. On failure `tmp` is removed again (it may hold a secret) and
// `path` stays as it was. The error of the write step gets `write_context` when one is given; that
// of the rename always gets `install_context`.
dorv::Result<void> replace_through(const std::filesystem::path& tmp, const std::filesystem::path& path,
                                   std::string_view bytes, const std::string& write_context,
                                   const std::string& install_context);

}  // namespace dorv_session::config::detail
