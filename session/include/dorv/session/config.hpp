// The per-user configuration file `config.json` (the signed-in identity of this machine), the
// path rules of the state files beside it, and the writer for files that hold a secret.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "dorv/common/error.hpp"

namespace dorv_session::config {

// The record kept in `config.json`. `api_token` is a secret: never print or log it.
struct Config {
  std::string relay_url;  // as `login` stored it; also the key of the per-relay caches
  std::string api_token;
  std::optional<std::string> email;
  std::optional<std::string> org;

  bool operator==(const Config&) const = default;
};

// Reads and checks the file at `config_path`. Errors: "reading config at {} (run `dorv login`
// first)" when it cannot be read, "parsing config file" when its content is not a `Config`.
dorv::Result<Config> load(const std::filesystem::path& config_path);

// Writes `cfg` to `config_path` atomically: the folders are created, the text goes to a private
// temporary file beside it, which is flushed and renamed over the old file. A failed save leaves
// the previous file as it was. Errors: "creating {}", "writing config to {}", "installing config
// at {}".
dorv::Result<void> save(const Config& cfg, const std::filesystem::path& config_path);

// The text `save` writes: a 2-space indented JSON object, no final newline.
std::string to_text(const Config& cfg);
// Reads a `Config` from the text of a config file (the JSON reader's error on failure).
dorv::Result<Config> from_text(std::string_view text);

// The folder that holds the state files: the folder part of the configuration path, or "." when
// the path has none.
std::filesystem::path state_folder(const std::filesystem::path& config_path);
// `file_name` inside `state_folder(config_path)`.
std::filesystem::path state_file(const std::filesystem::path& config_path, std::string_view file_name);

// Writes a file that holds a secret so that only this user can open it. The bytes go to a new
// file beside `path`, created exclusively (no symbolic link followed) with mode 0600 before any
// byte is written, flushed, and renamed over `path`. When that cannot be done the call fails,
// nothing is left behind and the old file at `path` stays as it was, so a secret never lands in a
// file that others could read.
dorv::Result<void> write_private_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace dorv_session::config
