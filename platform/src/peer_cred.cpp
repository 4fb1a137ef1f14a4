/*
 * Asks the kernel who is at the other end of a Unix socket: user, group and process id first, then
 * the supplementary groups. If either step fails the caller gets an error, not a partial answer.
 */
#include "dorv/platform/peer_cred.hpp"

#include <sys/socket.h>

#include <cerrno>

namespace dorv::platform {

dorv::Result<PeerCredentials> peer_credentials(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
    return dorv::os_error(errno).context("SO_PEERCRED");
  PeerCredentials out{cred.uid, cred.gid, cred.pid, {}};
  // The group list is sized by asking: ERANGE reports the length it needs.
  std::vector<gid_t> groups(16);
  for (int tries = 0; tries < 4; ++tries) {
    socklen_t glen = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &glen) == 0) {
      groups.resize(glen / sizeof(gid_t));
      out.groups = std::move(groups);
      return out;
    }
    if (errno != ERANGE) return dorv::os_error(errno).context("SO_PEERGROUPS");
    // glen now holds the needed bytes: 80 with a 4-byte gid_t makes room for 21 groups.
    groups.resize(glen / sizeof(gid_t) + 1);
  }
  return dorv::Error("the caller's group list kept changing size").context("SO_PEERGROUPS");
}

}  // namespace dorv::platform
