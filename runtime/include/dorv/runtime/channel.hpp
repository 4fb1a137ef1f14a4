// Multi-producer, multi-consumer channels. Bounded: send waits while `capacity` items are queued.
// Unbounded: send never waits. After close() sends fail and receivers drain what is left, then get
// nullopt. Share one Channel (e.g. through a shared_ptr) between the two sides.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "dorv/runtime/wait.hpp"

namespace dorv::rt {

namespace detail {
// A first-in first-out store that reuses its slots: once it has grown to the most items it held at
// once, pushing and popping allocate nothing.
template <class T>
class Ring {
 public:
  bool empty() const { return count_ == 0; }
  std::size_t size() const { return count_; }
  void push_back(T item) {
    if (count_ == slots_.size()) grow();
    slots_[(head_ + count_) % slots_.size()].emplace(std::move(item));
    ++count_;
  }
  T& front() { return *slots_[head_]; }
  void pop_front() {
    slots_[head_].reset();
    head_ = (head_ + 1) % slots_.size();
    --count_;
  }

 private:
  void grow() {
    std::vector<std::optional<T>> bigger(slots_.empty() ? 4 : slots_.size() * 2);
    for (std::size_t i = 0; i < count_; ++i) bigger[i] = std::move(slots_[(head_ + i) % slots_.size()]);
    slots_.swap(bigger);
    head_ = 0;
  }
  std::vector<std::optional<T>> slots_;
  std::size_t head_ = 0, count_ = 0;
};
}  // namespace detail

template <class T>
class Channel {
 public:
  static std::shared_ptr<Channel> bounded(std::size_t capacity) {
    return std::make_shared<Channel>(capacity == 0 ? 1 : capacity);
  }
  static std::shared_ptr<Channel> unbounded() {
    return std::make_shared<Channel>(std::numeric_limits<std::size_t>::max());
  }
  explicit Channel(std::size_t capacity) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // False (and the item dropped) when the channel is closed. A send that finds room allocates
  // nothing beyond the queue's own storage.
  boost::asio::awaitable<bool> send(T item) {
    for (;;) {
      std::shared_ptr<detail::WaitNode> node;
      {
        std::lock_guard lk(mu_);
        if (closed_) co_return false;
        if (items_.size() < capacity_) {
          items_.push_back(std::move(item));
          wake_one(receivers_);
          co_return true;
        }
        node = detail::make_wait_node();
        senders_.push_back(node);
      }
      co_await detail::wait(std::move(node));
    }
  }

  // False when full or closed; `item` is left untouched then.
  bool try_send(T& item) {
    std::lock_guard lk(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(item));
    wake_one(receivers_);
    return true;
  }

  // Moves items from `items`, starting at `first`, while there is room, under one lock; gives the
  // index of the first item left behind (`items.size()` when all went in, `first` when the
  // channel is full or closed). The items taken are left moved-from.
  std::size_t try_send_many(std::vector<T>& items, std::size_t first = 0) {
    std::lock_guard lk(mu_);
    if (closed_) return first;
    std::size_t i = first;
    for (; i < items.size() && items_.size() < capacity_; ++i) {
      items_.push_back(std::move(items[i]));
      wake_one(receivers_);
    }
    return i;
  }

  // Appends what is queued, up to `max` items, to `out` under one lock; gives how many.
  std::size_t try_recv_many(std::vector<T>& out, std::size_t max) {
    std::lock_guard lk(mu_);
    std::size_t n = 0;
    for (; n < max && !items_.empty(); ++n) {
      out.push_back(std::move(items_.front()));
      items_.pop_front();
      wake_one(senders_);
    }
    return n;
  }

  // The next item; nullopt once the channel is closed and drained. Allocates nothing when an item
  // is waiting.
  boost::asio::awaitable<std::optional<T>> recv() {
    for (;;) {
      std::shared_ptr<detail::WaitNode> node;
      {
        std::lock_guard lk(mu_);
        if (auto v = pop_locked()) co_return v;
        if (closed_) co_return std::nullopt;
        node = detail::make_wait_node();
        receivers_.push_back(node);
      }
      co_await detail::wait(std::move(node));
    }
  }

  std::optional<T> try_recv() {
    std::lock_guard lk(mu_);
    return pop_locked();
  }

  void close() {
    std::deque<std::shared_ptr<detail::WaitNode>> s, r;
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      s.swap(senders_);
      r.swap(receivers_);
    }
    for (auto& n : s) n->fire();
    for (auto& n : r) n->fire();
  }
  bool is_closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  std::size_t size() const {
    std::lock_guard lk(mu_);
    return items_.size();
  }

 private:
  std::optional<T> pop_locked() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> v(std::move(items_.front()));
    items_.pop_front();
    wake_one(senders_);
    return v;
  }
  static void wake_one(std::deque<std::shared_ptr<detail::WaitNode>>& q) {
    while (!q.empty()) {
      auto n = std::move(q.front());
      q.pop_front();
      if (n->fire()) return;
    }
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  bool closed_ = false;
  detail::Ring<T> items_;
  std::deque<std::shared_ptr<detail::WaitNode>> senders_, receivers_;
};

}  // namespace dorv::rt
