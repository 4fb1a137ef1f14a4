// Counts heap allocations around the frame codec: one per encode, one per decode with a payload.
#include <gtest/gtest.h>

#include "dorv/protocol/control/frame.hpp"
#include "support/alloc_count.hpp"

using namespace dorv_protocol::control;

namespace {

TEST(RelayFrameAllocations, OnePerEncodeAndPerDecode) {
  Bytes payload(16384, 0xAB);
  for (size_t size : {size_t{0}, size_t{1}, size_t{16384}}) {
    std::span<const std::uint8_t> p(payload.data(), size);
    long before = dorv_test::heap_allocations.load();
    Bytes msg = encode_frame(FrameKind::Data, 7, p);
    long after_encode = dorv_test::heap_allocations.load();
    EXPECT_EQ(after_encode - before, 1) << size;
    EXPECT_EQ(msg.capacity(), size + 5);
    auto f = decode_frame(msg);
    long after_decode = dorv_test::heap_allocations.load();
    ASSERT_TRUE(f);
    EXPECT_EQ(after_decode - after_encode, size == 0 ? 0 : 1) << size;
    EXPECT_EQ(f->payload.size(), size);
  }
}

}  // namespace
