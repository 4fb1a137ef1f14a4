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

namespace detail {
void* take_block(std::size_t size);
void give_block(void* p, std::size_t size) noexcept;
}  // namespace detail

// An allocator for the state of an I/O operation that runs once per record (bind it to the
// completion token): the few last freed blocks of each thread are reused for the next operations
// of the same size, also for states too large for the I/O library's own reuse.
template <class T>
struct OpAllocator {
  using value_type = T;
  OpAllocator() = default;
  template <class U>
  OpAllocator(const OpAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(detail::take_block(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { detail::give_block(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const OpAllocator<U>&) const noexcept {
    return true;
  }
  template <class U>
  bool operator!=(const OpAllocator<U>&) const noexcept {
    return false;
  }
};

}  // namespace dorv::rt
