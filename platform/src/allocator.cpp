/*
 * Caps glibc malloc at one arena, which all threads then share.
 */
#include "dorv/platform/allocator.hpp"

#include <malloc.h>

namespace dorv::platform {

void use_one_allocator_heap() { (void)::mallopt(M_ARENA_MAX, 1); }

}  // namespace dorv::platform
