// Threads as the operating system sees them: their names (shown by ps, top and debuggers) and a
// thread with a stack of a chosen size.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "dorv/common/error.hpp"

namespace dorv::platform {

// Names the calling thread; the kernel keeps at most 15 bytes of it.
void name_this_thread(const char* name);

// The calling thread's name; empty when it cannot be read.
std::string this_thread_name();

// The size of the calling thread's stack in bytes; 0 when it cannot be read.
std::size_t this_thread_stack_size();

// Runs `body` on a new thread with a stack of `stack_size` bytes and waits for it to end. `body`
// must not throw. Fails with the operating system's error when the thread cannot be started.
dorv::Result<void> run_on_thread(std::size_t stack_size, const std::function<void()>& body);

// The system's processors and its run queue's average over the last minute; nullopt when either
// cannot be read.
struct CpuLoad {
  int cpus = 0;
  double load = 0;
};
std::optional<CpuLoad> cpu_load();

// A thread that runs `body` until it returns, started by start(); join() (or the destructor)
// waits for it. `body` must not throw.
class Thread {
 public:
  static dorv::Result<std::unique_ptr<Thread>> start(const char* name, std::function<void()> body);
  ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  void join();

 private:
  Thread() = default;
  std::function<void()> body_;
  std::string name_;
  unsigned long handle_ = 0;
  bool joinable_ = false;
};

}  // namespace dorv::platform
