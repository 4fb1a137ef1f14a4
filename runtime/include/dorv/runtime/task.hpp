// Tasks: coroutines spawned onto the runtime's worker threads, and closures run on the blocking
// pool. A Task<T> handle can be awaited (join) or aborted; dropping it detaches the task. Joining a
// task that was aborted or panicked gives an error whose context is the task's name
// ("ssh task": "task was cancelled").
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "dorv/common/error.hpp"

namespace dorv::rt {

namespace detail {

template <class T>
struct IsResult : std::false_type {};
template <class U>
struct IsResult<dorv::Result<U>> : std::true_type {};

class WaitNode;

// The part of a task's shared state that does not depend on its value type.
class TaskCore : public std::enable_shared_from_this<TaskCore> {
 public:
  enum class End { running, ok, cancelled, panicked };
  explicit TaskCore(std::string name);
  virtual ~TaskCore();

  const std::string& name() const { return name_; }
  void abort();
  bool is_finished() const;
  End end() const;
  std::string panic_message() const;
  boost::asio::awaitable<void> wait_finished();
  // The join error for a task that did not run to its end.
  dorv::Error join_error() const;

  // Used by the spawning code only.
  void finish(std::exception_ptr e);
  bool begin_blocking();  // false when aborted before it started
  struct Impl;
  std::unique_ptr<Impl> impl_;

 private:
  std::string name_;
};

template <class T>
struct TaskState : TaskCore {
  using TaskCore::TaskCore;
  std::optional<std::conditional_t<std::is_void_v<T>, dorv::Ok, T>> value;
};

// Starts `body` on `home` (a runtime home's executor); an empty executor means the spawner's home.
void start_task(std::shared_ptr<TaskCore> core, boost::asio::awaitable<void> body,
                boost::asio::any_io_executor home);
void submit_blocking(std::shared_ptr<TaskCore> core, std::function<void()> job);

template <class T>
boost::asio::awaitable<void> run_into(boost::asio::awaitable<T> aw, std::shared_ptr<TaskState<T>> st) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(aw);
    st->value.emplace();
  } else {
    st->value.emplace(co_await std::move(aw));
  }
}

}  // namespace detail

// What join() gives: a task returning Result<U> joins to Result<U> (join errors merged in);
// any other T joins to Result<T>.
template <class T>
using JoinResult = std::conditional_t<detail::IsResult<T>::value, T,
                                      std::conditional_t<std::is_void_v<T>, dorv::Result<void>, dorv::Result<T>>>;

template <class T>
class [[nodiscard]] Task {
 public:
  Task() = default;
  explicit Task(std::shared_ptr<detail::TaskState<T>> st) : st_(std::move(st)) {}

  bool valid() const { return st_ != nullptr; }
  const std::string& name() const { return st_->name(); }
  // Requests cancellation. A coroutine task is cancelled at its next suspension point; a blocking
  // task that has not started yet never starts; one that runs goes on to its end.
  void abort() {
    if (st_) st_->abort();
  }
  bool is_finished() const { return st_ && st_->is_finished(); }

  // Waits for the task's end. Call once: the value is moved out.
  boost::asio::awaitable<JoinResult<T>> join() { return join_state(st_); }

 private:
  // Takes the state by value so the handle may go away while the join is pending.
  static boost::asio::awaitable<JoinResult<T>> join_state(std::shared_ptr<detail::TaskState<T>> st) {
    co_await st->wait_finished();
    if (st->end() != detail::TaskCore::End::ok) co_return JoinResult<T>(st->join_error());
    if constexpr (std::is_void_v<T>) {
      co_return JoinResult<T>();
    } else {
      co_return JoinResult<T>(std::move(*st->value));
    }
  }
  std::shared_ptr<detail::TaskState<T>> st_;
};

// Runs `aw` on the spawner's home (see runtime.hpp). Pass what the coroutine needs as parameters:
// the captures of a temporary lambda die before the task runs.
template <class T>
Task<T> spawn(std::string name, boost::asio::awaitable<T> aw) {
  auto st = std::make_shared<detail::TaskState<T>>(std::move(name));
  detail::start_task(st, detail::run_into(std::move(aw), st), {});
  return Task<T>(st);
}

// Runs `aw` on the given home (Runtime::home() or next_home()) instead of the spawner's.
template <class T>
Task<T> spawn_on(boost::asio::any_io_executor home, std::string name, boost::asio::awaitable<T> aw) {
  auto st = std::make_shared<detail::TaskState<T>>(std::move(name));
  detail::start_task(st, detail::run_into(std::move(aw), st), std::move(home));
  return Task<T>(st);
}

// Runs `fn` on the blocking pool (threads created on demand up to the pool's bound, idle ones
// retire after a while). For waits that can last long: console prompts, child processes.
template <class F>
auto spawn_blocking(std::string name, F fn) -> Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  auto st = std::make_shared<detail::TaskState<R>>(std::move(name));
  auto job = std::make_shared<F>(std::move(fn));
  detail::submit_blocking(st, [st, job]() {
    if constexpr (std::is_void_v<R>) {
      (*job)();
      st->value.emplace();
    } else {
      st->value.emplace((*job)());
    }
  });
  return Task<R>(st);
}

// spawn_blocking and join in one: `DORV_CO_TRY_AS(auto code, co_await run_blocking("ssh task", f))`.
template <class F>
auto run_blocking(std::string name, F fn) -> boost::asio::awaitable<JoinResult<std::invoke_result_t<F&>>> {
  auto t = spawn_blocking(std::move(name), std::move(fn));
  co_return co_await t.join();
}

}  // namespace dorv::rt
