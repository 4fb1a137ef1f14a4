// The top-level command routine: sets up logging, parses the command line, finds the
// configuration path and runs the one command of this process; gives its exit status (help and
// parse refusals included), or the error that ends it with status 1.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "dorv/common/error.hpp"

namespace dorv::main {

boost::asio::awaitable<dorv::Result<int>> run_cli();

}  // namespace dorv::main
