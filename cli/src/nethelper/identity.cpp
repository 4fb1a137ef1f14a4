/*
 * Translates between Unix account ids and SID text, and matches a caller against such text.
 * identify_caller turns the kernel's credentials into a CallerIdentity; caller_matches_sid later
 * parses an entry with account_of_sid and compares numbers, so letter case and leading zeros in
 * the entry make no difference.
 */
#include "nethelper/identity.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace dorv_cli::nethelper {

std::string user_sid(uid_t uid) { return "S-1-22-1-" + std::to_string(uid); }
std::string group_sid(gid_t gid) { return "S-1-22-2-" + std::to_string(gid); }

std::optional<Account> account_of_sid(std::string_view sid) {
  auto upper = [](std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
  };
  const std::string s = upper(sid);
  Account::Kind kind;
  std::string_view rest;
  if (s.rfind("S-1-22-1-", 0) == 0) kind = Account::user;
  else if (s.rfind("S-1-22-2-", 0) == 0) kind = Account::group;
  else return std::nullopt;
  // Both prefixes are 9 characters long, so one offset serves users and groups.
  rest = std::string_view(s).substr(9);
  // Ten digits at most cannot overflow 64 bits, so the from_chars result needs no check.
  // S-1-22-1-4294967296 passes here and is refused by the range test below.
  if (rest.empty() || rest.size() > 10 || !std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint64_t id = 0;
  std::from_chars(rest.data(), rest.data() + rest.size(), id);
  if (id > 0xffffffffu) return std::nullopt;
  return Account{kind, static_cast<std::uint32_t>(id)};
}

// Tests the form only: S-1-5-18 passes here, yet account_of_sid finds no account in it.
bool is_well_formed_sid(std::string_view sid) {
  if (sid.rfind("S-1-", 0) != 0) return false;
  return std::all_of(sid.begin(), sid.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

CallerIdentity identify_caller(const dorv::platform::PeerCredentials& cred, const std::vector<gid_t>& admin_groups) {
  CallerIdentity id;
  id.uid = cred.uid;
  id.gid = cred.gid;
  id.sid = user_sid(cred.uid);
  id.groups = cred.groups;
  // The credentials' list may lack the primary group. Adding it lets the administrator test and
  // caller_matches_sid look at a single list.
  if (std::find(id.groups.begin(), id.groups.end(), cred.gid) == id.groups.end()) id.groups.push_back(cred.gid);
  id.is_admin = cred.uid == 0 || std::any_of(id.groups.begin(), id.groups.end(), [&](gid_t g) {
                  return std::find(admin_groups.begin(), admin_groups.end(), g) != admin_groups.end();
                });
  return id;
}

bool caller_matches_sid(const CallerIdentity& caller, std::string_view sid) {
  auto a = account_of_sid(sid);
  if (!a) return false;
  if (a->kind == Account::user) return a->id == caller.uid;
  return std::find(caller.groups.begin(), caller.groups.end(), a->id) != caller.groups.end();
}

}  // namespace dorv_cli::nethelper
