// The credentials of the process at the other end of a connected Unix socket, as the kernel
// recorded them when that process connected. A process id looked up later could belong to another
// process by then; these cannot.
#pragma once

#include <sys/types.h>

#include <vector>

#include "dorv/common/error.hpp"

namespace dorv::platform {

struct PeerCredentials {
  uid_t uid = 0;
  gid_t gid = 0;
  pid_t pid = 0;                   // for logs only: never used to decide anything
  std::vector<gid_t> groups;       // supplementary groups at connect time
};

// SO_PEERCRED and SO_PEERGROUPS of a connected socket. Errors carry the call's name as context.
dorv::Result<PeerCredentials> peer_credentials(int fd);

}  // namespace dorv::platform
