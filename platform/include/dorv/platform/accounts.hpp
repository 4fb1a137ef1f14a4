// Who counts as an administrator here, and whether this process runs elevated.
#pragma once

#include <sys/types.h>

#include <vector>

namespace dorv::platform {

// The ids of the administrators' groups that exist on this machine ("sudo", "wheel").
std::vector<gid_t> admin_group_ids();

// This process runs with effective uid 0.
bool is_elevated();

// This process was started by a service manager (systemd sets INVOCATION_ID for its services).
bool started_by_service_manager();

}  // namespace dorv::platform
