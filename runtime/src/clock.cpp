/*
 * Gives time and sleeping from two sources: the real clocks with an Asio timer, and a manual clock
 * that moves when advance is called. A manual sleeper parks a wait node under its deadline;
 * advance moves both times, takes out the nodes now due and fires them after unlocking. One mutex
 * guards the times and the parked nodes.
 */
#include "dorv/runtime/clock.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <vector>

#include "dorv/runtime/wait.hpp"

namespace dorv::rt {

namespace asio = boost::asio;

boost::asio::awaitable<void> Clock::sleep_for(duration d) { co_await sleep_until(now() + d); }

namespace {
class SystemClock final : public Clock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point wall_now() const override { return std::chrono::system_clock::now(); }
  asio::awaitable<void> sleep_until(time_point deadline) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    co_await timer.async_wait(asio::use_awaitable);
  }
};
}  // namespace

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

ManualClock::ManualClock() : now_(std::chrono::steady_clock::now()), wall_(std::chrono::system_clock::now()) {}

Clock::time_point ManualClock::now() const {
  std::lock_guard lk(mu_);
  return now_;
}

std::chrono::system_clock::time_point ManualClock::wall_now() const {
  std::lock_guard lk(mu_);
  return wall_;
}

asio::awaitable<void> ManualClock::sleep_until(time_point deadline) {
  auto node = detail::make_wait_node();
  {
    std::lock_guard lk(mu_);
    // Checked under the same lock as the insert, so an advance cannot pass the deadline in between
    // and leave the sleeper parked.
    if (deadline <= now_) co_return;
    sleepers_.emplace(deadline, node);
  }
  co_await detail::wait(node);
}

void ManualClock::advance(duration d) {
  std::vector<std::shared_ptr<detail::WaitNode>> due;
  {
    std::lock_guard lk(mu_);
    now_ += d;
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    // A deadline equal to the new time is due: moving from 0 to 10 wakes sleepers at 5 and 10, not
    // 12.
    auto end = sleepers_.upper_bound(now_);
    for (auto it = sleepers_.begin(); it != end; ++it) due.push_back(std::move(it->second));
    sleepers_.erase(sleepers_.begin(), end);
  }
  for (auto& n : due) n->fire();
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard lk(mu_);
  std::size_t n = 0;
  // A cancelled sleeper stays in the map until its deadline passes, so done nodes are not counted.
  for (const auto& [t, node] : sleepers_)
    if (!node->done()) ++n;
  return n;
}

}  // namespace dorv::rt
