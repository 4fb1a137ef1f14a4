// Where the network helper lives: its socket folder and its program folder, each with its one
// test override read here and nowhere else.
#pragma once

#include <filesystem>

namespace dorv::platform {

// The folder of the helper's socket: /run/dorv; tests set DORV_HELPER_SOCKET_DIR.
std::filesystem::path helper_socket_dir();
// The helper's socket: "dorv-net-helper.sock" in that folder.
std::filesystem::path helper_socket_path();
// The machine-wide program folder holding the helper's files: /usr/local/lib/dorv; tests set
// DORV_HELPER_PROGRAM_DIR.
std::filesystem::path helper_program_dir();

}  // namespace dorv::platform
