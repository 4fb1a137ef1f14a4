// Internal to the config module: the private file writer with an optional flush to disk.
#pragma once

#include <filesystem>
#include <string_view>

#include "dorv/common/error.hpp"

namespace dorv_cli::config::detail {

// `write_private_file`, and when `durable` also `fsync` before the file is closed.
dorv::Result<void> write_private_file(const std::filesystem::path& path, std::string_view bytes,
                                      bool durable);

}  // namespace dorv_cli::config::detail
