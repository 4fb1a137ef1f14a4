/*
 * Tracks the open streams, current path and traffic statistics of a data plane and shuts it down
 * in order. Stream guards hold a count that the close waits on, while a ticker sends periodic
 * traffic reports until the connection closes. Closing takes the path out, drains streams, closes
 * the connection, sends the final report and then, if the plane is attached, signals closing and
 * waits a limited time for the loss signal. The path and the reporter are swapped under their own
 * mutexes, and the flags are atomics paired with wake-up signals.
 */
#include "dorv/turn/data_plane.hpp"

#include "dorv/turn/quic.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "dorv/common/log.hpp"

namespace dorv_turn {

boost::asio::awaitable<dorv::Result<void>> QuicEndpointHandle::rebind(std::unique_ptr<quic::DatagramIo>) {
  co_return dorv::Error("this QUIC endpoint cannot move to another path");
}


namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

// --- open streams ---

OpenStreamGuard::OpenStreamGuard(std::shared_ptr<DataPlane> dp) : dp_(std::move(dp)) {
  dp_->open_streams.fetch_add(1);
}

OpenStreamGuard& OpenStreamGuard::operator=(OpenStreamGuard&& other) noexcept {
  if (this != &other) {
    // The count held on the old plane must be given back before dp_ is overwritten, or that plane
    // would never reach zero streams.
    release();
    dp_ = std::move(other.dp_);
  }
  return *this;
}

OpenStreamGuard::~OpenStreamGuard() { release(); }

void OpenStreamGuard::release() {
  if (!dp_) return;
  // fetch_sub returns the count before the subtraction, so 1 means this was the last open stream
  // and a draining close can go on.
  if (dp_->open_streams.fetch_sub(1) == 1) dp_->streams_changed.wake_all();
  dp_.reset();
}

// --- flags and slots ---

void signal_closing(DataPlane& dp) {
  // The flag is set before the wake, so a woken waiter that loads it again sees true.
  dp.closing.exchange(true);
  dp.closing_signal.wake_all();
}

void signal_lost(DataPlane& dp) {
  dp.lost.exchange(true);
  dp.lost_signal.wake_all();
}

asio::awaitable<void> wait_data_plane_closed(std::shared_ptr<DataPlane> dp) {
  for (;;) {
    // Registering before reading the flag closes a gap: a signal that lands between the load and
    // the wait still reaches this waiter.
    auto waiter = dp->closing_signal.register_waiter();
    if (dp->closing.load()) co_return;
    co_await waiter.wait();
  }
}

void set_current_path(DataPlane& dp, std::shared_ptr<QuicConnectionHandle> connection,
                      std::shared_ptr<QuicEndpointHandle> endpoint) {
  std::optional<QuicPath> old;
  {
    std::lock_guard lock(dp.path_mu);
    old = std::exchange(dp.current_path, QuicPath{std::move(connection), std::move(endpoint)});
  }
  // The old path goes out of scope here, after the lock.
}

void replace_shared_handle(DataPlane& dp, std::shared_ptr<StatsReporter> reporter) {
  // Declared outside the locked block so that the old reporter, if this was its last owner, is
  // destroyed after stats_mu is released.
  std::shared_ptr<StatsReporter> old;
  {
    std::lock_guard lock(dp.stats_mu);
    old = std::exchange(dp.stats, std::move(reporter));
  }
}

// --- statistics ---

void report_stats(StatsReporter& r, bool final_report) {
  if (r.done.load()) return;
  // The exchange lets one final report through; a second one stops here, and later periodic ones
  // stop at the check above.
  if (final_report && r.done.exchange(true)) return;

  const auto totals = r.connection ? r.connection->udp_totals() : QuicConnectionHandle::UdpTotals{};
  namespace pc = dorv_protocol::control;
  std::vector<pc::ControlMessage::DpStats> entries;
  {
    std::lock_guard lock(r.traffic->mu);
    // The record is read and not advanced, so entries carry running totals. On the direct path
    // with last_tx 1000, sent_bytes 1500 and direct_tx 200, the period adds 500 and the entry
    // reports 700.
    const TrafficRecord& t = r.traffic->record;
    // Counters that went backwards count as nothing for this period.
    const std::uint64_t dt = totals.sent_bytes > t.last_tx ? totals.sent_bytes - t.last_tx : 0;
    const std::uint64_t dx = totals.received_bytes > t.last_rx ? totals.received_bytes - t.last_rx : 0;
    std::uint64_t turn_tx = t.turn_tx, turn_rx = t.turn_rx, direct_tx = t.direct_tx, direct_rx = t.direct_rx;
    if (t.on_direct) {
      direct_tx += dt;
      direct_rx += dx;
    } else {
      turn_tx += dt;
      turn_rx += dx;
    }
    auto entry = [&](pc::PathKind path, std::uint64_t tx, std::uint64_t rx) {
      pc::ControlMessage::DpStats m;
      m.sid = r.sid;
      m.path = path;
      m.tx = tx;
      m.rx = rx;
      if (final_report) m.final = true;
      m.conn_id = r.conn_id;
      entries.push_back(std::move(m));
    };
    // The relay entry is left out only when traffic is direct and the relay carried nothing. An
    // idle session on the relay therefore still reports zeros.
    if (!(t.on_direct && turn_tx == 0 && turn_rx == 0)) entry(pc::PathKind::Turn, turn_tx, turn_rx);
    if (t.on_direct || direct_tx != 0 || direct_rx != 0) entry(pc::PathKind::Direct, direct_tx, direct_rx);
  }
  if (!r.sink) return;
  // The sink runs after the traffic mutex is released, so it cannot hold up or deadlock with code
  // that takes that mutex.
  for (auto& e : entries) r.sink(pc::ControlMessage(std::move(e)));
}

void finish_stats(DataPlane& dp) {
  std::shared_ptr<StatsReporter> reporter;
  {
    std::lock_guard lock(dp.stats_mu);
    reporter = dp.stats;
  }
  if (reporter) report_stats(*reporter, true);
}

asio::awaitable<void> stats_ticker(std::shared_ptr<StatsReporter> reporter, dorv::rt::Clock& clock) {
  if (!reporter || !reporter->connection) co_return;
  auto next = clock.now() + kStatsInterval;
  for (;;) {
    auto r = co_await (clock.sleep_until(next) || reporter->connection->wait_closed());
    // Index 1 means the connection closed before the tick; the final report is left to
    // finish_stats.
    if (r.index() == 1) co_return;
    report_stats(*reporter, false);
    // Ticks missed while busy fire at once, one after another.
    next += kStatsInterval;
  }
}

// --- close ---

asio::awaitable<void> close_data_plane(std::shared_ptr<DataPlane> dp, std::chrono::milliseconds drain,
                                       std::chrono::milliseconds goodbye) {
  std::optional<QuicPath> path;
  {
    std::lock_guard lock(dp->path_mu);
    // Swapping the path out means a second close finds none and skips the drain.
    path.swap(dp->current_path);
  }
  if (path) {
    // The deadline is fixed once, so repeated wake-ups cannot stretch the drain.
    const auto deadline = std::chrono::steady_clock::now() + drain;
    for (;;) {
      auto waiter = dp->streams_changed.register_waiter();
      if (dp->open_streams.load() == 0) break;
      if (!co_await waiter.wait_until(deadline)) {
        DORV_LOG_DEBUG("dorv_turn", "closing with {} stream(s) still open after {}ms", dp->open_streams.load(),
                       drain.count());
        break;
      }
    }
    if (path->connection) path->connection->close(0, "");
    if (path->endpoint) {
      try {
        co_await (path->endpoint->wait_idle() || sleep_until(std::chrono::steady_clock::now() + goodbye));
      } catch (const std::exception&) {
        // The outcome of the endpoint's drain is not looked at.
      }
    }
    path.reset();
  }

  // This comes before the attached check, so a plane that is not attached also sends its final
  // report.
  finish_stats(*dp);
  if (!dp->attached.load()) co_return;

  signal_closing(*dp);
  const auto deadline = std::chrono::steady_clock::now() + goodbye;
  for (;;) {
    auto waiter = dp->lost_signal.register_waiter();
    if (dp->lost.load()) co_return;
    if (!co_await waiter.wait_until(deadline)) co_return;
  }
}

}  // namespace dorv_turn
