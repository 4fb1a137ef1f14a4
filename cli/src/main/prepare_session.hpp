// Everything an operator session needs before it can negotiate a data plane, gathered in one
// routine that overlaps the slow parts: the TURN credentials are fetched by a task of their own
// while the device is resolved and the relay is reached. A stale device-id cache entry is
// repaired on the way.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "dorv/session/config.hpp"
#include "dorv/runtime/task.hpp"
#include "dorv/common/error.hpp"
#include "dorv/turn/turn_config.hpp"
#include "dorv/session/identity.hpp"
#include "dorv/session/relay_ws.hpp"
#include "turn_creds/turn_creds.hpp"

namespace dorv::main {

struct PreparedSession {
  std::shared_ptr<dorv_session::RelaySocket> socket;  // open, hello sent
  std::string device_id;
  dorv_session::SessionContext context;
  dorv_cli::turn_creds::TurnCredsCache turn_cache;
  // The credentials' fetch, still running when the session starts: a session reads the device's
  // first answer without waiting for it, and joins it only where it needs the credentials.
  dorv::rt::Task<std::optional<dorv_turn::TurnSettings>> turn;
};

boost::asio::awaitable<dorv::Result<PreparedSession>> prepare_operator_session(std::filesystem::path config_path,
                                                                               dorv_session::config::Config cfg,
                                                                               std::string device);

}  // namespace dorv::main
