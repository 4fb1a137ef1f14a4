#include "main/frame.hpp"

#include <boost/asio/awaitable.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "dorv/common/log.hpp"
#include "dorv/platform/allocator.hpp"
#include "dorv/platform/std_streams.hpp"
#include "dorv/platform/test_seams.hpp"
#include "dorv/platform/thread.hpp"
#include "dorv/runtime/event.hpp"
#include "dorv/runtime/runtime.hpp"
#include "dorv/runtime/task.hpp"
#include "main/logging.hpp"
#include "main/run_cli.hpp"

namespace dorv::main {

namespace {

constexpr size_t kMainStackSize = 16 * 1024 * 1024;

std::vector<std::string>& args_store() {
  static std::vector<std::string> args;
  return args;
}

std::atomic<bool> g_end_with_command{false};

// Prints the outcome's report, flushes every output and gives the process's exit status.
int finish(const dorv::Result<int>& outcome) {
  dorv::log::flush();
  std::cout.flush();
  std::fflush(stdout);
  if (outcome.ok()) {
    std::cerr.flush();
    std::fflush(stderr);
    return *outcome;
  }
  std::string report = outcome.error().report();
  std::fwrite(report.data(), 1, report.size(), stderr);
  std::fflush(stderr);
  return 1;
}

struct ThreadOutcome {
  std::optional<dorv::Result<int>> result;
  bool panicked = false;
};

void main_thread_entry(ThreadOutcome* out) {
  dorv::platform::name_this_thread("dorv-main");
  try {
    out->result.emplace(main_thread_body());
  } catch (...) {
    rt::report_panic("dorv-main", std::current_exception());
    out->panicked = true;
  }
}

boost::asio::awaitable<void> park(std::shared_ptr<rt::Event> never) { co_await never->wait(); }

// Test-only hook: DORV_TEST_FRAME makes the frame run a canned routine instead of the command
// routine, so the frame's reports and threads can be checked through the real program.
boost::asio::awaitable<dorv::Result<int>> frame_test_routine(std::string mode) {
  if (mode == "ok") co_return 0;
  if (mode == "error0") co_return dorv::Error("frame test failure");
  if (mode == "error1") co_return dorv::Error("inner cause").context("frame test failure");
  if (mode == "error2")
    co_return dorv::Error("second cause").context("first cause").context("frame test failure");
  if (mode == "panic") throw std::runtime_error("frame test panic");
  if (mode == "stack") {
    // Where the routine runs: the thread's name and stack size.
    std::printf("%s %zu\n", dorv::platform::this_thread_name().c_str(), dorv::platform::this_thread_stack_size());
    co_return 0;
  }
  if (mode == "wait") {
    // Blocks on the blocking pool until standard input closes.
    auto r = co_await rt::run_blocking("prompt task", [] {
      std::uint8_t buf[256];
      for (;;) {
        auto n = dorv::platform::read_stream(dorv::platform::kStandardInput, buf);
        if (!n.ok() || *n == 0) break;
      }
    });
    if (!r.ok()) co_return std::move(r).error();
    co_return 0;
  }
  if (mode == "log") {
    init_logging();
    using dorv::log::Level;
    for (const char* target : {"dorv_cli::frame_test", "turn::client"})
      for (Level l : {Level::error, Level::warn, Level::info, Level::debug, Level::trace})
        dorv::log::event(l, target, std::string(dorv::log::level_name(l)) + " event", {{"n", "1"}});
    co_return 0;
  }
  if (mode.rfind("quick", 0) == 0) {
    // Ends without taking the runtime down, with a task still parked on a worker.
    end_process_with_command();
    auto parked = rt::spawn("parked task", park(std::make_shared<rt::Event>()));
    (void)parked;
    std::fputs("flushed at the quick end", stdout);
    if (mode == "quick-error") co_return dorv::Error("quick end failure");
    co_return std::atoi(mode.c_str() + 5);
  }
  if (mode.rfind("exit", 0) == 0) {
    std::fputs("flushed before exit", stdout);
    co_return std::atoi(mode.c_str() + 4);
  }
  co_return dorv::Error("unknown DORV_TEST_FRAME mode \"" + mode + "\"");
}

}  // namespace

const std::vector<std::string>& raw_args() { return args_store(); }

void end_process_with_command() { g_end_with_command.store(true); }

dorv::Result<int> run_main_runtime() {
  DORV_TRY_AS(auto runtime, rt::Runtime::build());
  // The routine's coroutine frame (all of a command's working state) lives on the heap.
  dorv::Result<int> outcome = 0;
  if (auto test = dorv::platform::test_seam("DORV_TEST_FRAME"))
    outcome = runtime->block_on(frame_test_routine(*test));
  else
    outcome = runtime->block_on(run_cli());
  // Taking the runtime down wakes and joins each thread in turn, each wake a scheduler round on a
  // busy machine: a few milliseconds the user of `dorv ssh` waits on after the child has ended.
  if (g_end_with_command.load()) std::_Exit(finish(outcome));
  runtime.reset();
  return outcome;
}

dorv::Result<int> main_thread_body() { return run_main_runtime(); }

dorv::Result<int> main() {
  ThreadOutcome out;
  DORV_TRY(dorv::platform::run_on_thread(kMainStackSize, [&out] { main_thread_entry(&out); }));
  if (out.panicked || !out.result) return dorv::Error("the main thread panicked");
  return std::move(*out.result);
}

int process_start(int argc, char** argv) {
  auto& args = args_store();
  args.assign(argv, argv + argc);
  // A peer or child that goes away must give a write error, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  dorv::platform::use_one_allocator_heap();
  return finish(main());
}


}  // namespace dorv::main
