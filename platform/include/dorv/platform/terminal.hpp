// The console terminal: whether a stream is one, and reading a line with its echo off.
#pragma once

#include <cstdio>
#include <optional>
#include <string>

#include "dorv/common/error.hpp"

namespace dorv::platform {

bool is_terminal(std::FILE* f);

// Reads one line from `in` (a terminal) with the terminal's echo switched off, and switches it
// back on afterwards, also when the read fails. At most `max` bytes are kept; nothing at the end
// of input. The caller wipes the text when it is a secret.
dorv::Result<std::optional<std::string>> read_line_without_echo(std::FILE* in, std::size_t max);

}  // namespace dorv::platform
