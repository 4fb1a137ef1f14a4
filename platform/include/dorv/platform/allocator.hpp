// Tuning of the process's memory allocator.
#pragma once

namespace dorv::platform {

// Makes every thread allocate from the one main heap instead of a heap per thread. The console runs
// a session's work on one thread; the other threads (workers that come and go, the blocking pool,
// the name resolver) then no longer each keep a heap of their own resident. Call before the first
// thread starts.
void use_one_allocator_heap();

}  // namespace dorv::platform
