// Counts heap allocations around the frame codec: one per encode, one per decode with a payload.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "dorv/protocol/control/frame.hpp"

namespace {
std::atomic<long> g_allocs{0};
}

void* operator new(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

using namespace dorv_protocol::control;

namespace {

TEST(RelayFrameAllocations, OnePerEncodeAndPerDecode) {
  Bytes payload(16384, 0xAB);
  for (size_t size : {size_t{0}, size_t{1}, size_t{16384}}) {
    std::span<const std::uint8_t> p(payload.data(), size);
    long before = g_allocs.load();
    Bytes msg = encode_frame(FrameKind::Data, 7, p);
    long after_encode = g_allocs.load();
    EXPECT_EQ(after_encode - before, 1) << size;
    EXPECT_EQ(msg.capacity(), size + 5);
    auto f = decode_frame(msg);
    long after_decode = g_allocs.load();
    ASSERT_TRUE(f);
    EXPECT_EQ(after_decode - after_encode, size == 0 ? 0 : 1) << size;
    EXPECT_EQ(f->payload.size(), size);
  }
}

}  // namespace
