// Sender-counted queues: a Channel whose sending ends are counted handles, so the receiver sees the
// end (nullopt) once every sender is gone; the last handle to go closes the channel. A sender
// learns that the receiving side has gone when the channel is closed while it still holds its
// handle (`closed`): the receiving side closes the channel when it stops listening.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <utility>

#include "dorv/runtime/channel.hpp"

namespace dorv::rt {

template <class T>
class QueueSender {
 public:
  QueueSender() = default;
  explicit QueueSender(std::shared_ptr<Channel<T>> ch) : token_(std::make_shared<Token>(std::move(ch))) {}

  // Waits for room; false when the queue is closed (the item is dropped).
  boost::asio::awaitable<bool> send(T item) const {
    if (!token_) co_return false;
    co_return co_await token_->ch->send(std::move(item));
  }
  // Never waits: false when full or closed, `item` left untouched then.
  bool try_send(T& item) const { return token_ && token_->ch->try_send(item); }
  // True for an empty handle, or once the receiving side closed the queue.
  bool closed() const { return !token_ || token_->ch->is_closed(); }
  void reset() { token_.reset(); }
  explicit operator bool() const { return token_ != nullptr; }

 private:
  struct Token {
    explicit Token(std::shared_ptr<Channel<T>> c) : ch(std::move(c)) {}
    ~Token() { ch->close(); }
    std::shared_ptr<Channel<T>> ch;
  };
  std::shared_ptr<Token> token_;
};

template <class T>
struct Queue {
  std::shared_ptr<Channel<T>> rx;
  QueueSender<T> tx;
};

template <class T>
Queue<T> make_queue(std::size_t capacity) {
  auto ch = Channel<T>::bounded(capacity);
  return Queue<T>{ch, QueueSender<T>(ch)};
}

template <class T>
Queue<T> make_unbounded_queue() {
  auto ch = Channel<T>::unbounded();
  return Queue<T>{ch, QueueSender<T>(ch)};
}

}  // namespace dorv::rt
