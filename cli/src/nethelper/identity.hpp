// Who is calling the helper, decided from the credentials the kernel recorded when the caller
// connected. Accounts are named in the helper's Windows-style form: users S-1-22-1-<uid>, groups
// S-1-22-2-<gid>. Administrators are root and the members of the sudo or wheel group.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dorv/platform/peer_cred.hpp"

namespace dorv_cli::nethelper {

struct CallerIdentity {
  std::string sid;
  bool is_admin = false;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // primary and supplementary
};

std::string user_sid(uid_t uid);
std::string group_sid(gid_t gid);

// An account named by a SID of the forms above; none for every other text.
struct Account {
  enum Kind { user, group } kind;
  std::uint32_t id;
};
std::optional<Account> account_of_sid(std::string_view sid);

// A SID entry of the configuration that may go into the socket's access list: "S-1-" and then
// only ASCII letters, digits and "-".
bool is_well_formed_sid(std::string_view sid);

CallerIdentity identify_caller(const dorv::platform::PeerCredentials& cred, const std::vector<gid_t>& admin_groups);

// The caller is the account `sid` names, or a member of the group it names (ASCII case ignored).
bool caller_matches_sid(const CallerIdentity& caller, std::string_view sid);

}  // namespace dorv_cli::nethelper
