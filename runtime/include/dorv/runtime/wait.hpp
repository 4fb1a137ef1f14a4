// The one waiting primitive the others are built from: a single waiter that is completed once,
// either by a notifier (success) or by cancellation of the waiting coroutine (operation_aborted).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

namespace dorv::rt::detail {

class WaitNode {
 public:
  WaitNode();
  ~WaitNode();
  WaitNode(const WaitNode&) = delete;
  WaitNode& operator=(const WaitNode&) = delete;

  // Completes the waiter with success. False when it had already completed (fired or cancelled),
  // so a notifier handing over a single item or permit can try the next waiter.
  bool fire();
  // True once fired or cancelled.
  bool done() const;

  struct Impl;
  std::unique_ptr<Impl> impl;
};

// A fresh node; its memory comes from the thread's reused blocks, so a wait that happens once per
// record (a pump waiting for the next chunk) does not go to the allocator each time.
std::shared_ptr<WaitNode> make_wait_node();

// Suspends until `node` is fired. Throws boost::system::system_error(operation_aborted) when the
// awaiting coroutine is cancelled first (e.g. its task was aborted).
boost::asio::awaitable<void> wait(std::shared_ptr<WaitNode> node);

}  // namespace dorv::rt::detail
