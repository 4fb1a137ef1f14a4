#include "dorv/platform/file_acl.hpp"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace dorv::platform {

namespace {

// The kernel's form of the access-list attribute: a version word, then entries of tag, permission
// and id, ordered by tag and then by id.
constexpr std::uint32_t kAclVersion = 2;
constexpr std::uint16_t kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kGroup = 0x08, kMask = 0x10,
                        kOther = 0x20;
constexpr std::uint16_t kReadWrite = 0x4 | 0x2;
constexpr std::uint32_t kUndefinedId = 0xffffffff;

// The attribute is little-endian whatever the machine's own order.
void put_le(std::string& out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void put(std::string& out, std::uint16_t tag, std::uint16_t perm, std::uint32_t id) {
  put_le(out, tag, 2);
  put_le(out, perm, 2);
  put_le(out, id, 4);
}

}  // namespace

dorv::Result<void> set_read_write_access(const std::filesystem::path& path, std::vector<uid_t> users,
                                         std::vector<gid_t> groups) {
  std::sort(users.begin(), users.end());
  users.erase(std::unique(users.begin(), users.end()), users.end());
  std::sort(groups.begin(), groups.end());
  groups.erase(std::unique(groups.begin(), groups.end()), groups.end());

  if (::chmod(path.c_str(), S_IRUSR | S_IWUSR) != 0)
    return dorv::os_error(errno).context("setting the mode of " + path.string());
  if (users.empty() && groups.empty()) {
    // The mode says it all; an earlier access list would widen it, so it goes.
    if (::removexattr(path.c_str(), "system.posix_acl_access") != 0 && errno != ENODATA && errno != ENOTSUP)
      return dorv::os_error(errno).context("clearing the access list of " + path.string());
    return dorv::Ok{};
  }
  std::string acl;
  put_le(acl, kAclVersion, 4);
  put(acl, kUserObj, kReadWrite, kUndefinedId);
  for (uid_t u : users) put(acl, kUser, kReadWrite, u);
  put(acl, kGroupObj, 0, kUndefinedId);
  for (gid_t g : groups) put(acl, kGroup, kReadWrite, g);
  put(acl, kMask, kReadWrite, kUndefinedId);
  put(acl, kOther, 0, kUndefinedId);
  if (::setxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0)
    return dorv::os_error(errno).context("setting the access list of " + path.string());
  return dorv::Ok{};
}

}  // namespace dorv::platform
