/*
 * Converts system clock times to whole Unix seconds, dropping the fraction and giving 0 for times
 * before the epoch, where the unsigned result would otherwise wrap.
 */
#include "dorv/session/clock.hpp"

namespace dorv_session::util {

uint64_t unix_secs_of(std::chrono::system_clock::time_point t) {
  const auto since = t.time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

uint64_t unix_now_secs() { return unix_secs_of(std::chrono::system_clock::now()); }

}  // namespace dorv_session::util
