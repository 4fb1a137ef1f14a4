// The check an operator session runs before its handshake: this machine's operator grant is
// current, or it is announced to the org's operator queue.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "dorv/session/identity.hpp"

namespace dorv_cli::org {

// Makes sure this machine's operator grant is current; never fails the session. Passed to the
// session as its `ensure_grant`.
boost::asio::awaitable<void> ensure_grant(dorv_session::SessionContext& ctx);

}  // namespace dorv_cli::org
