// Async counting semaphore and mutex: waiters suspend instead of blocking a thread and are served
// first come, first served. Both are cancellable while waiting.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

namespace dorv::rt {

namespace detail {
class WaitNode;
}

class Semaphore {
 public:
  // Returns its permit to the semaphore when dropped.
  class Permit {
   public:
    Permit() = default;
    explicit Permit(Semaphore* s) : s_(s) {}
    Permit(Permit&& o) noexcept : s_(o.s_) { o.s_ = nullptr; }
    Permit& operator=(Permit&& o) noexcept;
    ~Permit() { release(); }
    void release();
    explicit operator bool() const { return s_ != nullptr; }

   private:
    Semaphore* s_ = nullptr;
  };

  explicit Semaphore(std::size_t permits) : permits_(permits) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  boost::asio::awaitable<Permit> acquire();
  Permit try_acquire();  // empty Permit when none is free
  void add_permits(std::size_t n);
  std::size_t available() const;

 private:
  friend class Permit;
  mutable std::mutex mu_;
  std::size_t permits_;
  std::deque<std::shared_ptr<detail::WaitNode>> waiters_;
};

class Mutex {
 public:
  using Guard = Semaphore::Permit;
  boost::asio::awaitable<Guard> lock() { return sem_.acquire(); }
  Guard try_lock() { return sem_.try_acquire(); }

 private:
  Semaphore sem_{1};
};

}  // namespace dorv::rt
