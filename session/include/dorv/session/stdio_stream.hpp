// The `stdio` command's one local stream: the process's standard input and output, carried by the
// session like any local connection. Each console read and write runs on the blocking pool
// through the platform layer; the descriptors' blocking mode is left as it is (a terminal or a
// pipe shared with the shell stays as the shell set it).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <atomic>
#include <cstddef>
#include <memory>

#include "dorv/platform/std_streams.hpp"
#include "dorv/runtime/event.hpp"
#include "dorv/turn/local_stream.hpp"

namespace dorv_session {

// The most one console read takes and one console write gives: output is written in the size it
// arrives, cut at this, so an interactive session sees every byte at once.
inline constexpr std::size_t kStdioBuffer = 16384;

// How the stream ended, for the command that waits beside it: the device ended its side cleanly
// (standard output has all of it); the stream was cut, or dropped before the session took it (the
// session says why); standard output refused a write (its reader went away).
enum class StdioEnd { end_of_input, broken, output_closed };

// The command's side of the stream, shared with the stream itself.
class StdioWatch {
 public:
  // Waits until the stream has ended and says how.
  boost::asio::awaitable<StdioEnd> ended();
  bool is_ended() const { return ended_.is_set(); }
  // Makes a pending and every later read of standard input give the end of input, so the session
  // can finish the stream cleanly once the command is done with it (a terminal read may never
  // return on its own; it is left to finish on the blocking pool).
  void end_input() { input_stop_.set(); }

  // For the stream: the first end counts.
  void finish(StdioEnd how);
  dorv::rt::Event& input_stop() { return input_stop_; }

 private:
  std::atomic<bool> finished_{false};
  std::atomic<StdioEnd> how_{StdioEnd::broken};
  dorv::rt::Event ended_;
  dorv::rt::Event input_stop_;
};

struct StdioStream {
  dorv_turn::LocalStreamPtr stream;
  std::shared_ptr<StdioWatch> watch;
};

// The stream over `in_fd` and `out_fd` (standard input and output unless a test hands others).
// The end of input of `in_fd` becomes the end of the stream towards the device (a half-close: the
// device's output still arrives); the device's clean end, a cut stream and a refused write each
// end the watch.
StdioStream stdio_local_stream(int in_fd = dorv::platform::kStandardInput,
                               int out_fd = dorv::platform::kStandardOutput);

}  // namespace dorv_session
