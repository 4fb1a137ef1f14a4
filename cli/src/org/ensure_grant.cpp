/*
 * Renews this machine's operator grant when the one in the session context does not verify, and
 * logs a warning when that does not succeed. Without an org key there is nothing to check and it
 * returns at once.
 */
#include "org/ensure_grant.hpp"

#include "dorv/common/log.hpp"
#include "dorv/session/config.hpp"
#include "org/trust_names.hpp"
#include "dorv/session/relay.hpp"
#include "org/commands.hpp"

namespace dorv_cli::org {

boost::asio::awaitable<void> ensure_grant(dorv_session::SessionContext& ctx) {
  using dorv_session::has_valid_grant;
  using dorv_session::kTarget;
  if (!ctx.org_trust.org_key) co_return;
  if (has_valid_grant(*ctx.org_trust.org_key, ctx, ctx.org_trust)) co_return;
  auto cfg = dorv_session::config::load(ctx.config_path);
  if (cfg.ok()) {
    auto outcome = co_await announce_operator(ctx.config_path, *cfg);
    if (outcome.ok() && *outcome == AnnounceOutcome::SignedNow) {
      // The context still holds the trust from before the signing, so it is loaded again and must
      // verify before it replaces the old one.
      auto trust = load_org_trust(ctx.config_path);
      if (trust.ok() && trust->org_key && has_valid_grant(*trust->org_key, ctx, *trust)) {
        ctx.org_trust = std::move(*trust);
        co_return;
      }
    }
  }
  DORV_LOG_WARN(kTarget,
                "this machine holds an org key but no valid grant for its own operator key — devices in a locked "
                "org will refuse it. It is announced in the queue; an admin holding the org key has to run `dorv "
                "org operators`.");
}

}  // namespace dorv_cli::org
