// Placeholder dispatcher until the command-line model lands.
#include <cstdio>

#include "main/run_cli.hpp"

namespace dorv::main {

boost::asio::awaitable<dorv::Result<void>> run_cli() {
  co_return dorv::Error("this command is not built yet");
}

}  // namespace dorv::main
