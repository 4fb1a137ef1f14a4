#include "dorv/runtime/runtime.hpp"

#include <openssl/crypto.h>
#include <algorithm>
#include <atomic>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/defer.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <list>
#include <thread>
#include <vector>

#include "dorv/platform/thread.hpp"
#include "dorv/runtime/task.hpp"
#include "dorv/runtime/wait.hpp"

namespace dorv::rt {

namespace asio = boost::asio;

namespace {
std::atomic<Runtime*> g_current{nullptr};
constexpr auto kBlockingKeepAlive = std::chrono::seconds(10);
// How long shutdown waits for the tasks it cancels to unwind.
constexpr auto kShutdownGrace = std::chrono::seconds(2);

void name_this_thread(const char* name) { dorv::platform::name_this_thread(name); }
}  // namespace

std::string describe_exception(std::exception_ptr e) {
  if (!e) return "unknown exception";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

void report_panic(std::string_view thread, std::exception_ptr e) {
  std::string line = "thread '" + std::string(thread) + "' panicked: " + describe_exception(e) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

dorv::Result<std::size_t> worker_count_from_env() {
  const char* v = std::getenv("DORV_WORKER_THREADS");
  if (!v) {
    unsigned n = std::thread::hardware_concurrency();
    return static_cast<std::size_t>(n == 0 ? 1 : n);
  }
  std::string s(v);
  std::size_t n = 0;
  bool ok = !s.empty() && s.size() <= 6;
  for (char c : s) {
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
    n = n * 10 + static_cast<std::size_t>(c - '0');
  }
  if (!ok || n == 0)
    return dorv::Error("DORV_WORKER_THREADS must be a whole number from 1 to 999999, not \"" + s + "\"");
  return n;
}

// ---- blocking pool ----

class BlockingPool : public std::enable_shared_from_this<BlockingPool> {
 public:
  explicit BlockingPool(std::size_t max) : max_(max == 0 ? 1 : max) {}

  void submit(std::shared_ptr<detail::TaskCore> core, std::function<void()> job) {
    std::unique_lock lk(mu_);
    if (shutdown_) {
      lk.unlock();
      core->abort();
      if (core->begin_blocking()) core->finish(nullptr);
      return;
    }
    jobs_.push_back({std::move(core), std::move(job)});
    // A woken thread counts as idle until it has taken its job: two jobs submitted back to back
    // with one idle thread must still get two threads.
    if (idle_ >= jobs_.size()) {
      cv_.notify_one();
    } else if (threads_ < max_) {
      ++threads_;
      // Started under the lock, which the thread takes first: its entry is complete before use.
      auto me = threads_list_.emplace(threads_list_.end());
      me->thread = std::thread([self = shared_from_this(), me] { self->run(me); });
    }
  }

  // Jobs that have not started are dropped (their tasks end as cancelled); running ones go on.
  // Idle threads are joined, so what their thread-local state holds (the TLS library keeps its
  // error queue and random generators there) is released before the process ends; a thread
  // still busy with a job is left to finish on its own.
  void shutdown() {
    std::deque<Job> dropped;
    std::vector<std::thread> idle;
    {
      std::lock_guard lk(mu_);
      shutdown_ = true;
      dropped.swap(jobs_);
      for (auto& t : threads_list_) {
        if (!t.thread.joinable()) continue;
        if (t.busy)
          t.thread.detach();
        else
          idle.push_back(std::move(t.thread));
      }
      cv_.notify_all();
    }
    for (auto& j : dropped) {
      j.core->abort();
      j.core->begin_blocking();
    }
    for (auto& t : idle) t.join();
  }

 private:
  struct Job {
    std::shared_ptr<detail::TaskCore> core;
    std::function<void()> fn;
  };

  struct PoolThread {
    std::thread thread;
    bool busy = false;
  };
  using ThreadEntry = std::list<PoolThread>::iterator;

  void run(ThreadEntry me) {
    name_this_thread("dorv-blocking");
    std::unique_lock lk(mu_);
    for (;;) {
      while (jobs_.empty() && !shutdown_) {
        ++idle_;
        bool woke = cv_.wait_for(lk, kBlockingKeepAlive, [&] { return !jobs_.empty() || shutdown_; });
        --idle_;
        if (!woke) break;
      }
      if (jobs_.empty()) {
        --threads_;
        // Shutdown joins or detaches the threads it finds; one that leaves on its own before
        // shutdown takes itself off the list.
        if (!shutdown_) {
          me->thread.detach();
          threads_list_.erase(me);
        }
        return;
      }
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      me->busy = true;
      lk.unlock();
      if (job.core->begin_blocking()) {
        std::exception_ptr err;
        try {
          job.fn();
        } catch (...) {
          err = std::current_exception();
        }
        job.fn = nullptr;
        job.core->finish(err);
      }
      job = Job{};
      lk.lock();
      me->busy = false;
    }
  }

  const std::size_t max_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  std::size_t threads_ = 0, idle_ = 0;
  std::list<PoolThread> threads_list_;
  bool shutdown_ = false;
};

// ---- runtime ----

// One worker: a thread and the event loop only it runs. Everything placed on it completes there.
struct Home {
  // Shut down apart from being destroyed, so that at the end every home's pending work is dropped
  // while the sockets it owns, whichever home they belong to, can still unregister.
  struct Loop : asio::io_context {
    using asio::io_context::io_context;
    using asio::execution_context::shutdown;
  };
  Loop ctx{1};  // one thread: its own posts go to a queue of that thread, unlocked
  asio::executor_work_guard<asio::io_context::executor_type> guard{asio::make_work_guard(ctx)};
  std::once_flag started;
  std::thread thread;
};

namespace {
// The home whose thread this is (null on every other thread).
thread_local Home* t_home = nullptr;
}  // namespace

struct Runtime::Impl {
  explicit Impl(const RuntimeOptions& o, std::size_t workers)
      : caller_driven(o.caller_driven), pool(std::make_shared<BlockingPool>(o.max_blocking_threads)) {
    for (std::size_t i = 0; i < workers; ++i) homes.push_back(std::make_unique<Home>());
  }

  // Starts the home's thread the first time something is placed on it.
  asio::any_io_executor use(Home& h) {
    std::call_once(h.started, [this, &h] {
      h.thread = std::thread([&h] {
        name_this_thread("dorv-worker");
        t_home = &h;
        // A plain handler (not a task) that throws is reported and the worker goes on.
        for (;;) {
          try {
            h.ctx.run();
            return;
          } catch (...) {
            report_panic("dorv-worker", std::current_exception());
          }
        }
      });
      std::lock_guard lk(started_mu);
      started_homes.push_back(&h);
    });
    return h.ctx.get_executor();
  }

  Home* own_home() const {
    for (const auto& h : homes)
      if (h.get() == t_home) return t_home;
    return nullptr;
  }

  std::vector<Home*> running_homes() {
    std::lock_guard lk(started_mu);
    return started_homes;
  }

  // Coroutine tasks started on the workers, so that shutdown can cancel those still running.
  void track(const std::shared_ptr<detail::TaskCore>& core) {
    std::vector<std::shared_ptr<detail::TaskCore>> released;  // let go of outside the lock
    std::lock_guard lk(tasks_mu);
    if (tasks.size() >= prune_at) {
      std::vector<std::weak_ptr<detail::TaskCore>> kept;
      for (auto& w : tasks) {
        auto c = w.lock();
        if (c && !c->is_finished()) kept.push_back(w);
        if (c) released.push_back(std::move(c));
      }
      tasks.swap(kept);
      prune_at = std::max<std::size_t>(64, tasks.size() * 2);
    }
    tasks.push_back(core);
  }

  // A task parked on one of our own waits (a channel, a mutex, an event) is held only by the
  // waiter it left there, which its own frame often keeps alive in turn: stopping the workers
  // would leave such frames, and all they own (sockets included), to the process exit. So every
  // task still running is cancelled and given a moment to unwind first; a task that does not end
  // within the grace is left as before.
  void cancel_tasks() {
    if (caller_driven) return cancel_driven_tasks();
    if (running_homes().empty()) return;
    const auto until = std::chrono::steady_clock::now() + kShutdownGrace;
    for (;;) {
      std::vector<std::shared_ptr<detail::TaskCore>> running;
      {
        std::lock_guard lk(tasks_mu);
        for (auto& w : tasks)
          if (auto c = w.lock(); c && !c->is_finished()) running.push_back(std::move(c));
      }
      if (running.empty() || std::chrono::steady_clock::now() >= until) return;
      for (auto& c : running) c->abort();  // a second abort of one task does nothing
      running.clear();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // The same for a caller-driven runtime, whose tasks unwind only while this thread runs them.
  void cancel_driven_tasks() {
    for (int round = 0; round < 100; ++round) {
      std::vector<std::shared_ptr<detail::TaskCore>> running;
      {
        std::lock_guard lk(tasks_mu);
        for (auto& w : tasks)
          if (auto c = w.lock(); c && !c->is_finished()) running.push_back(std::move(c));
      }
      for (auto& c : running) c->abort();
      running.clear();
      main_ctx.restart();
      if (main_ctx.poll() == 0) return;
    }
  }

  const bool caller_driven;
  std::mutex tasks_mu;
  std::vector<std::weak_ptr<detail::TaskCore>> tasks;
  std::size_t prune_at = 64;
  asio::io_context main_ctx{1};
  std::vector<std::unique_ptr<Home>> homes;
  std::atomic<std::size_t> next{0};
  std::mutex started_mu;
  std::vector<Home*> started_homes;
  std::shared_ptr<BlockingPool> pool;
};

dorv::Result<std::unique_ptr<Runtime>> Runtime::build(RuntimeOptions opts) {
  // The TLS library frees the thread-local state of a thread when the thread ends, unless its own
  // exit-time cleanup has already run. Starting it before any thread of ours exists orders that
  // cleanup after the runtime's end (exit handlers run in reverse), even when the runtime is a
  // static object torn down at exit.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
  std::size_t n = opts.worker_threads;
  if (opts.caller_driven) {
    n = 0;
  } else if (n == 0) {
    DORV_TRY_AS(n, worker_count_from_env());
  }
  Runtime* expected = nullptr;
  auto impl = std::make_unique<Impl>(opts, n);
  std::unique_ptr<Runtime> rt(new Runtime(std::move(impl)));
  if (!g_current.compare_exchange_strong(expected, rt.get()))
    return dorv::Error("a runtime already exists in this process");
  return rt;
}

Runtime::Runtime(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Runtime::~Runtime() {
  impl_->cancel_tasks();
  impl_->pool->shutdown();
  for (Home* h : impl_->running_homes()) {
    h->guard.reset();
    h->ctx.stop();
  }
  for (Home* h : impl_->running_homes()) h->thread.join();
  Runtime* self = this;
  g_current.compare_exchange_strong(self, nullptr);
  for (auto& h : impl_->homes) h->ctx.shutdown();  // drops the frames of tasks that never ended
  impl_.reset();
}

Runtime* Runtime::current() { return g_current.load(); }

std::size_t Runtime::worker_threads() const { return impl_->homes.size(); }

asio::any_io_executor Runtime::home() {
  if (impl_->caller_driven) return impl_->main_ctx.get_executor();
  Home* h = impl_->own_home();
  return impl_->use(h ? *h : *impl_->homes.front());
}

asio::any_io_executor Runtime::next_home() {
  if (impl_->caller_driven) return impl_->main_ctx.get_executor();
  const std::size_t i = impl_->next.fetch_add(1, std::memory_order_relaxed) % impl_->homes.size();
  return impl_->use(*impl_->homes[i]);
}

std::optional<asio::any_io_executor> Runtime::next_home_besides(const asio::any_io_executor& besides) {
  if (impl_->caller_driven || impl_->homes.size() < 2) return std::nullopt;
  const std::size_t n = impl_->homes.size();
  for (std::size_t tries = 0; tries < n; ++tries) {
    Home& h = *impl_->homes[impl_->next.fetch_add(1, std::memory_order_relaxed) % n];
    if (asio::any_io_executor(h.ctx.get_executor()) != besides) return impl_->use(h);
  }
  return std::nullopt;
}

std::size_t Runtime::run_until_idle() {
  if (!impl_->caller_driven) return 0;
  auto& ctx = impl_->main_ctx;
  std::size_t total = 0;
  for (;;) {
    ctx.restart();
    const std::size_t ran = ctx.poll();
    if (ran == 0) return total;
    total += ran;
  }
}

void Runtime::block_on_void(asio::awaitable<void> aw) {
  auto& ctx = impl_->main_ctx;
  ctx.restart();
  std::exception_ptr failure;
  bool done = false;
  asio::co_spawn(ctx, std::move(aw), [&](std::exception_ptr e) {
    failure = e;
    done = true;
  });
  // Keep the loop alive while the routine waits on work of other threads.
  auto guard = asio::make_work_guard(ctx);
  while (!done) {
    ctx.run_one();
  }
  guard.reset();
  ctx.poll();
  if (failure) std::rethrow_exception(failure);
}

// ---- tasks ----

namespace detail {

struct TaskCore::Impl {
  mutable std::mutex mu;
  End end = End::running;
  bool abort_requested = false;
  bool started = false;  // blocking jobs
  bool blocking = false;
  std::string panic;
  std::vector<std::shared_ptr<WaitNode>> waiters;
  asio::cancellation_signal signal;
  asio::any_io_executor executor;  // the task's home (coroutine tasks)
};

TaskCore::TaskCore(std::string name) : impl_(std::make_unique<Impl>()), name_(std::move(name)) {}
TaskCore::~TaskCore() = default;

void TaskCore::abort() {
  asio::any_io_executor ex;
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->end != End::running || impl_->abort_requested) return;
    impl_->abort_requested = true;
    ex = impl_->executor;
  }
  // The signal may only be emitted where the coroutine runs: on its home, after what runs now.
  if (ex)
    asio::defer(ex, [self = shared_from_this()] { self->impl_->signal.emit(asio::cancellation_type::terminal); });
}

bool TaskCore::is_finished() const {
  std::lock_guard lk(impl_->mu);
  return impl_->end != End::running;
}

TaskCore::End TaskCore::end() const {
  std::lock_guard lk(impl_->mu);
  return impl_->end;
}

std::string TaskCore::panic_message() const {
  std::lock_guard lk(impl_->mu);
  return impl_->panic;
}

dorv::Error TaskCore::join_error() const {
  std::lock_guard lk(impl_->mu);
  if (impl_->end == End::panicked)
    return dorv::Error("task panicked: " + impl_->panic).context(name_);
  return dorv::Error("task was cancelled").context(name_);
}

asio::awaitable<void> TaskCore::wait_finished() {
  auto node = make_wait_node();
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->end != End::running) co_return;
    impl_->waiters.push_back(node);
  }
  co_await wait(node);
}

bool TaskCore::begin_blocking() {
  std::vector<std::shared_ptr<WaitNode>> waiters;
  {
    std::lock_guard lk(impl_->mu);
    if (!impl_->abort_requested) {
      impl_->started = true;
      return true;
    }
    impl_->end = End::cancelled;
    waiters.swap(impl_->waiters);
  }
  for (auto& w : waiters) w->fire();
  return false;
}

// An aborted task unwinds with operation_aborted; when it was waiting on two operations at once
// (`a || b`), both end that way and arrive wrapped as one multiple_exceptions.
static bool is_abort(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    return se.code() == asio::error::operation_aborted;
  } catch (const asio::multiple_exceptions& me) {
    return me.first_exception() && is_abort(me.first_exception());
  } catch (...) {
  }
  return false;
}

void TaskCore::finish(std::exception_ptr e) {
  std::vector<std::shared_ptr<WaitNode>> waiters;
  bool panicked = false;
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->end != End::running) return;
    if (!e) {
      impl_->end = End::ok;
    } else {
      const bool cancelled = impl_->abort_requested && is_abort(e);
      if (cancelled) {
        impl_->end = End::cancelled;
      } else {
        impl_->end = End::panicked;
        impl_->panic = describe_exception(e);
        panicked = true;
      }
    }
    waiters.swap(impl_->waiters);
  }
  if (panicked) report_panic(impl_->blocking ? "dorv-blocking" : "dorv-worker", e);
  for (auto& w : waiters) w->fire();
}

void start_task(std::shared_ptr<TaskCore> core, asio::awaitable<void> body, asio::any_io_executor home) {
  Runtime* rt = Runtime::current();
  if (!rt) {
    core->finish(std::make_exception_ptr(std::logic_error("spawn without a runtime")));
    return;
  }
  auto ex = home ? std::move(home) : rt->home();
  {
    std::lock_guard lk(core->impl_->mu);
    core->impl_->executor = ex;
  }
  rt->impl().track(core);
  auto slot = core->impl_->signal.slot();
  asio::co_spawn(ex, std::move(body),
                 asio::bind_cancellation_slot(slot, [core](std::exception_ptr e) { core->finish(e); }));
}

void submit_blocking(std::shared_ptr<TaskCore> core, std::function<void()> job) {
  core->impl_->blocking = true;
  Runtime* rt = Runtime::current();
  if (!rt) {
    core->finish(std::make_exception_ptr(std::logic_error("spawn_blocking without a runtime")));
    return;
  }
  rt->impl().pool->submit(std::move(core), std::move(job));
}

}  // namespace detail
}  // namespace dorv::rt
