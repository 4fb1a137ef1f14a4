// The top-level command routine: sets up logging, parses the command line, finds the
// configuration path and runs the one command of this process.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "dorv/common/error.hpp"

namespace dorv::main {

boost::asio::awaitable<dorv::Result<void>> run_cli();

}  // namespace dorv::main
