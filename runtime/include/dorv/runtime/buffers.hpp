// Byte buffers of the data path, reused on the thread that frees them: a record read from a local
// connection, sealed and sent, and a message read from the relay, opened and written, each borrow
// a buffer and give it back, so a steady stream allocates nothing per record. A session's tasks
// share one thread (their home), so what one gives back the next one takes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace dorv::rt {

// A buffer of exactly `size` bytes; bytes a reused buffer held before are left as they were.
std::vector<std::uint8_t> take_buffer(std::size_t size);

// Keeps `buf` for a later take_buffer on this thread (a bounded number of data-path sized ones;
// any other is freed).
void give_buffer(std::vector<std::uint8_t>&& buf);

}  // namespace dorv::rt
