/*
 * Builds each direction as a mutex-guarded queue of byte chunks that both ends share. A write
 * copies its bytes in and wakes the parked reader; a read drains chunks and wakes the parked
 * writer. An operation that can't go on leaves a wait node in the direction's slot, waits with the
 * lock released and then checks everything again from the top. Closing and cancelling set their
 * flags and fire the nodes they find.
 */
#include "net/pipe.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "dorv/runtime/wait.hpp"

namespace dorv_cli::net {

namespace asio = boost::asio;
using dorv::rt::detail::WaitNode;

namespace {

// One direction: chunks written and not yet read, at most `capacity` bytes in all.
struct Direction {
  explicit Direction(std::size_t cap) : capacity(cap) {}
  std::mutex mu;
  const std::size_t capacity;
  std::deque<std::vector<std::uint8_t>> chunks;
  std::size_t front_offset = 0;
  std::size_t queued = 0;
  bool write_closed = false;  // the writer shut down or went away
  bool reset = false;         // ... and asked for an abort
  bool read_closed = false;   // the reader went away
  // One slot for each side, so a direction takes one waiting read and one waiting write at a time;
  // a second would overwrite the first one's node.
  std::shared_ptr<WaitNode> reader, writer;

  static void fire(std::shared_ptr<WaitNode>& n) {
    if (auto node = std::exchange(n, nullptr)) node->fire();
  }
};

class PipeEnd final : public dorv_turn::LocalStream {
 public:
  PipeEnd(std::shared_ptr<Direction> in, std::shared_ptr<Direction> out) : in_(std::move(in)), out_(std::move(out)) {}
  // Output already queued stays for the peer to read; unread input is dropped, and a writer parked
  // on it wakes to EPIPE.
  ~PipeEnd() override {
    std::shared_ptr<WaitNode> r, w;
    {
      std::lock_guard lk(out_->mu);
      out_->write_closed = true;
      out_->reset = out_->reset || abort_;
      r = std::exchange(out_->reader, nullptr);
    }
    {
      std::lock_guard lk(in_->mu);
      in_->read_closed = true;
      in_->chunks.clear();
      in_->queued = 0;
      w = std::exchange(in_->writer, nullptr);
    }
    Direction::fire(r);
    Direction::fire(w);
  }

  asio::awaitable<dorv::Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    for (;;) {
      auto node = std::make_shared<WaitNode>();
      std::shared_ptr<WaitNode> wake;
      {
        std::lock_guard lk(in_->mu);
        // Queued bytes come before the cancel and close checks, so a reader gets them before the
        // end or the reset. With chunks of 5 and 10 bytes, an 8-byte buffer takes 5 and then 3,
        // leaving `front_offset` 3 and `queued` 7.
        if (in_->queued > 0 && !buf.empty()) {
          std::size_t n = 0;
          while (n < buf.size() && !in_->chunks.empty()) {
            auto& c = in_->chunks.front();
            const std::size_t take = std::min(buf.size() - n, c.size() - in_->front_offset);
            std::copy_n(c.begin() + static_cast<std::ptrdiff_t>(in_->front_offset), take, buf.begin() + n);
            n += take;
            in_->front_offset += take;
            if (in_->front_offset == c.size()) {
              in_->chunks.pop_front();
              in_->front_offset = 0;
            }
          }
          in_->queued -= n;
          wake = std::exchange(in_->writer, nullptr);
          Direction::fire(wake);
          co_return n;
        }
        if (cancelled_.load()) co_return std::size_t{0};
        if (in_->write_closed) {
          if (in_->reset) co_return dorv::os_error(ECONNRESET);
          co_return std::size_t{0};
        }
        if (buf.empty()) co_return std::size_t{0};
        // Parked under the same lock as the checks, so a later write or close finds the node.
        in_->reader = node;
      }
      co_await dorv::rt::detail::wait(node);
    }
  }

  // Returns once all bytes are queued, not once they are read. With capacity 4, 10 bytes go in as
  // 4, 4 and 2 while the reader makes room; on EPIPE a first part may already be queued.
  asio::awaitable<dorv::Result<void>> write_all(std::span<const std::uint8_t> data) override {
    while (!data.empty()) {
      auto node = std::make_shared<WaitNode>();
      {
        std::lock_guard lk(out_->mu);
        if (cancelled_.load() || out_->read_closed || out_->write_closed) co_return dorv::os_error(EPIPE);
        const std::size_t room = out_->capacity - out_->queued;
        if (room > 0) {
          const std::size_t n = std::min(room, data.size());
          out_->chunks.emplace_back(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
          out_->queued += n;
          data = data.subspan(n);
          auto wake = std::exchange(out_->reader, nullptr);
          Direction::fire(wake);
          continue;
        }
        out_->writer = node;
      }
      co_await dorv::rt::detail::wait(node);
    }
    co_return dorv::Result<void>();
  }

  asio::awaitable<dorv::Result<void>> shutdown_write() override {
    std::shared_ptr<WaitNode> r;
    {
      std::lock_guard lk(out_->mu);
      out_->write_closed = true;
      r = std::exchange(out_->reader, nullptr);
    }
    Direction::fire(r);
    co_return dorv::Result<void>();
  }

  void abort_on_close() override { abort_ = true; }

  void cancel() override {
    // Set before the slots are emptied: an operation either sees the flag under the lock or has
    // its node fired here.
    cancelled_.store(true);
    std::shared_ptr<WaitNode> r, w;
    {
      std::lock_guard lk(in_->mu);
      r = std::exchange(in_->reader, nullptr);
    }
    {
      std::lock_guard lk(out_->mu);
      w = std::exchange(out_->writer, nullptr);
    }
    Direction::fire(r);
    Direction::fire(w);
  }

 private:
  std::shared_ptr<Direction> in_, out_;
  std::atomic<bool> cancelled_{false};
  bool abort_ = false;
};

}  // namespace

std::pair<dorv_turn::LocalStreamPtr, dorv_turn::LocalStreamPtr> pipe_pair(std::size_t capacity) {
  // With a capacity of 0 there would be no room at any time, and a write would wait until the pipe
  // closed.
  auto a_to_b = std::make_shared<Direction>(capacity == 0 ? 1 : capacity);
  auto b_to_a = std::make_shared<Direction>(capacity == 0 ? 1 : capacity);
  return {std::make_unique<PipeEnd>(b_to_a, a_to_b), std::make_unique<PipeEnd>(a_to_b, b_to_a)};
}

}  // namespace dorv_cli::net
