// The `org` commands as the dispatcher calls them: each hands its arguments and the console to
// the body that lives with the org signing key.
#include <cstdio>

#include "main/handlers.hpp"
#include "org/announce.hpp"
#include "org/approve.hpp"
#include "org/custodians.hpp"
#include "org/sweep.hpp"

namespace dorv_cli::org {

namespace {
// The streams are matched to Console's fields by position, so their order here matters. Each
// command builds its own Console at the call.
Console console() { return Console{stdout, stderr, stdin}; }
}  // namespace

// config_path and cfg are references, and a coroutine frame keeps just the reference, so the
// caller must keep both objects alive until the task has finished. The same goes for the reference
// parameters of the commands below.
Task<AnnounceOutcome> announce_operator(const std::filesystem::path& config_path, const Config& cfg) {
  co_return co_await announce(config_path, cfg.relay_url, cfg.api_token, console());
}

// yes and revoke_old_tokens are both bool, so swapping them would still compile; their order has
// to match run_lock_init.
Task<> lock_init(const std::filesystem::path& config_path, const Config& cfg, bool yes, bool revoke_old_tokens) {
  co_return co_await run_lock_init(config_path, cfg, yes, revoke_old_tokens, console());
}

Task<> lock_status(const std::filesystem::path& config_path, const Config& cfg, bool json) {
  co_return co_await run_lock_status(config_path, cfg, json, console());
}

// The device text is taken by value so that the frame owns it while the task runs; it is moved on
// because nothing here reads it again.
Task<> approve(const std::filesystem::path& config_path, const Config& cfg, std::string device) {
  co_return co_await run_approve(config_path, cfg, std::move(device), console());
}

Task<> approve_all(const std::filesystem::path& config_path, const Config& cfg, bool yes) {
  co_return co_await run_approve_all(config_path, cfg, yes, console());
}

Task<> operators(const std::filesystem::path& config_path, const Config& cfg) {
  co_return co_await run_operators(config_path, cfg.relay_url, cfg.api_token, console());
}

Task<> forget_operator(const std::filesystem::path& config_path, const Config& cfg, std::string operator_key) {
  (void)config_path;
  // This command works from the relay URL and token alone; the cast above keeps the compiler quiet
  // about the unread config_path.
  co_return co_await run_forget_operator(cfg.relay_url, cfg.api_token, std::move(operator_key), console());
}

// run_whoami is called without co_await, and what it returns becomes the task's result. No Config
// is taken, so neither relay URL nor token is handed over.
Task<> whoami(const std::filesystem::path& config_path) { co_return run_whoami(config_path, console()); }

Task<> sign_operator(const std::filesystem::path& config_path, std::string operator_key,
                     std::optional<std::string> label) {
  // operator_key is passed without a move and stays in this frame for the whole call, while label
  // is given away.
  co_return run_sign_operator(config_path, operator_key, std::move(label), console());
}

Task<> custodian_add(const std::filesystem::path& config_path, const Config& cfg, std::string operator_key,
                     std::optional<std::string> label, bool yes) {
  co_return co_await run_custodian_add(config_path, cfg.relay_url, cfg.api_token, std::move(operator_key),
                                       std::move(label), yes, console());
}

Task<> custodian_list(const std::filesystem::path& config_path, const Config& cfg) {
  co_return co_await run_custodian_list(config_path, cfg.relay_url, cfg.api_token, console());
}

Task<> custodian_remove(const std::filesystem::path& config_path, const Config& cfg, std::string operator_key) {
  (void)config_path;
  co_return co_await run_custodian_remove(cfg.relay_url, cfg.api_token, std::move(operator_key), console());
}

Task<> custodian_recover(const std::filesystem::path& config_path, const Config& cfg) {
  co_return co_await run_custodian_recover(config_path, cfg.relay_url, cfg.api_token, console());
}

Task<> recover(const std::filesystem::path& config_path, const Config& cfg, std::optional<std::string> secret,
               std::optional<std::string> check) {
  // An option the user left out travels on as an empty optional, so its absence is dealt with in
  // run_recover.
  co_return co_await run_recover(config_path, cfg.relay_url, cfg.api_token, std::move(secret), std::move(check),
                                 console());
}

Task<> trust(const std::filesystem::path& config_path, std::string grant) {
  co_return run_trust(config_path, grant, console());
}

}  // namespace dorv_cli::org
