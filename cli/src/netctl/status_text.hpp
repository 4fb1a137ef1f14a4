// The lines `net status` prints for a running network's status reply.
#pragma once

#include <string>

#include "netctl/protocol.hpp"

namespace dorv_cli::netctl {

// Every line ends in a line feed; "last err" only with a last error, "problems:" only with
// problems, each with its message line (also when empty) and the hint of its kind.
std::string status_text(const Response::Status& st);

}  // namespace dorv_cli::netctl
