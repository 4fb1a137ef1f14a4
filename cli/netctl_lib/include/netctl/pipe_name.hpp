// The name of the control socket of a running `net up`, derived from the configuration path so
// that only clients using the same path reach it. Pure: no file system access.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace dorv_cli::netctl {

// SipHash with `c` compression and `d` finalisation rounds, keyed with (k0, k1).
std::uint64_t siphash(unsigned c, unsigned d, std::uint64_t k0, std::uint64_t k1,
                      std::span<const std::uint8_t> data);
// SipHash-1-3 keyed with two zero keys.
std::uint64_t siphash13(std::span<const std::uint8_t> data);

// The byte stream that the path hash runs over: prefix, components, component counter.
std::string path_hash_input(std::string_view config_path);
// SipHash-1-3 of path_hash_input: `C:\a\b`, `c:/a/b`, `C:\a\\b` and `C:\a\.\b` hash alike.
std::uint64_t path_hash(std::string_view config_path);

// `\\.\pipe\dorv-netctl-` and 16 lowercase hexadecimal digits of path_hash. Never fails.
std::string pipe_name(std::string_view config_path);

// The socket's file name: the pipe name without its `\\.\pipe\` folder ("dorv-netctl-…").
std::string_view socket_file_name(std::string_view pipe_name);

// Where the socket of `pipe_name` lives on this platform: in `runtime_dir` ($XDG_RUNTIME_DIR)
// when it is an absolute path, else in the user's private folder "/tmp/dorv-<uid>" (which the
// server creates with mode 0700 and both sides check before use).
std::string socket_path(std::string_view pipe_name, std::optional<std::string_view> runtime_dir,
                        std::uint32_t uid);
// The private folder used when there is no runtime folder, or nullopt when `runtime_dir` is used.
std::optional<std::string> private_socket_dir(std::optional<std::string_view> runtime_dir,
                                              std::uint32_t uid);

}  // namespace dorv_cli::netctl
