/*
 * Wakes every waiter registered at that moment, and builds an event on top. Waiting has two steps,
 * registering and then suspending, so a condition can be checked in between. A wake empties the
 * list, so each registration is woken at most once.
 */
#include "dorv/runtime/event.hpp"

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "dorv/runtime/wait.hpp"

namespace dorv::rt {

namespace asio = boost::asio;

WakeAll::Waiter WakeAll::register_waiter() {
  auto node = detail::make_wait_node();
  std::lock_guard lock(mu_);
  waiters_.push_back(node);
  return Waiter(this, std::move(node));
}

void WakeAll::wake_all() {
  std::vector<std::shared_ptr<detail::WaitNode>> woken;
  {
    std::lock_guard lock(mu_);
    woken.swap(waiters_);
  }
  for (auto& n : woken) n->fire();
}

void WakeAll::unregister(const std::shared_ptr<detail::WaitNode>& node) {
  std::lock_guard lock(mu_);
  // Finds nothing if wake_all has already taken the node.
  std::erase(waiters_, node);
}

WakeAll::Waiter::~Waiter() {
  if (node_ && owner_) owner_->unregister(node_);
}

asio::awaitable<void> WakeAll::Waiter::wait() { co_await detail::wait(node_); }

asio::awaitable<bool> WakeAll::Waiter::wait_until(std::chrono::steady_clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  auto sleep = [](std::chrono::steady_clock::time_point at) -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, at);
    co_await timer.async_wait(asio::use_awaitable);
  };
  // Whichever ends first cancels the other. Index 0 is the node, so a passed deadline gives false.
  auto r = co_await (detail::wait(node_) || sleep(deadline));
  co_return r.index() == 0;
}

void Event::set() {
  if (set_.exchange(true, std::memory_order_acq_rel)) return;
  signal_.wake_all();
}

asio::awaitable<void> Event::wait() {
  // Registered before the flag is checked: a set between check and registration would otherwise
  // wake nobody and be missed.
  auto waiter = signal_.register_waiter();
  if (is_set()) co_return;
  co_await waiter.wait();
}

}  // namespace dorv::rt
