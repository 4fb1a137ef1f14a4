#include "dorv/runtime/wait.hpp"

#include "dorv/runtime/buffers.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <optional>

namespace dorv::rt::detail {

namespace asio = boost::asio;
using Handler = asio::any_completion_handler<void(boost::system::error_code)>;

struct WaitNode::Impl {
  static void* operator new(std::size_t size) { return take_block(size); }
  static void operator delete(void* p, std::size_t size) noexcept { give_block(p, size); }
  std::mutex mu;
  bool completed = false;  // fired or cancelled
  bool fired = false;
  std::optional<Handler> handler;
  asio::any_io_executor executor;  // where the handler completes
};

namespace {
// Completes `h` on its own executor. The cancellation slot is cleared there too, because slots may
// only be touched from the context of the operation's owner. Deferred: on the waiter's own thread
// it runs once the notifier's handler is done, from that thread's queue, with no lock handed over
// and no thread woken; from another thread it is one post.
void complete(Handler h, const asio::any_io_executor& ex, boost::system::error_code ec) {
  asio::defer(ex, [h = std::move(h), ec]() mutable {
    auto slot = asio::get_associated_cancellation_slot(h);
    if (slot.is_connected()) slot.clear();
    std::move(h)(ec);
  });
}
}  // namespace

WaitNode::WaitNode() : impl(new Impl) {}

std::shared_ptr<WaitNode> make_wait_node() { return std::allocate_shared<WaitNode>(OpAllocator<WaitNode>()); }
WaitNode::~WaitNode() = default;

bool WaitNode::fire() {
  std::optional<Handler> h;
  {
    std::lock_guard lk(impl->mu);
    if (impl->completed) return false;
    impl->completed = true;
    impl->fired = true;
    h.swap(impl->handler);
  }
  if (h) complete(std::move(*h), impl->executor, {});
  return true;
}

bool WaitNode::done() const {
  std::lock_guard lk(impl->mu);
  return impl->completed;
}

boost::asio::awaitable<void> wait(std::shared_ptr<WaitNode> node) {
  auto init = [node](auto raw) {
    asio::any_io_executor ex = asio::get_associated_executor(raw);
    Handler h(std::move(raw));
    std::unique_lock lk(node->impl->mu);
    if (node->impl->completed) {
      bool fired = node->impl->fired;
      lk.unlock();
      complete(std::move(h), ex, fired ? boost::system::error_code{} : asio::error::operation_aborted);
      return;
    }
    auto slot = asio::get_associated_cancellation_slot(h);
    if (slot.is_connected()) {
      std::weak_ptr<WaitNode> weak = node;
      slot.assign([weak](asio::cancellation_type) {
        auto n = weak.lock();
        if (!n) return;
        std::optional<Handler> taken;
        {
          std::lock_guard lk2(n->impl->mu);
          if (n->impl->completed) return;
          n->impl->completed = true;
          taken.swap(n->impl->handler);
        }
        if (taken) complete(std::move(*taken), n->impl->executor, asio::error::operation_aborted);
      });
    }
    node->impl->handler.emplace(std::move(h));
    node->impl->executor = ex;
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      init, asio::use_awaitable);
}

}  // namespace dorv::rt::detail
