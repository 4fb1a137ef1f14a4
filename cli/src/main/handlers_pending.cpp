// Handlers whose subsystems are not built yet. Each fails with one sentence that says so; the
// subsystem that carries a command replaces its entry here with the real one in its own file.
#include <sodium.h>

#include "main/dispatch.hpp"
#include "main/handlers.hpp"

namespace dorv::main {

SigningSeed::~SigningSeed() { sodium_memzero(bytes.data(), bytes.size()); }

namespace {

dorv::Error not_built(std::string_view what) {
  return dorv::Error(std::string(what) + " is not built into this version of dorv yet");
}

}  // namespace

Task<> run_login(const Paths&, std::string, std::optional<std::string>) { co_return not_built("signing in"); }
Task<> run_status(const Config&, const Paths&, const Command::Status&) { co_return not_built("the device status view"); }
Task<> run_whoami(const Config&, const Paths&) { co_return not_built("the account view"); }
Task<> run_logout(const Config&, const Paths&) { co_return not_built("signing out"); }
Task<> run_revoke(const Config&, const Paths&, const Command::Revoke&) { co_return not_built("revoking a device"); }
Task<> run_enroll_token(const Config&, const Paths&, EnrollTokenRequest) {
  co_return not_built("creating enrollment tokens");
}

Task<> run_net_up(std::string domain, std::string range, bool ipv6, const std::filesystem::path& config_path) {
  // The checks come first so a bad option is reported before anything else happens.
  DORV_CO_TRY(dorv_cli::config::load(config_path));
  DORV_CO_TRY(check_domain(domain, range, ipv6));
  co_return not_built("the virtual network");
}
Task<> run_net_ip(const Config&, const Paths&, dorv_net::config::NetConfig, std::string) {
  co_return not_built("the virtual address table");
}
Task<> run_net_status(const Paths&) { co_return not_built("the virtual network"); }
Task<> run_net_down(const Paths&) { co_return not_built("the virtual network"); }
Task<> run_net_install(const NetCommand::Install&) { co_return not_built("the network helper"); }
Task<> run_net_uninstall(const NetCommand::Uninstall&) { co_return not_built("the network helper"); }
Task<> run_net_helper_serve() { co_return not_built("the network helper"); }
Task<> run_proxy(const Config&, const Paths&, dorv_net::config::NetConfig, std::uint16_t) {
  co_return not_built("the SOCKS5 proxy");
}

Task<> run_connect(const Config&, Paths, TunnelRequest) { co_return not_built("the tunnel to a device"); }
Task<> run_rdp(const Config&, Paths, TunnelRequest) { co_return not_built("the tunnel to a device"); }
Task<> run_ssh(const Config&, Paths, SshRequest) { co_return not_built("the tunnel to a device"); }
Task<> run_scp(const Config&, Paths, std::vector<std::string>) { co_return not_built("the tunnel to a device"); }
Task<> run_stdio(const Config&, Paths, Command::Stdio) { co_return not_built("the tunnel to a device"); }
Task<> run_ping(const Config&, Paths, Command::Ping) { co_return not_built("the tunnel to a device"); }
Task<> run_ssh_config(const Paths&, bool) { co_return not_built("the managed OpenSSH configuration"); }

Task<SelfUpdateOutcome> run_self_update(SelfUpdateRequest) { co_return not_built("the signed self-update"); }
Task<> run_upgrade_report(const Config&, const Paths&, const Command::Upgrade&) {
  co_return not_built("the fleet update report");
}

}  // namespace dorv::main

namespace dorv_cli::org {

namespace {
dorv::Error not_built() { return dorv::Error("the org signing key commands are not built into this version of dorv yet"); }
}  // namespace

dorv::Result<std::optional<SigningSeed>> load_signing_key(const std::filesystem::path&) { return not_built(); }
void print_recovery_kit(const SigningSeed&) {}
Task<AnnounceOutcome> announce_operator(const std::filesystem::path&, const Config&) { co_return not_built(); }
Task<> lock_init(const std::filesystem::path&, const Config&, bool, bool) { co_return not_built(); }
Task<> lock_off(const std::filesystem::path&, const Config&, bool) { co_return not_built(); }
Task<> lock_status(const std::filesystem::path&, const Config&, bool) { co_return not_built(); }
Task<> approve(const std::filesystem::path&, const Config&, std::string) { co_return not_built(); }
Task<> approve_all(const std::filesystem::path&, const Config&, bool) { co_return not_built(); }
Task<> operators(const std::filesystem::path&, const Config&) { co_return not_built(); }
Task<> forget_operator(const std::filesystem::path&, const Config&, std::string) { co_return not_built(); }
Task<> whoami(const std::filesystem::path&) { co_return not_built(); }
Task<> sign_operator(const std::filesystem::path&, std::string, std::optional<std::string>) { co_return not_built(); }
Task<> custodian_add(const std::filesystem::path&, const Config&, std::string, std::optional<std::string>, bool) {
  co_return not_built();
}
Task<> custodian_list(const std::filesystem::path&, const Config&) { co_return not_built(); }
Task<> custodian_remove(const std::filesystem::path&, const Config&, std::string) { co_return not_built(); }
Task<> custodian_recover(const std::filesystem::path&, const Config&) { co_return not_built(); }
Task<> recover(const std::filesystem::path&, const Config&, std::string, std::optional<std::string>) {
  co_return not_built();
}
Task<> trust(const std::filesystem::path&, std::string) { co_return not_built(); }

}  // namespace dorv_cli::org
