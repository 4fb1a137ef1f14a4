// The multi-thread runtime one process builds once: the thread that builds it drives one top-level
// routine (block_on) while spawned tasks run on worker threads and blocking jobs on a growable pool.
//
// Every worker is a home: one thread running its own event loop. A task and the I/O objects it
// makes live on one home, so the tasks of one session hand work to each other without a lock
// handoff or a thread wake-up. A task spawned on a worker stays on that worker's home; one spawned
// from any other thread (the block_on thread, the blocking pool) goes to the first home. Code that
// spreads independent work (one session per accepted connection) places it on purpose, on
// next_home(). A home's thread starts when the first thing is placed on it, so a command that
// spawns nothing pays for no thread, and one that uses one home for one.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>

#include "dorv/common/error.hpp"

namespace dorv::rt {

struct RuntimeOptions {
  std::size_t worker_threads = 0;       // 0: from DORV_WORKER_THREADS, else one per logical processor
  std::size_t max_blocking_threads = 512;
  // For tests: no worker threads. Spawned tasks run on the thread that built the runtime, and only
  // while it is in block_on() or run_until_idle(); with a ManualClock a test starts its tasks,
  // advances the clock and checks what happened, without waiting on other threads. Blocking jobs
  // still run on the pool.
  bool caller_driven = false;
};

// Worker count rule: DORV_WORKER_THREADS when set (a whole number ≥ 1), else the number of logical
// processors. An unusable value is an error.
dorv::Result<std::size_t> worker_count_from_env();

class Runtime {
 public:
  // Builds the runtime; the calling thread becomes the one that block_on drives.
  static dorv::Result<std::unique_ptr<Runtime>> build(RuntimeOptions opts = {});
  // Shuts down: cancels the tasks still running and waits briefly for them to unwind, then stops
  // and joins the workers; running blocking jobs are left to end.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The runtime of this process, or null before it is built / after it is dropped.
  static Runtime* current();

  std::size_t worker_threads() const;
  // The executor of the calling thread's home: the worker's own when called on a worker, else the
  // first home's. I/O objects made on it complete on that home's thread. A caller-driven runtime
  // has one home, the thread that drives it.
  boost::asio::any_io_executor home();
  // The next home in turn, for work placed apart from its spawner's.
  boost::asio::any_io_executor next_home();
  // The next home in turn other than the one `besides` runs on, for work that should run beside
  // what lives there rather than in turn with it; nothing when there is no other (one worker, or a
  // caller-driven runtime).
  std::optional<boost::asio::any_io_executor> next_home_besides(const boost::asio::any_io_executor& besides);

  // Caller-driven runtimes only: runs every task and handler that can go on, and whatever they wake
  // in turn, until nothing can; gives how many handlers ran. Call it from the thread that built the
  // runtime, outside block_on().
  std::size_t run_until_idle();

  // Runs `aw` on the calling thread to its end; rethrows an exception that escaped it.
  template <class T>
  T block_on(boost::asio::awaitable<T> aw) {
    std::optional<std::conditional_t<std::is_void_v<T>, dorv::Ok, T>> out;
    block_on_void(store(std::move(aw), out));
    if constexpr (!std::is_void_v<T>) return std::move(*out);
  }

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  explicit Runtime(std::unique_ptr<Impl> impl);
  void block_on_void(boost::asio::awaitable<void> aw);
  template <class T, class O>
  static boost::asio::awaitable<void> store(boost::asio::awaitable<T> aw, O& out) {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(aw);
      out.emplace();
    } else {
      out.emplace(co_await std::move(aw));
    }
  }
  std::unique_ptr<Impl> impl_;
};

// Writes the panic report of an exception that escaped on `thread` to standard error:
// "thread 'NAME' panicked: WHAT".
void report_panic(std::string_view thread, std::exception_ptr e);
std::string describe_exception(std::exception_ptr e);

}  // namespace dorv::rt
