// Where a session on a TURN path hands over to the move toward a direct path: what that task gets
// from the session (its id, first connect time, the outgoing control queue, the incoming control
// messages and the TURN side of the path), the hooks it talks to the agent through, and the call
// that starts it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "dorv/runtime/task.hpp"
#include "dorv/turn/path.hpp"
#include "dorv/turn/upgrade.hpp"
#include "dorv/session/socket_task.hpp"

namespace dorv_session {

struct UpgradeSeam {
  std::string sid;
  std::uint64_t connect_ms = 0;
  ControlSender outgoing;
  std::shared_ptr<SharedControlReceiver> incoming;
  std::shared_ptr<dorv_turn::SharedTurnPath> turn_path;
  // What the task moves; none: the data plane has nothing to move (then no task runs).
  std::optional<dorv_turn::UpgradeContext> context;
};

// The three hooks of the upgrade task: dp_candidates (gen 0, seq 1, 2, ... shared by every copy,
// done) with the wait for its dp_ack; dp_path with the session's first connectMs and the attempt
// count; and a fresh local address snapshot. Sends into a closed queue are dropped.
dorv_turn::UpgradeHooks upgrade_signal_hooks(std::string sid, std::uint64_t connect_ms, ControlSender outgoing,
                                             std::shared_ptr<SharedControlReceiver> incoming);

// The running upgrade task, or none when the data plane has nothing to move (then the session
// stays on its TURN path, and the incoming queue closes with the seam).
std::optional<dorv::rt::Task<void>> start_path_upgrade(UpgradeSeam seam);

}  // namespace dorv_session
