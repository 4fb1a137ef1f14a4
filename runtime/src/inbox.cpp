#include "dorv/runtime/inbox.hpp"

#include <algorithm>

#include "dorv/runtime/wait.hpp"

namespace dorv::rt {

namespace detail {

void Bell::ring() {
  std::shared_ptr<WaitNode> waiter;
  {
    std::lock_guard lk(mu_);
    if (!waiter_) {
      rung_ = true;
      return;
    }
    waiter = std::move(waiter_);
  }
  if (waiter->fire()) return;
  // The waiter was cancelled meanwhile: keep the ring for the next wait.
  std::lock_guard lk(mu_);
  rung_ = true;
}

boost::asio::awaitable<void> Bell::wait() {
  std::shared_ptr<WaitNode> node;
  {
    std::lock_guard lk(mu_);
    if (rung_) {
      rung_ = false;
      co_return;
    }
    node = make_wait_node();
    waiter_ = node;
  }
  co_await detail::wait(std::move(node));
}

}  // namespace detail

void Inbox::Flag::raise() const {
  bit_->store(true, std::memory_order_release);
  bell_->ring();
}

bool Inbox::Flag::take() const { return bit_->exchange(false, std::memory_order_acq_rel); }

Inbox::Inbox() : bell_(std::make_shared<detail::Bell>()) {}

Inbox::~Inbox() { abort(); }

void Inbox::abort() {
  for (auto& s : sources_) s.abort();
}

Inbox::Flag Inbox::flag() { return Flag(std::make_shared<std::atomic<bool>>(false), bell_); }

void Inbox::add_source(std::string name, boost::asio::awaitable<void> body) {
  std::erase_if(sources_, [](const Task<void>& t) { return t.is_finished(); });
  sources_.push_back(spawn(std::move(name), std::move(body)));
}

boost::asio::awaitable<void> Inbox::wait() { return bell_->wait(); }

boost::asio::awaitable<void> Inbox::stop() {
  abort();
  // Joined from a local list: a source cannot add another while it unwinds, but the loop's owner
  // may drop the inbox as soon as this returns.
  auto sources = std::move(sources_);
  sources_.clear();
  for (auto& s : sources) (void)co_await s.join();
}

}  // namespace dorv::rt
