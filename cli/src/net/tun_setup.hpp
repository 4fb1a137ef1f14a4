// Bringing the virtual network's TUN adapter up when this process owns it: the check that no
// route already owns the block, the adapter with its addresses, the block route (and the IPv6
// prefix route), and split DNS for the device domain through systemd-resolved where it runs.
// DnsGuard remembers what was installed; teardown removes the routes and the split-DNS rule.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dorv/common/error.hpp"
#include "dorv/net/tun_device.hpp"
#include "dorv/platform/netlink.hpp"
#include "dorv/net/netconfig.hpp"

namespace dorv_net::tun {

inline constexpr std::string_view kTarget = "dorv_net::tun";
inline constexpr const char* kAdapterPattern = "dorv%d";

// What one adapter's network installed. Dropping it releases the split-DNS rule.
struct DnsGuard {
  dorv_net::config::Ipv4 network;
  std::uint8_t prefix = 0;
  std::uint32_t interface_index = 0;
  std::string interface_name;  // the link resolved keeps the rule on
  bool ipv6 = false;
  bool nrpt_installed = false;  // the split-DNS rule of this network is in place

  DnsGuard() = default;
  DnsGuard(DnsGuard&& o) noexcept;
  DnsGuard& operator=(DnsGuard&&) = delete;
  DnsGuard(const DnsGuard&) = delete;
  ~DnsGuard();
};

// True when the error says the object already exists (os error 17, "File exists", "EEXIST").
bool is_already_exists(const dorv::Error& e);

// Takes the link's DNS servers and domains back from resolved and flushes its cache; failures
// are ignored.
void remove_nrpt_rules(const std::string& interface_name);
// Once: when the rule is installed, marks it not installed and removes it.
void release_nrpt(DnsGuard& guard);

// Whether systemd-resolved answers here (its client runs and reports the link).
bool resolved_runs(const std::string& interface_name);

// The text of the one-time warning where resolved does not run.
std::string no_split_dns_warning(const dorv_net::config::NetConfig& cfg);

struct TunUp {
  std::unique_ptr<TunDevice> device;
  DnsGuard guard;
};

// The bring-up: adapter, addresses, MTU, link up, routes, split DNS.
dorv::Result<TunUp> create_tun(boost::asio::any_io_executor ex, const dorv_net::config::NetConfig& cfg);

// Deletes the block route (and the IPv6 prefix route) through the adapter, then releases the
// split-DNS rule. Never fails.
void teardown(DnsGuard& guard);

}  // namespace dorv_net::tun

namespace dorv_cli::net {

// The descriptions ("{}/{} on {}") of the IPv4 routes that overlap the block, in list order.
std::vector<std::string> find_conflicting_interface(const std::vector<dorv::platform::Route>& routes,
                                                    const dorv_net::config::NetConfig& cfg);

// The message `net up` fails with when routes own the block, or none.
std::optional<std::string> route_conflict_message(const std::vector<dorv::platform::Route>& routes,
                                                  const dorv_net::config::NetConfig& cfg);

// Lists the kernel's routes and checks them; a table that cannot be read passes.
dorv::Result<void> check_route_conflicts(const dorv_net::config::NetConfig& cfg);

}  // namespace dorv_cli::net
