// Whole-file reads and writes for the small per-user files of the configuration folder, those that
// hold a secret included.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "dorv/common/error.hpp"

namespace dorv::platform {

// Reads the whole file. Fails with the operating system's error, or when the file holds more
// than `max_bytes` bytes.
dorv::Result<std::string> read_small_file(const std::filesystem::path& path, size_t max_bytes);

// Reads a file that holds a secret: none when it does not exist; else its bytes, at most
// `max_bytes` + 1 of them (so a longer file shows as too long rather than failing to read). The
// read buffer is wiped; the caller wipes the text.
dorv::Result<std::optional<std::string>> read_secret_file(const std::filesystem::path& path, size_t max_bytes);

// An ordinary whole-file write: creates or truncates the file (mode 0666 less the umask), writes
// everything, closes it.
dorv::Result<void> write_small_file(const std::filesystem::path& path, std::string_view bytes);

// Replaces the file at `path` with `bytes` so that a reader, or a crash half-way, never meets a
// truncated file: the bytes go to a new file beside it (created exclusively with mode 0600, no
// symbolic link followed), which is flushed and renamed over `path`. On failure nothing is left
// behind and the old file stays as it was.
dorv::Result<void> replace_small_file(const std::filesystem::path& path, std::string_view bytes);

// Creates `path`, which must not exist yet, readable and writable by this user only (exclusive
// create, no symbolic link followed, mode 0600 set exactly whatever the umask), then writes and
// flushes `bytes`. On failure the file, if it was created, is removed again; the error names the
// step ("creating private file {}", "restricting access to {}", "writing {}").
dorv::Result<void> create_private_file(const std::filesystem::path& path, std::string_view bytes);

// Creates `path`, which must not exist yet (exclusive create, no symbolic link followed), with
// `mode` less the umask, then writes and flushes `bytes`. Errors are the operating system's; on
// failure a file this call created is removed again.
dorv::Result<void> create_new_file(const std::filesystem::path& path, std::string_view bytes, unsigned mode);

// Replaces `to` with `bytes`, or with a copy of the file at `from`, through `to` + ".tmp" (any
// stale one is removed first; created exclusively, no symbolic link followed), which gets `mode`
// exactly, is flushed and renamed over `to`. A program running from `to` keeps its old file; a
// failure leaves the old file whole and no temporary behind. Errors are the operating system's;
// one from opening `from` has the context "reading <from>".
dorv::Result<void> replace_file_with(const std::filesystem::path& to, std::string_view bytes, unsigned mode);
dorv::Result<void> replace_file_with_copy(const std::filesystem::path& to, const std::filesystem::path& from,
                                          unsigned mode);

// Makes a finished rename inside `folder` durable. A file system that cannot flush folders is no
// error.
dorv::Result<void> sync_folder(const std::filesystem::path& folder);

// A name part unique to this writer among the processes and threads of this machine: the process
// id, "-" and twelve random hexadecimal digits.
std::string writer_tag();

}  // namespace dorv::platform
