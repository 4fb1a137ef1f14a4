// The helper's socket server: one listening socket whose access list comes from the helper's
// configuration, a session per connection, and the lease that records the one network that is up.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "dorv/nethelper/protocol.hpp"
#include "dorv/runtime/event.hpp"
#include "dorv/runtime/sync.hpp"
#include "nethelper/config.hpp"
#include "nethelper/identity.hpp"

namespace dorv_cli::nethelper {

struct HeldLease {
  Active record;  // since_secs is computed at each status reply
  std::chrono::steady_clock::time_point since;
};

// Shared by the server, its stop watcher and every session.
struct LeaseState {
  dorv::rt::Mutex lock;  // fair: waiters are served in order
  // Guarded by `lock`.
  std::optional<HeldLease> active;
  // A wake-all signal that keeps nothing: give_session_stop wakes the sessions waiting at that
  // moment and leaves a fresh signal for later waiters. Guarded by `lock`.
  std::shared_ptr<dorv::rt::Event> session_stop = std::make_shared<dorv::rt::Event>();
  void give_session_stop();
};

// Clears the lease without waiting for the lock: up to 1000 tries 1 ms apart on `ex` (the
// helper's own thread, so the holder gets to run between tries), then an ERROR event, and the
// stale lease stays until the helper restarts.
void release_lease(const boost::asio::any_io_executor& ex, std::shared_ptr<LeaseState> lease);

// A `down` ends another account's network only when an administrator sends it; with no network
// up there is nothing to refuse.
bool may_end_network(const CallerIdentity& caller, const Active* held);

using Socket = boost::asio::local::stream_protocol::socket;

boost::asio::awaitable<dorv::Result<void>> write_response(Socket& s, const Response& r);

// Serves one connection: reads one request line and answers it.
boost::asio::awaitable<dorv::Result<void>> serve_client(Socket s, HelperConfig config,
                                                        std::shared_ptr<LeaseState> lease);

struct ServeSettings {
  std::filesystem::path socket;  // empty: the helper's own socket
  std::filesystem::path config;  // empty: config_path()
};

// Serves until SIGTERM or SIGINT (success) or a failure to start.
dorv::Result<void> run_service(const ServeSettings& settings);

// `net helper-serve`: says so on standard error when no service manager started it, then serves.
dorv::Result<void> run_dispatcher();

}  // namespace dorv_cli::nethelper
