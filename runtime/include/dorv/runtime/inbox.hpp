// One way for a loop to wait on several sources (a socket, a queue, a timer, a close signal).
//
// Each source runs as a task of its own (add_source: on the caller's home, so on the loop's thread)
// and hands what it got to a slot of its own: a Slot<T> (a queue of items, bounded or not) or a
// Flag (a raised bit). Putting into a slot rings the inbox's bell. The loop looks at its slots in
// the order it chooses, with calls that never wait (take), handles what it found, and waits for
// the bell (wait) only when every slot was empty:
//
//   for (;;) {
//     if (closed.take()) break;                      // first, whatever else is waiting
//     if (auto m = socket.take()) { ...; continue; }
//     if (tick.take()) { ...; continue; }
//     co_await inbox.wait();
//   }
//
// What this gives:
// - Nothing is lost while the loop is busy: the item stays in its slot, and a ring is remembered
//   until the next wait (any number of rings count as one; the loop looks again anyway).
// - Each source has its own place, so a burst of one kind cannot push another kind out; the loop
//   decides who goes first. A loop that takes one item of each kind per turn before it looks again
//   is served in turn; one that starts again from the top after each item gives its first slots
//   priority.
// - A full bounded slot makes its source wait (put), so a source never runs ahead of the loop by
//   more than the slot holds plus the item in its hand. try_put never waits.
// - Wake-ups between tasks of one home are deferred on that thread, never posted to another.
//
// Ending: stop() aborts every source and waits until each has unwound; the destructor aborts the
// sources still running (for a loop that is itself cancelled and never reaches stop()). Sources
// take their slots by value (the handles share their state), so one still unwinding after its
// inbox is gone touches nothing freed. Items still in a slot are dropped with its last handle.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dorv/runtime/channel.hpp"
#include "dorv/runtime/task.hpp"

namespace dorv::rt {

namespace detail {
// Remembers one ring for a single waiter.
class Bell {
 public:
  void ring();
  boost::asio::awaitable<void> wait();

 private:
  std::mutex mu_;
  bool rung_ = false;
  std::shared_ptr<WaitNode> waiter_;
};
}  // namespace detail

class Inbox {
 public:
  static constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

  // A source's queue into the loop. Copies share one queue.
  template <class T>
  class Slot {
   public:
    // Waits while the slot is full; false (the item dropped) once the slot is closed.
    // The wait holds its own share of the slot, so the handle may go while it is pending.
    boost::asio::awaitable<bool> put(T item) const { return put_into(ch_, bell_, std::move(item)); }
    // Never waits: false when full or closed, `item` left untouched then.
    bool try_put(T& item) const {
      if (!ch_->try_send(item)) return false;
      bell_->ring();
      return true;
    }
    // The oldest item, if any; never waits. A waiting put gets its room.
    std::optional<T> take() const { return ch_->try_recv(); }
    // Later puts fail, and a put waiting for room gives up; what is in the slot can still be taken.
    void close() const { ch_->close(); }

   private:
    friend class Inbox;
    static boost::asio::awaitable<bool> put_into(std::shared_ptr<Channel<T>> ch, std::shared_ptr<detail::Bell> bell,
                                                 T item) {
      const bool sent = co_await ch->send(std::move(item));
      if (sent) bell->ring();
      co_return sent;
    }
    Slot(std::shared_ptr<Channel<T>> ch, std::shared_ptr<detail::Bell> bell)
        : ch_(std::move(ch)), bell_(std::move(bell)) {}
    std::shared_ptr<Channel<T>> ch_;
    std::shared_ptr<detail::Bell> bell_;
  };

  // A bit a source raises (a tick, a close); raising it again before the loop took it adds nothing.
  class Flag {
   public:
    void raise() const;
    // True when raised since the last take; lowers it.
    bool take() const;

   private:
    friend class Inbox;
    Flag(std::shared_ptr<std::atomic<bool>> bit, std::shared_ptr<detail::Bell> bell)
        : bit_(std::move(bit)), bell_(std::move(bell)) {}
    std::shared_ptr<std::atomic<bool>> bit_;
    std::shared_ptr<detail::Bell> bell_;
  };

  Inbox();
  ~Inbox();
  Inbox(const Inbox&) = delete;
  Inbox& operator=(const Inbox&) = delete;

  // A new slot holding up to `capacity` items (kUnbounded: puts never wait).
  template <class T>
  Slot<T> slot(std::size_t capacity = 1) {
    return Slot<T>(capacity == kUnbounded ? Channel<T>::unbounded() : Channel<T>::bounded(capacity), bell_);
  }
  Flag flag();

  // Starts `body` as a source on the caller's home. Sources that have ended are let go as new ones
  // come, so a loop may start one per item (a reply pump per flow).
  void add_source(std::string name, boost::asio::awaitable<void> body);
  // Until a slot was put into (or a flag raised) since the last wait returned; at once when that
  // happened meanwhile. For the one loop that owns the inbox. Cancellable; a wake-up may be
  // spurious, so the loop looks at its slots again.
  boost::asio::awaitable<void> wait();
  // Aborts every source and waits until each has ended.
  boost::asio::awaitable<void> stop();
  // Aborts every source without waiting for them.
  void abort();

 private:
  std::shared_ptr<detail::Bell> bell_;
  std::vector<Task<void>> sources_;
};

}  // namespace dorv::rt
