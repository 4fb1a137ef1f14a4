// The console's Ctrl+C notification. Nothing is installed until a command asks for it, so outside
// such a wait Ctrl+C ends the process at once.
#pragma once

#include <boost/asio/awaitable.hpp>

namespace dorv::rt {

// Completes when SIGINT arrives after the call; cancellable.
boost::asio::awaitable<void> ctrl_c();

}  // namespace dorv::rt
