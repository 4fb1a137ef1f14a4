// The time base of every stored `checked_at` and `expires_at`.
#pragma once

#include <chrono>
#include <cstdint>

namespace dorv_session::util {

// Whole seconds since 1970-01-01 00:00:00 UTC; 0 when the clock is set before that.
uint64_t unix_now_secs();
// The same reading for a given instant.
uint64_t unix_secs_of(std::chrono::system_clock::time_point t);

// How old a stored time is: now minus `then`, or 0 when `then` lies in the future.
constexpr uint64_t age_secs(uint64_t then, uint64_t now) { return then < now ? now - then : 0; }

}  // namespace dorv_session::util
