// Reads and writes of the process's standard input and output (or any descriptor handed over in
// their place, such as a pipe). Each call waits until it is done, so callers run it on the
// blocking pool. The descriptors are used as they are: their blocking mode, which they share with
// the programs they came from (a terminal, the shell), is never changed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "dorv/common/error.hpp"

namespace dorv::platform {

inline constexpr int kStandardInput = 0;
inline constexpr int kStandardOutput = 1;

// One read of at most `buf.size()` bytes; 0 at the end of input. Interruptions are retried, and a
// descriptor that was left non-blocking is waited on instead of failing.
dorv::Result<std::size_t> read_stream(int fd, std::span<std::uint8_t> buf);

// All of `data`, in as many writes as it takes; interruptions and a descriptor left non-blocking
// as for read_stream. A reader that went away is an error (the process ignores SIGPIPE).
dorv::Result<void> write_stream(int fd, std::span<const std::uint8_t> data);

}  // namespace dorv::platform
