// Running a program again with root rights, through sudo or pkexec and an argument list (never a
// shell), so no character of an argument can change what runs.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "dorv/common/error.hpp"

namespace dorv::platform {

// "sudo" when standard input is a terminal or no desktop session is there, else "pkexec". Test
// builds read DORV_ELEVATOR: a program run as `<it> <program> <args>...`.
std::string elevation_program();

// Runs `program` with `args` through elevation_program(), with the console's standard handles, and
// returns its exit code. Fails when the elevating program cannot be started.
dorv::Result<int> run_elevated(const std::filesystem::path& program, const std::vector<std::string>& args);

}  // namespace dorv::platform
