// The shared state of one virtual network and the device connector behind its NetBackend: the
// address table, the caches of the relay's device list and service tables, one operator session
// per device service started by the first flow that needs it, the dial limit and per-key dial
// locks, the problems of failed sessions, and the last refused flow.
//
// Locks: the tables are behind the runtime's asynchronous mutexes and are never held across a
// relay request or a dial; `problems` and `last_error` are behind plain mutexes taken only for
// short copies. State is shared by reference counting with the flows, the session tasks and the
// sweep.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "api/devices.hpp"
#include "api/port_maps.hpp"
#include "dorv/session/config.hpp"
#include "dorv/runtime/clock.hpp"
#include "dorv/runtime/sync.hpp"
#include "dorv/runtime/task.hpp"
#include "dorv/turn/data_plane.hpp"
#include "net/address_table.hpp"
#include "net/backend.hpp"
#include "dorv/net/netconfig.hpp"
#include "dorv/session/queues.hpp"
#include "dorv/turn/udp_channel.hpp"

namespace dorv_cli::net {

inline constexpr std::string_view kTarget = "dorv_cli::net";
inline constexpr std::size_t kDialLimit = 8;
inline constexpr std::chrono::seconds kSweepInterval{30};
inline constexpr std::chrono::seconds kSessionIdle{600};
inline constexpr std::chrono::seconds kMissMemory{5};
inline constexpr std::chrono::seconds kDeviceListAge{60};
inline constexpr std::chrono::seconds kOfflineRecheck{5};
inline constexpr std::chrono::seconds kServiceTableAge{60};

using Clock = dorv::rt::Clock;
using Instant = Clock::time_point;

struct SessionKey {
  std::string device_id;
  std::string service;
  auto operator<=>(const SessionKey&) const = default;
};

// The flows a session carries right now and when the last one ended: a session counts as idle
// only while it carries none.
struct SessionActivity {
  std::atomic<std::uint32_t> open_flows{0};
  std::atomic<Clock::duration::rep> last_flow_end{0};  // time_since_epoch of the monotonic clock
};

// Counts one flow for as long as it lives.
class FlowGuard {
 public:
  FlowGuard(std::shared_ptr<SessionActivity> activity, Clock& clock);
  ~FlowGuard();
  FlowGuard(const FlowGuard&) = delete;
  FlowGuard& operator=(const FlowGuard&) = delete;

 private:
  std::shared_ptr<SessionActivity> activity_;
  Clock& clock_;
};

struct SessionEntry {
  dorv_session::LocalStreamSender sender;
  dorv::rt::Task<void> task;
  std::shared_ptr<dorv_turn::DataPlane> shared;
  Instant last_used;
  std::shared_ptr<SessionActivity> activity = std::make_shared<SessionActivity>();
};

struct SessionTable {
  dorv::rt::Mutex mu;
  std::map<SessionKey, SessionEntry> entries;
};

struct SessionLocks {
  dorv::rt::Mutex mu;
  std::map<SessionKey, std::shared_ptr<dorv::rt::Mutex>> locks;
};

enum class ProblemKind { identity_changed, org_vouch_missing, denied, other };

struct ProblemEntry {
  ProblemKind kind = ProblemKind::other;
  Instant since;
  std::string message;
};

struct Problems {
  std::mutex mu;
  std::map<std::string, ProblemEntry> entries;  // by device id
};

// The kind of a session failure, by its text.
ProblemKind classify_problem(std::string_view text);
// The first line of `text` (a CR before its LF dropped), white space trimmed at both ends.
std::string first_line(std::string_view text);
// Stores the device's problem; a problem of the same kind keeps its first instant.
void record_session_problem(Problems& problems, const std::string& device_id, std::string_view text, Instant now);

// A freshly started session.
struct DialResult {
  dorv_session::LocalStreamSender sender;
  dorv::rt::Task<void> task;
  std::shared_ptr<dorv_turn::DataPlane> shared;
};

class DeviceDialer {
 public:
  virtual ~DeviceDialer() = default;
  virtual boost::asio::awaitable<std::variant<DialResult, ConnectError>> dial(std::string device_id,
                                                                             std::string service) = 0;
};

// Dials through the relay: the relay WebSocket with the operator's hello, the TURN credentials,
// the session context, the local-connection queue, then the session task.
std::shared_ptr<DeviceDialer> relay_dialer(std::string relay_url, std::string api_token,
                                           std::filesystem::path config_path, std::shared_ptr<Problems> problems,
                                           Clock& clock);

struct DeviceCache {
  // Name key (ASCII letters lower-cased) to record, for every device that is not revoked and
  // whose name no other such device shares in any letter case.
  std::map<std::string, api::DeviceSummary> by_name;
  std::map<std::string, bool> online;  // by device id, revoked devices too
  std::optional<Instant> fetched_at;
};

// The cache contents made of one device list.
DeviceCache index_device_list(const api::DeviceList& list);

struct ServiceCacheEntry {
  api::ServicePortMaps table;
  Instant fetched_at;
};

struct UdpChannelEntry {
  std::shared_ptr<dorv_turn::udp::UdpFlowTable> flows;
  dorv_turn::udp::RecordSender tx;
  std::shared_ptr<SessionActivity> activity;
  bool dead() const { return tx.receiver_gone(); }
};

// What a flow gets from the session table: a sender of the session's queue and its activity.
struct SessionHandle {
  dorv_session::LocalStreamSender sender;
  std::shared_ptr<SessionActivity> activity;
};

struct NetStateOptions {
  Clock* clock = nullptr;                // null: the system clock
  std::shared_ptr<DeviceDialer> dialer;  // null: dial through the relay
};

class NetState final : public NetBackend, public std::enable_shared_from_this<NetState> {
 public:
  NetState() = default;

