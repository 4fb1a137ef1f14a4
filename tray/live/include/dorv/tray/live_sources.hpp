// The poller's real outside world: `config.json`, the relay API through the HTTP client, the
// control socket of a running `net up`, the network helper's socket, the signed release metadata
// and the process table. Every call here has a time limit, so a wedged peer delays a round by a
// bounded amount and never stalls the tray.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dorv/common/error.hpp"
#include "dorv/http/http_client.hpp"
#include "dorv/tray/device_step.hpp"
#include "dorv/tray/poller.hpp"

namespace dorv_tray::app {

// Service requests in flight at once during a device step.
inline constexpr std::size_t kServicesInFlight = 4;
// How long the poller waits for the control socket's and the helper's replies.
inline constexpr std::chrono::milliseconds kNetctlWait{2000};
inline constexpr std::chrono::milliseconds kHelperWait{2000};

// The built-in update location and trust anchor (the console program's defaults).
extern const std::string_view kUpdateBaseUrl;
extern const std::string_view kUpdateRootKey;

// GET /api/devices/{id}/services for each id, at most `in_flight` at once: the first ones start
// together and each finished request starts the next. One pair per request that succeeded (2xx
// and a readable body), in the order they finished; every failure is dropped.
boost::asio::awaitable<ServicePairs> fetch_device_services(std::string relay_url, std::string api_token,
                                                           std::vector<std::string> ids,
                                                           std::size_t in_flight = kServicesInFlight);

// The control socket's status as the tray keeps it; none on any error or any other reply.
std::optional<NetSummary> netctl_status(const std::filesystem::path& config_path,
                                        std::chrono::milliseconds reply_wait = kNetctlWait,
                                        const std::filesystem::path& socket = {});

struct LiveOptions {
  std::filesystem::path config_path;
  std::filesystem::path netctl_socket;  // empty: the socket of the configuration's pipe name
  std::filesystem::path helper_socket;  // empty: the helper's own socket
  std::string update_base_url{kUpdateBaseUrl};
  std::string update_root_key{kUpdateRootKey};
};

class LiveSources : public PollSources, private DeviceSource {
 public:
  explicit LiveSources(LiveOptions options);
  ~LiveSources() override;

  dorv::Result<Account> load_config() override;
  dorv::Result<Me> whoami(const Account& account) override;
  std::optional<NetSummary> net_status() override;
  bool helper_pipe_exists() override;
  dorv::Result<std::string> helper_hello() override;
  std::optional<std::vector<TrayDevice>> fetch_devices(const Account& account) override;
  std::optional<std::string> newer_release() override;
  bool pid_alive(uint32_t pid) override;

 private:
  std::optional<DeviceListing> list_devices() override;
  ServicePairs fetch_services(const std::vector<std::string>& ids) override;
  template <class T>
  T run(boost::asio::awaitable<T> aw);

  LiveOptions opt_;

  DeviceStep step_;
  const Account* account_ = nullptr;  // the account of the device step under way
};

// Starts the thread "dorv-tray-poller": rounds of `poller` once a second, each snapshot handed to
// `send`, until `send` answers false (the event loop has gone). The thread is detached.
dorv::Result<void> start_poller_thread(std::shared_ptr<PollSources> sources, std::shared_ptr<CommandQueue> commands,
                                       std::function<bool(Snapshot)> send);

}  // namespace dorv_tray::app
