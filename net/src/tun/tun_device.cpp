#include "dorv/net/tun_device.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace dorv_net::tun {
namespace {
namespace asio = boost::asio;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
// Packets queued for the writer at most; a full queue holds the caller back.
constexpr std::size_t kWriteQueue = 4096;
// A write this long after the previous one, with nothing queued, is made at once on the caller's
// thread: sparse packets (an interactive flow, a DNS query, a ping) do not pay for waking the
// writer; a burst goes to it.
constexpr auto kSparse = std::chrono::microseconds(20);
}  // namespace

struct TunDevice::Writer {
  std::mutex mu;
  std::condition_variable wake;
  std::deque<std::vector<std::uint8_t>> queue;
  std::vector<std::vector<std::uint8_t>> spare;  // emptied buffers, reused
  std::optional<dorv::Error> failed;
  bool busy = false;  // the thread is writing a batch
  std::chrono::steady_clock::time_point last_write{};
  std::atomic<bool> stop{false};
  int fd = -1;
  std::thread thread;

  void run() {
    std::vector<std::vector<std::uint8_t>> batch;
    std::unique_lock lk(mu);
    for (;;) {
      wake.wait(lk, [&] { return stop || !queue.empty(); });
      if (queue.empty()) return;  // stopping with nothing left
      while (!queue.empty()) {
        batch.push_back(std::move(queue.front()));
        queue.pop_front();
      }
      busy = true;
      lk.unlock();
      std::optional<dorv::Error> err;
      for (auto& p : batch) {
        if (err) break;
        for (;;) {
          auto r = dorv::platform::tun_write(fd, p);
          if (!r.ok()) {
            err = std::move(r).error();
            break;
          }
          if (*r) break;
          if (stop) break;  // closing: a packet the adapter has no room for is dropped, not waited for
          std::this_thread::sleep_for(std::chrono::milliseconds(1));  // the adapter's queue is full
        }
      }
      lk.lock();
      busy = false;
      if (err && !failed) failed = std::move(err);
      for (auto& p : batch)
        if (spare.size() < 64) spare.push_back(std::move(p));
      batch.clear();
    }
  }
};

TunDevice::TunDevice(asio::any_io_executor ex, dorv::platform::TunHandle handle)
    : fd_(ex, handle.fd), name_(std::move(handle.name)), writer_(std::make_shared<Writer>()) {
  writer_->fd = handle.fd;
  writer_->thread = std::thread([w = writer_] { w->run(); });
}

TunDevice::~TunDevice() { close(); }

asio::awaitable<dorv::Result<std::size_t>> TunDevice::read_packet(std::span<std::uint8_t> buf) {
  for (;;) {
    if (!fd_.is_open()) co_return dorv::Error("the TUN adapter is closed");
    DORV_CO_TRY_AS(auto n, dorv::platform::tun_read(fd_.native_handle(), buf));
    if (n) co_return *n;
    auto [ec] = co_await fd_.async_wait(asio::posix::descriptor_base::wait_read, kAwait);
    if (ec) co_return dorv::Error(ec.message());
  }
}

asio::awaitable<dorv::Result<std::size_t>> TunDevice::write_packet(std::span<const std::uint8_t> packet) {
  for (;;) {
    if (!fd_.is_open()) co_return dorv::Error("the TUN adapter is closed");
    bool now = false;
    {
      std::lock_guard lk(writer_->mu);
      if (writer_->failed) co_return *writer_->failed;
      const auto t = std::chrono::steady_clock::now();
      const bool sparse = t - writer_->last_write >= kSparse;
      writer_->last_write = t;
      // Only this caller queues, so with the queue empty and the thread idle nothing can overtake.
      now = sparse && writer_->queue.empty() && !writer_->busy;
      if (!now && writer_->queue.size() < kWriteQueue) {
        std::vector<std::uint8_t> copy;
        if (!writer_->spare.empty()) {
          copy = std::move(writer_->spare.back());
          writer_->spare.pop_back();
        }
        copy.assign(packet.begin(), packet.end());
        writer_->queue.push_back(std::move(copy));
        if (writer_->queue.size() == 1) writer_->wake.notify_one();
        co_return packet.size();
      }
    }
    if (now) break;
    asio::steady_timer t(fd_.get_executor(), std::chrono::milliseconds(1));
    (void)co_await t.async_wait(kAwait);
  }
  for (;;) {
    DORV_CO_TRY_AS(auto n, dorv::platform::tun_write(fd_.native_handle(), packet));
    if (n) co_return *n;
    auto [ec] = co_await fd_.async_wait(asio::posix::descriptor_base::wait_write, kAwait);
    if (ec) co_return dorv::Error(ec.message());
    if (!fd_.is_open()) co_return dorv::Error("the TUN adapter is closed");
  }
}

void TunDevice::close() {
  if (writer_ && writer_->thread.joinable()) {
    {
      std::lock_guard lk(writer_->mu);
      writer_->stop = true;
    }
    writer_->wake.notify_one();
    writer_->thread.join();  // what was queued is written first
  }
  boost::system::error_code ec;
  fd_.close(ec);
}

}  // namespace dorv_net::tun
