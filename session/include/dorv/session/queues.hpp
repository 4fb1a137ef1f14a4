// Queues between the tasks of an operator session whose receiver sees the end once every sender
// is gone: each sending end is a counted handle, and the last one to go closes the queue.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <utility>

#include "dorv/runtime/channel.hpp"
#include "dorv/turn/local_stream.hpp"

namespace dorv_session {

template <class T>
class QueueSender {
 public:
  QueueSender() = default;
  explicit QueueSender(std::shared_ptr<dorv::rt::Channel<T>> ch) : token_(std::make_shared<Token>(std::move(ch))) {}

  // Waits for room; false when the queue is closed (the item is dropped).
  boost::asio::awaitable<bool> send(T item) const {
    if (!token_) co_return false;
    co_return co_await token_->ch->send(std::move(item));
  }
  bool try_send(T& item) const { return token_ && token_->ch->try_send(item); }
  bool closed() const { return !token_ || token_->ch->is_closed(); }
  void reset() { token_.reset(); }
  explicit operator bool() const { return token_ != nullptr; }

 private:
  struct Token {
    explicit Token(std::shared_ptr<dorv::rt::Channel<T>> c) : ch(std::move(c)) {}
    ~Token() { ch->close(); }
    std::shared_ptr<dorv::rt::Channel<T>> ch;
  };
  std::shared_ptr<Token> token_;
};

template <class T>
struct Queue {
  std::shared_ptr<dorv::rt::Channel<T>> rx;
  QueueSender<T> tx;
};

template <class T>
Queue<T> make_queue(std::size_t capacity) {
  auto ch = dorv::rt::Channel<T>::bounded(capacity);
  return Queue<T>{ch, QueueSender<T>(ch)};
}

using LocalStream = dorv_turn::LocalStream;
using LocalStreamPtr = dorv_turn::LocalStreamPtr;
// The local-connection queue: 64 entries between the forwarders and the session.
inline constexpr std::size_t kLocalQueueCapacity = 64;
using LocalStreamQueue = dorv::rt::Channel<LocalStreamPtr>;
using LocalStreamSender = QueueSender<LocalStreamPtr>;

}  // namespace dorv_session
