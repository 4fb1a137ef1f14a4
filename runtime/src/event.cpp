#include "dorv/runtime/event.hpp"

#include "dorv/runtime/wait.hpp"

namespace dorv::rt {

void Event::set() {
  std::vector<std::shared_ptr<detail::WaitNode>> waiters;
  {
    std::lock_guard lk(mu_);
    if (set_) return;
    set_ = true;
    waiters.swap(waiters_);
  }
  for (auto& w : waiters) w->fire();
}

bool Event::is_set() const {
  std::lock_guard lk(mu_);
  return set_;
}

boost::asio::awaitable<void> Event::wait() {
  std::shared_ptr<detail::WaitNode> node;
  {
    std::lock_guard lk(mu_);
    if (set_) co_return;
    node = detail::make_wait_node();
    // Drop the nodes of waiters that were cancelled so a long-lived event does not grow.
    std::erase_if(waiters_, [](const auto& n) { return n->done(); });
    waiters_.push_back(node);
  }
  co_await detail::wait(node);
}

}  // namespace dorv::rt
