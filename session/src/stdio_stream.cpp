#include "dorv/session/stdio_stream.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "dorv/runtime/task.hpp"

namespace dorv_session {

namespace asio = boost::asio;
namespace rt = dorv::rt;
using namespace boost::asio::experimental::awaitable_operators;

asio::awaitable<StdioEnd> StdioWatch::ended() {
  co_await ended_.wait();
  co_return how_.load();
}

void StdioWatch::finish(StdioEnd how) {
  if (finished_.exchange(true)) return;
  how_.store(how);
  ended_.set();
}

namespace {

// The buffers of the blocking jobs: one read and one write are in flight at most, and a job left
// running by a cancel keeps them alive until it returns.
struct ConsoleBuffers {
  int in_fd;
  int out_fd;
  std::vector<std::uint8_t> in = std::vector<std::uint8_t>(kStdioBuffer);
  std::vector<std::uint8_t> out = std::vector<std::uint8_t>(kStdioBuffer);
};

class StdioLocalStream final : public dorv_turn::LocalStream {
 public:
  StdioLocalStream(int in_fd, int out_fd, std::shared_ptr<StdioWatch> watch)
      : bufs_(std::make_shared<ConsoleBuffers>(ConsoleBuffers{in_fd, out_fd})), watch_(std::move(watch)) {}
  // Dropped without the device's clean end: the stream was cut (or never carried).
  ~StdioLocalStream() override { watch_->finish(StdioEnd::broken); }

  asio::awaitable<dorv::Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    if (input_done_ || watch_->input_stop().is_set()) co_return std::size_t{0};
    const std::size_t want = std::min(buf.size(), bufs_->in.size());
    // Spawned from a named handle: g++ 12 destroys closures passed as temporaries inside a
    // co_await twice.
    auto job = [b = bufs_, want] {
      return dorv::platform::read_stream(b->in_fd, std::span<std::uint8_t>(b->in.data(), want));
    };
    auto reading = rt::spawn_blocking(std::string("stdin read"), std::move(job));
    auto got = co_await (reading.join() || watch_->input_stop().wait());
    if (got.index() == 1) co_return std::size_t{0};
    auto n = std::move(std::get<0>(got));
    if (!n.ok()) co_return std::move(n).error().context("reading standard input");
    if (*n == 0) input_done_ = true;
    std::memcpy(buf.data(), bufs_->in.data(), *n);
    co_return *n;
  }

  asio::awaitable<dorv::Result<void>> write_all(std::span<const std::uint8_t> data) override {
    while (!data.empty()) {
      if (cancelled_.is_set()) co_return dorv::os_error(EPIPE);
      const std::size_t n = std::min(data.size(), bufs_->out.size());
      std::memcpy(bufs_->out.data(), data.data(), n);
      auto job = [b = bufs_, n] {
        return dorv::platform::write_stream(b->out_fd, std::span<const std::uint8_t>(b->out.data(), n));
      };
      auto writing = rt::spawn_blocking(std::string("stdout write"), std::move(job));
      auto done = co_await (writing.join() || cancelled_.wait());
      if (done.index() == 1) co_return dorv::os_error(EPIPE);
      auto written = std::move(std::get<0>(done));
      if (!written.ok()) {
        watch_->finish(StdioEnd::output_closed);
        co_return std::move(written).error().context("writing standard output");
      }
      data = data.subspan(n);
    }
    co_return dorv::Ok{};
  }

  // The device ended its side cleanly: standard output has everything.
  asio::awaitable<dorv::Result<void>> shutdown_write() override {
    watch_->finish(StdioEnd::end_of_input);
    co_return dorv::Ok{};
  }

  void cancel() override {
    watch_->end_input();
    cancelled_.set();
  }

 private:
  std::shared_ptr<ConsoleBuffers> bufs_;
  std::shared_ptr<StdioWatch> watch_;
  rt::Event cancelled_;
  bool input_done_ = false;
};

}  // namespace

StdioStream stdio_local_stream(int in_fd, int out_fd) {
  auto watch = std::make_shared<StdioWatch>();
  return StdioStream{std::make_unique<StdioLocalStream>(in_fd, out_fd, watch), watch};
}

}  // namespace dorv_session
