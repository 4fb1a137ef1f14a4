// Internal to the config module: the steps of the private file writer.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "dorv/common/error.hpp"

namespace dorv_session::config::detail {

// A name unique to this writer: "<tag>" is the process id and random hex digits.
std::string writer_tag();

// Creates `path`, which must not exist yet, readable and writable by this user only (exclusive
// create, no symbolic link followed, mode 0600 set with fchmod whatever the umask), then writes
// and flushes `bytes`. On failure the file, if it was created, is removed again.
dorv::Result<void> create_private_file(const std::filesystem::path& path, std::string_view bytes);

// Makes a finished rename inside `folder` durable. A file system that cannot flush folders is no
// error.
dorv::Result<void> sync_folder(const std::filesystem::path& folder);

}  // namespace dorv_session::config::detail
