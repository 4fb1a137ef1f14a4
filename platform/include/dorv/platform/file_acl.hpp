// Access to a file by mode bits plus POSIX ACL entries for named users and groups.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <vector>

#include "dorv/common/error.hpp"

namespace dorv::platform {

// Gives the owner read and write, the named users and groups read and write, and nobody else
// anything (the file's own group included). Replaces the file's access list as a whole.
dorv::Result<void> set_read_write_access(const std::filesystem::path& path, std::vector<uid_t> users,
                                         std::vector<gid_t> groups);

}  // namespace dorv::platform
