// Whole-file reads and replacements for small per-user files that hold no secret.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "dorv/common/error.hpp"

namespace dorv::platform {

// Reads the whole file. Fails with the operating system's error, or when the file holds more
// than `max_bytes` bytes.
dorv::Result<std::string> read_small_file(const std::filesystem::path& path, size_t max_bytes);

// Replaces the file at `path` with `bytes` so that a reader, or a crash half-way, never meets a
// truncated file: the bytes go to a new file beside it (created exclusively with mode 0600, no
// symbolic link followed), which is flushed and renamed over `path`. On failure nothing is left
// behind and the old file stays as it was.
dorv::Result<void> replace_small_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace dorv::platform
