// The handler of every command, as the dispatcher calls it after its own per-command steps
// (the `Config` load and the few argument reshapings it does). Each handler lives with its
// subsystem; the ones not built yet are in handlers_pending.cpp and fail with a sentence that
// says so.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dorv/session/config.hpp"
#include "dorv/common/error.hpp"
#include "dorv/net/netconfig.hpp"
#include "main/command.hpp"
#include "org/commands.hpp"

namespace dorv::main {

using Config = dorv_session::config::Config;
template <class T = void>
using Task = boost::asio::awaitable<dorv::Result<T>>;

// The paths the dispatcher computes for every command.
struct Paths {
  std::filesystem::path config_path;     // config.json
  std::filesystem::path udp_state_path;  // udp-state.json beside it
};

// The org signing key's seed (defined with the org commands, which hold it most).
using dorv_cli::org::SigningSeed;

// ---- account and device commands --------------------------------------------------------------

// `relay_url` is already trimmed, without trailing "/" and checked; no token means browser sign-in.
Task<> run_login(const Paths& paths, std::string relay_url, std::optional<std::string> token);
Task<> run_devices(const Config& cfg, const Paths& paths, const Command::Devices& args);
Task<> run_trust(const Config& cfg, const Paths& paths, const Command::Trust& args);
Task<> run_status(const Config& cfg, const Paths& paths, const Command::Status& args);
Task<> run_whoami(const Config& cfg, const Paths& paths);
// The sign-out (stops a running network first, through the control pipe of this config path).
Task<> run_logout(const Config& cfg, const Paths& paths);
Task<> run_services(const Config& cfg, const Paths& paths, const Command::Services& args);
Task<> run_revoke(const Config& cfg, const Paths& paths, const Command::Revoke& args);
// `config` is the outcome of loading the configuration: doctor reports a failure as a check.
Task<> run_doctor(const dorv::Result<Config>& config, const Paths& paths, const Command::Doctor& args);

struct EnrollTokenRequest {
  std::optional<std::string> kind;  // "bulk" with --bulk
  std::optional<std::uint32_t> max_uses;
  std::vector<std::string> tags;
  std::optional<SigningSeed> org_key;  // when this machine holds the org signing key
};
Task<> run_enroll_token(const Config& cfg, const Paths& paths, EnrollTokenRequest request);

// ---- network commands -------------------------------------------------------------------------

// Loads the configuration, builds the settings with check_domain and serves the network in the
// foreground until Ctrl+C or a `down` request.
Task<> run_net_up(std::string domain, std::string range, bool ipv6, const std::filesystem::path& config_path);
// `settings` come from check_domain with the default device domain and --range.
Task<> run_net_ip(const Config& cfg, const Paths& paths, dorv_net::config::NetConfig settings, std::string device);
Task<> run_net_status(const Paths& paths);
Task<> run_net_down(const Paths& paths);
Task<> run_net_install(const NetCommand::Install& args);
Task<> run_net_uninstall(const NetCommand::Uninstall& args);
Task<> run_net_helper_serve();
// The default settings with --domain unchanged; listens on 127.0.0.1 at `port`.
Task<> run_proxy(const Config& cfg, const Paths& paths, dorv_net::config::NetConfig settings, std::uint16_t port);

// ---- tunnel commands --------------------------------------------------------------------------

struct TunnelRequest {
  std::optional<std::string> user;  // from `user@device`
  std::string device;
  std::uint16_t port;  // --port, else the service's default local port
  std::string service;
};
Task<> run_connect(const Config& cfg, Paths paths, TunnelRequest request);
// Like connect; the tunnel's local address is 127.0.0.1.
Task<> run_rdp(const Config& cfg, Paths paths, TunnelRequest request);

struct SshRequest {
  std::optional<std::string> user;
  std::string device;
  std::optional<std::uint16_t> port;
  std::vector<std::string> ssh_args;
};
// ssh's own exit code once it ran (the exit status of the command), after the tunnel it ran
// through has stopped.
Task<int> run_ssh(const Config& cfg, Paths paths, SshRequest request);
// Like run_ssh, with scp.
Task<int> run_scp(const Config& cfg, Paths paths, std::vector<std::string> args);
// `args.host` has the default device domain suffix removed already.
Task<> run_stdio(const Config& cfg, Paths paths, Command::Stdio args);
Task<> run_ping(const Config& cfg, Paths paths, Command::Ping args);
Task<> run_ssh_config(const Paths& paths, bool print);

// ---- update -----------------------------------------------------------------------------------

struct SelfUpdateRequest {
  std::string base_url;
  std::string root_pubkey;
  std::string channel;
  bool include_tray = true;
  std::filesystem::path floors_path;  // update-floors.json in the configuration folder
  std::filesystem::path config_folder;
};

struct SelfUpdateOutcome {
  enum class Kind { UpToDate, Applied };
  Kind kind = Kind::UpToDate;
  std::string release_version;
  std::vector<std::filesystem::path> replaced;                       // Applied: in order
  std::vector<std::pair<std::filesystem::path, std::string>> failures;  // Applied: path, error text
};

// Error kinds the self-update puts into its error chains.
inline constexpr const char* kRefused = "Refused";
inline constexpr const char* kNotApplicable = "NotApplicable";

Task<SelfUpdateOutcome> run_self_update(SelfUpdateRequest request);
// The fleet update report, and with --apply the update requests.
Task<> run_upgrade_report(const Config& cfg, const Paths& paths, const Command::Upgrade& args);

}  // namespace dorv::main
