// Whole-file reads and writes for the small state files of the configuration folder.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "dorv/common/error.hpp"

namespace dorv_session::util {

// Reads the whole file as UTF-8 text. Fails with the operating system's error, when the file is
// longer than `max_bytes`, or when it is not valid UTF-8.
dorv::Result<std::string> read_text_file(const std::filesystem::path& path, size_t max_bytes);

// An ordinary whole-file write: creates or truncates the file, writes everything, closes it.
dorv::Result<void> write_file(const std::filesystem::path& path, std::string_view bytes);
// The file a replacement of `path` must go to: the final target when `path` is a symbolic link
// (so the link itself stays), else `path`. A dangling link is an error.
dorv::Result<std::filesystem::path> through_links(const std::filesystem::path& path);

// Creates `folder` and every missing folder above it; an existing folder is no error.
dorv::Result<void> create_folders(const std::filesystem::path& folder);

}  // namespace dorv_session::util
