/*
 * Hands out counted permits in arrival order: a caller that finds none queues a wait node, and a
 * returned permit goes to the oldest live waiter before any reaches the count.
 */
#include "dorv/runtime/sync.hpp"

#include "dorv/runtime/wait.hpp"

namespace dorv::rt {

Semaphore::Permit& Semaphore::Permit::operator=(Permit&& o) noexcept {
  if (this != &o) {
    release();
    s_ = o.s_;
    o.s_ = nullptr;
  }
  return *this;
}

void Semaphore::Permit::release() {
  if (s_) {
    s_->add_permits(1);
    s_ = nullptr;
  }
}

boost::asio::awaitable<Semaphore::Permit> Semaphore::acquire() {
  std::shared_ptr<detail::WaitNode> node;
  {
    std::lock_guard lk(mu_);
    // The queue check keeps a newcomer from overtaking earlier waiters.
    if (permits_ > 0 && waiters_.empty()) {
      --permits_;
      co_return Permit(this);
    }
    node = detail::make_wait_node();
    waiters_.push_back(node);
  }
  // A successful wake hands this waiter the permit directly.
  co_await detail::wait(node);
  co_return Permit(this);
}

Semaphore::Permit Semaphore::try_acquire() {
  std::lock_guard lk(mu_);
  if (permits_ > 0 && waiters_.empty()) {
    --permits_;
    return Permit(this);
  }
  return Permit();
}

void Semaphore::add_permits(std::size_t n) {
  std::lock_guard lk(mu_);
  while (n > 0) {
    if (waiters_.empty()) {
      permits_ += n;
      return;
    }
    auto w = std::move(waiters_.front());
    waiters_.pop_front();
    // A cancelled waiter returns false and uses up no permit: with n = 1 and a cancelled node
    // ahead of a live one, the live one gets it.
    if (w->fire()) --n;
  }
}

std::size_t Semaphore::available() const {
  std::lock_guard lk(mu_);
  return permits_;
}

}  // namespace dorv::rt
