/*
 * Reads the group database, the effective user id and the environment afresh on each call.
 */
#include "dorv/platform/accounts.hpp"

#include <grp.h>
#include <unistd.h>

#include <cstdlib>

namespace dorv::platform {

std::vector<gid_t> admin_group_ids() {
  std::vector<gid_t> out;
  for (const char* name : {"sudo", "wheel"}) {
    group g{};
    group* found = nullptr;
    std::vector<char> buf(16384);
    // A group that is missing or cannot be read is skipped, so the list may be empty.
    if (::getgrnam_r(name, &g, buf.data(), buf.size(), &found) == 0 && found) out.push_back(found->gr_gid);
  }
  return out;
}

bool is_elevated() { return ::geteuid() == 0; }

bool started_by_service_manager() {
  const char* id = std::getenv("INVOCATION_ID");
  return id && *id;
}

}  // namespace dorv::platform
