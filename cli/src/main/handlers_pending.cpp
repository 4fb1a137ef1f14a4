// Handlers whose subsystems are not built yet. Each fails with one sentence that says so; the
// subsystem that carries a command replaces its entry here with the real one in its own file.
#include "main/dispatch.hpp"
#include "main/handlers.hpp"

namespace dorv::main {

// Parameters are named even where unused: GCC 12 mishandles unnamed by-value parameters of
// coroutines (their copies in the frame are destroyed from the wrong place).

namespace {

dorv::Error not_built(std::string_view what) {
  return dorv::Error(std::string(what) + " is not built into this version of dorv yet");
}

}  // namespace


Task<> run_net_up(std::string domain, std::string range, bool ipv6, const std::filesystem::path& config_path) {
  // The checks come first so a bad option is reported before anything else happens.
  DORV_CO_TRY(dorv_cli::config::load(config_path));
  DORV_CO_TRY(check_domain(domain, range, ipv6));
  co_return not_built("the virtual network");
}
Task<> run_net_status([[maybe_unused]] const Paths& a1) { co_return not_built("the virtual network"); }
Task<> run_net_down([[maybe_unused]] const Paths& a1) { co_return not_built("the virtual network"); }



}  // namespace dorv::main
