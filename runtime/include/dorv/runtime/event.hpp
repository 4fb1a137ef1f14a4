// A one-shot wake-all signal: any number of coroutines wait until it is set, once, for good.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <vector>

namespace dorv::rt {

namespace detail {
class WaitNode;
}

class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void set();
  bool is_set() const;
  // Returns at once when set; cancellable.
  boost::asio::awaitable<void> wait();

 private:
  mutable std::mutex mu_;
  bool set_ = false;
  std::vector<std::shared_ptr<detail::WaitNode>> waiters_;
};

}  // namespace dorv::rt
