// The background fetch of an operator session's TURN credentials: started before the device is
// resolved and the relay connection opened, awaited once they are in place.
#pragma once

#include <optional>
#include <string>

#include "dorv/runtime/task.hpp"
#include "dorv/turn/turn_config.hpp"
#include "turn_creds/turn_creds.hpp"

namespace dorv::main {

// Cached credentials when fresh, else one request whose answer is stored. Ends with none on any
// failure, which is dropped without a message: the session then goes without TURN.
dorv::rt::Task<std::optional<dorv_turn::TurnSettings>> fetch_turn_creds_task(
    dorv_cli::turn_creds::TurnCredsCache cache, std::string relay_url, std::string api_token);

}  // namespace dorv::main
