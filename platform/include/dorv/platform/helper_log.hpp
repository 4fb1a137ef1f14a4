// Opening the helper's log file for appending. The helper runs as root, so its folder is created
// when missing and must belong to this account and be writable by nobody else: another user must
// not be able to make it, or to put a link in it that points root's writes elsewhere.
#pragma once

#include <string>
#include <string_view>

namespace dorv::platform {

// An open descriptor, or -1 when the folder is unsafe or the file cannot be opened.
int open_helper_log(const std::string& path);

// Appends `text` to a log descriptor in as few writes as the kernel allows (one for a line, so
// lines of several writers never interleave). A log that cannot be written is no error.
void append_log(int fd, std::string_view text);

// Closes a log descriptor.
void close_log(int fd);

}  // namespace dorv::platform
