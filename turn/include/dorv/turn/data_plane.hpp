// The live state of one data plane, shared by reference count between the caller of an operator
// session, the session, its stream tasks, its relay socket task and its path-upgrade task. They
// talk to each other only through the flags, the open-stream count, the two slots and the wake-all
// signals here. Also the traffic report: `StatsReporter`, `stats_ticker` and the `dp_stats` records.
//
// The data plane needs only a little of the QUIC connection and endpoint it runs on; the QUIC
// client provides them through QuicConnectionHandle and QuicEndpointHandle.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dorv/common/error.hpp"
#include "dorv/protocol/control/messages.hpp"
#include "dorv/runtime/clock.hpp"
#include "dorv/runtime/event.hpp"

namespace dorv_turn {

namespace quic {
class DatagramIo;
}

// What the data plane reads and does on a QUIC connection.
class QuicConnectionHandle {
 public:
  struct UdpTotals {
    std::uint64_t sent_bytes = 0;
    std::uint64_t received_bytes = 0;
  };
  struct UdpCounts {
    std::uint64_t sent = 0, received = 0;
  };
  virtual ~QuicConnectionHandle() = default;
  // The connection's total UDP bytes sent and received so far.
  virtual UdpTotals udp_totals() const = 0;
  // Whole UDP datagrams sent and received so far (a path that receives none is stalled).
  virtual UdpCounts udp_counts() const { return {}; }
  // Starts closing with an application error code and reason; does not wait.
  virtual void close(std::uint64_t app_error_code, std::string_view reason) = 0;
  // Completes once the connection has closed, for whatever reason. Cancellable.
  virtual boost::asio::awaitable<void> wait_closed() = 0;
};

// What the data plane needs of the QUIC endpoint a connection runs on.
class QuicEndpointHandle {
 public:
  virtual ~QuicEndpointHandle() = default;
  // Completes once the endpoint has no connection left. Cancellable.
  virtual boost::asio::awaitable<void> wait_idle() = 0;
  // Moves the endpoint onto another datagram path while its connections stay open (the QUIC
  // endpoint's rebind). One that cannot move refuses.
  virtual boost::asio::awaitable<dorv::Result<void>> rebind(std::unique_ptr<quic::DatagramIo> io);
};

struct QuicPath {
  std::shared_ptr<QuicConnectionHandle> connection;
  std::shared_ptr<QuicEndpointHandle> endpoint;
};

// Bytes of one QUIC connection split by path; the path switches update it.
struct TrafficRecord {
  std::uint64_t last_tx = 0, last_rx = 0;      // connection totals at the last path switch
  std::uint64_t turn_tx = 0, turn_rx = 0;      // up to the last switch away from the TURN relay
  std::uint64_t direct_tx = 0, direct_rx = 0;  // up to the last switch away from the direct path
  bool on_direct = false;
};

struct SharedTraffic {
  std::mutex mu;
  TrafficRecord record;
};

struct StatsReporter {
  std::string sid;
  std::optional<std::uint32_t> conn_id;
  // Queues one `dp_stats` control message for the relay (the session's outgoing control queue).
  std::function<void(dorv_protocol::control::ControlMessage)> sink;
  std::shared_ptr<QuicConnectionHandle> connection;
  std::shared_ptr<SharedTraffic> traffic;
  std::atomic<bool> done{false};
};

struct DataPlane {
  std::atomic<bool> attached{false};
  std::atomic<bool> closing{false};
  std::atomic<bool> lost{false};
  std::atomic<std::uint64_t> open_streams{0};
  dorv::rt::WakeAll streams_changed;
  dorv::rt::WakeAll closing_signal;
  dorv::rt::WakeAll lost_signal;

  std::mutex stats_mu;
  std::shared_ptr<StatsReporter> stats;
  std::mutex path_mu;
  std::optional<QuicPath> current_path;
  // The record the reporter and the path switches share.
  std::shared_ptr<SharedTraffic> traffic = std::make_shared<SharedTraffic>();
};

// Counts one running QUIC stream for as long as it lives; the last one to go wakes
// `streams_changed`.
class OpenStreamGuard {
 public:
  explicit OpenStreamGuard(std::shared_ptr<DataPlane> dp);
  OpenStreamGuard(OpenStreamGuard&&) noexcept = default;
  OpenStreamGuard& operator=(OpenStreamGuard&&) noexcept;
  OpenStreamGuard(const OpenStreamGuard&) = delete;
  OpenStreamGuard& operator=(const OpenStreamGuard&) = delete;
  ~OpenStreamGuard();

 private:
  void release();
  std::shared_ptr<DataPlane> dp_;
};

void signal_closing(DataPlane& dp);
void signal_lost(DataPlane& dp);
boost::asio::awaitable<void> wait_data_plane_closed(std::shared_ptr<DataPlane> dp);
void set_current_path(DataPlane& dp, std::shared_ptr<QuicConnectionHandle> connection,
                      std::shared_ptr<QuicEndpointHandle> endpoint);
void replace_shared_handle(DataPlane& dp, std::shared_ptr<StatsReporter> reporter);
void finish_stats(DataPlane& dp);
void report_stats(StatsReporter& reporter, bool final_report);

inline constexpr std::chrono::seconds kStatsInterval{900};
// Reports every 900 s until the reporter's connection closes. `clock` is for tests.
boost::asio::awaitable<void> stats_ticker(std::shared_ptr<StatsReporter> reporter,
                                          dorv::rt::Clock& clock = dorv::rt::system_clock());

inline constexpr std::chrono::milliseconds kStreamDrainLimit{300};
inline constexpr std::chrono::milliseconds kGoodbyeLimit{250};
// Drains the streams (at most `drain`), closes the QUIC path, sends the final report and, when the
// session's relay side is attached, signals closing and waits for it to go (at most `goodbye`).
// Cannot fail.
boost::asio::awaitable<void> close_data_plane(std::shared_ptr<DataPlane> dp, std::chrono::milliseconds drain,
                                              std::chrono::milliseconds goodbye);

}  // namespace dorv_turn