  boost::asio::awaitable<std::optional<Ipv4>> resolve_name(std::string name) override;
  boost::asio::awaitable<std::variant<dorv_turn::LocalStreamPtr, ConnectError>> connect_tcp(Ipv4 address,
                                                                                         std::uint16_t port) override;
  boost::asio::awaitable<std::variant<UdpFlowPtr, ConnectError>> connect_udp(Ipv4 address,
                                                                             std::uint16_t port) override;
  boost::asio::awaitable<bool> ping(Ipv4 address) override;

  dorv_session::config::Config config;
  Clock* clock = nullptr;
  std::shared_ptr<SessionTable> sessions = std::make_shared<SessionTable>();
  std::shared_ptr<SessionLocks> session_locks = std::make_shared<SessionLocks>();
  std::shared_ptr<dorv::rt::Semaphore> dial_limit = std::make_shared<dorv::rt::Semaphore>(kDialLimit);
  std::shared_ptr<Problems> problems = std::make_shared<Problems>();
  std::shared_ptr<DeviceDialer> dialer;

  dorv::rt::Mutex table_mu;
  TableState table;
  dorv::rt::Mutex devices_mu;
  DeviceCache devices;
  dorv::rt::Mutex services_mu;
  std::map<std::string, ServiceCacheEntry> services;
  dorv::rt::Mutex udp_mu;
  std::map<SessionKey, UdpChannelEntry> udp_channels;
  dorv::rt::Mutex misses_mu;
  std::map<std::string, Instant> misses;

  std::mutex last_error_mu;
  std::optional<std::pair<Instant, std::string>> last_error;

  void set_last_error(std::string text);
};

// The state for the configuration `cfg` read from `config_path`, with the table of
// `net-ips.json` beside it. Never fails.
std::shared_ptr<NetState> new_net_state(dorv_session::config::Config cfg, const std::filesystem::path& config_path,
                                        dorv_net::config::NetConfig settings, NetStateOptions options = {});

// ---- the address table and the device caches

boost::asio::awaitable<std::optional<Ipv4>> resolve_name(NetState& net, std::string name);
// resolve_name as an operation that holds its own reference to the state.
boost::asio::awaitable<std::optional<Ipv4>> boxed_resolve_name(std::shared_ptr<NetState> net, std::string name);
boost::asio::awaitable<void> fetch_devices(NetState& net, bool force);
boost::asio::awaitable<std::optional<api::DeviceSummary>> device_for_ip(NetState& net, Ipv4 address);
boost::asio::awaitable<bool> cached_online(NetState& net, std::string device_id);
boost::asio::awaitable<bool> device_online(NetState& net, const api::DeviceSummary& device);
boost::asio::awaitable<api::ServicePortMaps> fetch_services(NetState& net, const api::DeviceSummary& device,
                                                            bool force);
boost::asio::awaitable<std::optional<std::string>> find_service(NetState& net, const api::DeviceSummary& device,
                                                                std::uint16_t port, bool udp);

// ---- sessions

boost::asio::awaitable<std::optional<SessionHandle>> live_session(NetState& net, const SessionKey& key);
boost::asio::awaitable<std::variant<SessionHandle, ConnectError>> acquire_session(NetState& net,
                                                                                  std::string device_id,
                                                                                  std::string service);

// One pass of the sweep at `now`: removes (and aborts) every session whose queue is closed or that
// has carried no flow for more than 600 s, then the dial locks nothing uses any more.
boost::asio::awaitable<void> sweep_once(std::shared_ptr<SessionTable> sessions, std::shared_ptr<SessionLocks> locks,
                                        Instant now);
// Sweeps at once and then every 30 s, until the task is aborted or the runtime ends.
boost::asio::awaitable<void> sweep_sessions(std::shared_ptr<SessionTable> sessions,
                                            std::shared_ptr<SessionLocks> locks, Clock& clock);
dorv::rt::Task<void> spawn_session_sweep(NetState& net);

// Takes every entry out of `sessions` and closes their data planes, all at once, each within the
// stream and close graces (300 ms, 250 ms); then stops their tasks.
boost::asio::awaitable<void> join_sessions(NetState& net);

}  // namespace dorv_cli::net
