// Counts the heap allocations of a test program: replaces the global operator new and delete, so
// one source file of the program includes it, and a test reads the count before and after.
#pragma once

#include <atomic>
#include <cstdlib>
#include <new>

namespace dorv_test {
inline std::atomic<long> heap_allocations{0};
}

void* operator new(std::size_t n) {
  dorv_test::heap_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
