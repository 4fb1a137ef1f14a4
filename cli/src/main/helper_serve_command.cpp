// `dorv net helper-serve`: the helper runs on a thread of the blocking pool, with a runtime of
// its own, and its result is the command's.
#include "dorv/runtime/task.hpp"
#include "main/handlers.hpp"
#include "nethelper/server.hpp"

namespace dorv::main {

Task<> run_net_helper_serve() {
  co_return co_await rt::run_blocking("helper task", [] { return dorv_cli::nethelper::run_dispatcher(); });
}

}  // namespace dorv::main
