// An injectable clock for timers that run minutes or hours: code takes a Clock&, production passes
// system_clock(), tests pass a ManualClock and advance it without waiting.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>

namespace dorv::rt {

namespace detail {
class WaitNode;
}

class Clock {
 public:
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  // Monotonic time, for deadlines.
  virtual time_point now() const = 0;
  // Wall-clock time, for timestamps kept in files.
  virtual std::chrono::system_clock::time_point wall_now() const = 0;
  // Cancellable sleeps.
  virtual boost::asio::awaitable<void> sleep_until(time_point deadline) = 0;
  boost::asio::awaitable<void> sleep_for(duration d);
};

// The real clock: steady_clock, system_clock and Asio timers on the awaiting coroutine's executor.
Clock& system_clock();

// Time stands still until advance(); sleepers whose deadline has passed are then woken.
class ManualClock final : public Clock {
 public:
  ManualClock();
  time_point now() const override;
  std::chrono::system_clock::time_point wall_now() const override;
  boost::asio::awaitable<void> sleep_until(time_point deadline) override;
  void advance(duration d);
  // How many coroutines are currently asleep on this clock (tests wait for this before advancing).
  std::size_t sleepers() const;

 private:
  mutable std::mutex mu_;
  time_point now_;
  std::chrono::system_clock::time_point wall_;
  std::multimap<time_point, std::shared_ptr<detail::WaitNode>> sleepers_;
};

}  // namespace dorv::rt
