#include "dorv/runtime/buffers.hpp"

#include <cstdlib>
#include <new>
#include <utility>

namespace dorv::rt {

namespace {

// Enough for the records in flight between one stream's reader and the socket's writer; beyond
// it a burst's buffers go back to the allocator.
constexpr std::size_t kKeptBuffers = 64;
// Data-path buffers: a record of up to 16 KiB with its frame around it, up to a few of them.
constexpr std::size_t kSmallest = 4 * 1024;
constexpr std::size_t kLargest = 256 * 1024;
constexpr std::size_t kGrain = 1024;

struct Store {
  std::vector<std::vector<std::uint8_t>> kept;
};

Store& store() {
  thread_local Store s;
  return s;
}

// Freed operation states kept per thread, each with its size.
constexpr std::size_t kKeptBlocks = 8;
struct Block {
  void* p = nullptr;
  std::size_t size = 0;
};
struct Blocks {
  Block kept[kKeptBlocks];
  ~Blocks() {
    for (auto& b : kept) ::operator delete(b.p);
  }
};
Blocks& blocks() {
  thread_local Blocks b;
  return b;
}

}  // namespace

namespace detail {

void* take_block(std::size_t size) {
  for (auto& b : blocks().kept)
    if (b.p && b.size == size) return std::exchange(b.p, nullptr);
  return ::operator new(size);
}

void give_block(void* p, std::size_t size) noexcept {
  for (auto& b : blocks().kept)
    if (!b.p) {
      b = Block{p, size};
      return;
    }
  ::operator delete(p);
}

}  // namespace detail

std::vector<std::uint8_t> take_buffer(std::size_t size) {
  auto& kept = store().kept;
  for (std::size_t i = kept.size(); i > 0; --i) {
    if (kept[i - 1].capacity() < size) continue;
    std::vector<std::uint8_t> buf = std::move(kept[i - 1]);
    if (i != kept.size()) kept[i - 1] = std::move(kept.back());
    kept.pop_back();
    buf.resize(size);
    return buf;
  }
  // Rounded up, so buffers of nearly the same size (a sealed frame, a message read) serve each other.
  std::vector<std::uint8_t> buf;
  buf.reserve(size < kSmallest ? kSmallest : (size + kGrain - 1) / kGrain * kGrain);
  buf.resize(size);
  return buf;
}

void give_buffer(std::vector<std::uint8_t>&& buf) {
  auto& kept = store().kept;
  const std::size_t cap = buf.capacity();
  if (cap < kSmallest || cap > kLargest || kept.size() >= kKeptBuffers) {
    std::vector<std::uint8_t>().swap(buf);
    return;
  }
  if (kept.capacity() == 0) kept.reserve(kKeptBuffers);
  kept.push_back(std::move(buf));
}

}  // namespace dorv::rt
