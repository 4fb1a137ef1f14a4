// The console's Ctrl+C notification. Nothing is installed until a command asks for it, so outside
// such a wait Ctrl+C ends the process at once.
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace dorv::rt {

// Completes when SIGINT arrives after the call; cancellable.
boost::asio::awaitable<void> ctrl_c();

// Ctrl+C caught from the moment this is made: a SIGINT that comes before `wait` is kept for it.
// A command makes one before it tells the user to press Ctrl+C, so a press right after the hint
// takes the orderly way out instead of ending the process.
class CtrlCWatch {
 public:
  explicit CtrlCWatch(const boost::asio::any_io_executor& ex);
  ~CtrlCWatch();
  CtrlCWatch(CtrlCWatch&&) noexcept;
  CtrlCWatch& operator=(CtrlCWatch&&) noexcept;

  // Completes at the first SIGINT since construction; cancellable, and may be awaited again.
  boost::asio::awaitable<void> wait();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace dorv::rt
