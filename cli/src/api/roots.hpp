// The public root certificate authorities the program carries, embedded when it is built.
#pragma once

#include <string_view>

namespace dorv_cli::api {

// The PEM bundle of built-in roots (many certificates back to back).
std::string_view builtin_roots_pem();

}  // namespace dorv_cli::api
