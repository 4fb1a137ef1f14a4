#include "org/ensure_grant.hpp"

#include "dorv/common/log.hpp"
#include "dorv/session/config.hpp"
#include "dorv/session/org_trust.hpp"
#include "dorv/session/relay.hpp"
#include "org/commands.hpp"

namespace dorv_cli::org {

boost::asio::awaitable<void> ensure_grant(dorv_cli::operator_::SessionContext& ctx) {
  using dorv_cli::operator_::has_valid_grant;
  using dorv_cli::operator_::kTarget;
  if (!ctx.org_trust.org_key) co_return;
  if (has_valid_grant(*ctx.org_trust.org_key, ctx, ctx.org_trust)) co_return;
  auto cfg = config::load(ctx.config_path);
  if (cfg.ok()) {
    auto outcome = co_await announce_operator(ctx.config_path, *cfg);
    if (outcome.ok() && *outcome == AnnounceOutcome::SignedNow) {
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
