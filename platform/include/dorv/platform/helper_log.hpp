// Opening the helper's log file for appending. The helper runs as root, so its folder is created
// when missing and must belong to this account and be writable by nobody else: another user must
// not be able to make it, or to put a link in it that points root's writes elsewhere.
#pragma once

#include <string>

namespace dorv::platform {

// An open descriptor, or -1 when the folder is unsafe or the file cannot be opened.
int open_helper_log(const std::string& path);

}  // namespace dorv::platform
