// Where a session on a TURN path hands over to the move toward a direct path: what that task gets
// from the session (its id, first connect time, the outgoing control queue, the incoming control
// messages and the TURN side of the path) and the call that starts it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "dorv/runtime/task.hpp"
#include "dorv/turn/path.hpp"
#include "dorv/session/socket_task.hpp"

namespace dorv_cli::operator_ {

struct UpgradeSeam {
  std::string sid;
  std::uint64_t connect_ms = 0;
  ControlSender outgoing;
  std::shared_ptr<SharedControlReceiver> incoming;
  std::shared_ptr<dorv_turn::SharedTurnPath> turn_path;
};

// The running upgrade task, or none when this build does not move sessions off TURN (then the
// session stays on its TURN path, and the incoming queue closes with the seam).
std::optional<dorv::rt::Task<void>> start_path_upgrade(UpgradeSeam seam);

}  // namespace dorv_cli::operator_
