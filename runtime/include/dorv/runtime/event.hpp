// Wake-all signals: any number of coroutines wait until another party wakes them all.
//
// WakeAll remembers nothing: a waiter registers first, then tests its condition, then waits, so a
// wake-up between the test and the wait is not lost, and one before the registration does not
// count. Event is the one-shot form built on it: set once, for good; a wait after the set returns
// at once.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

namespace dorv::rt {

namespace detail {
class WaitNode;
}

class WakeAll {
 public:
  class Waiter {
   public:
    Waiter(Waiter&&) noexcept = default;
    Waiter& operator=(Waiter&&) noexcept = default;
    ~Waiter();
    // Completes at the first wake_all after registration. Cancellable.
    boost::asio::awaitable<void> wait();
    // True when woken, false when `deadline` (steady_clock, a timer on the caller's executor) came
    // first.
    boost::asio::awaitable<bool> wait_until(std::chrono::steady_clock::time_point deadline);

   private:
    friend class WakeAll;
    Waiter(WakeAll* owner, std::shared_ptr<detail::WaitNode> node) : owner_(owner), node_(std::move(node)) {}
    WakeAll* owner_;
    std::shared_ptr<detail::WaitNode> node_;
  };

  WakeAll() = default;
  WakeAll(const WakeAll&) = delete;
  WakeAll& operator=(const WakeAll&) = delete;

  // The waiter must not outlive the signal.
  Waiter register_waiter();
  void wake_all();

 private:
  void unregister(const std::shared_ptr<detail::WaitNode>& node);
  std::mutex mu_;
  std::vector<std::shared_ptr<detail::WaitNode>> waiters_;
};

class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void set();
  bool is_set() const { return set_.load(std::memory_order_acquire); }
  // Returns at once when set; cancellable.
  boost::asio::awaitable<void> wait();

 private:
  std::atomic<bool> set_{false};
  WakeAll signal_;
};

}  // namespace dorv::rt
