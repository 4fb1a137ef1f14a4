// The `org lock off` command as the dispatcher calls it.
#include <cstdio>

#include "main/handlers.hpp"
#include "org/lock_off.hpp"

namespace dorv_cli::org {

Task<> lock_off(const std::filesystem::path& config_path, const Config& cfg, bool yes) {
  co_return co_await run_lock_off(config_path, cfg.relay_url, cfg.api_token, yes, Console{stdout, stderr, stdin});
}

}  // namespace dorv_cli::org
