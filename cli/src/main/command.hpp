// The parsed command line: the command-line model, the parser's result read by argument id, and
// the typed `Command` record that handlers see.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace CLI {
class App;
class Option;
class Formatter;
}  // namespace CLI

namespace dorv::main {

// ---------------------------------------------------------------------------------------------
// The `Command` record: one alternative per subcommand, typed, with the parser's defaults.

namespace alt_lock_command {
struct Init { bool yes = false; bool revoke_old_tokens = false; };
struct Off { bool yes = false; };
struct Status { bool json = false; };
}  // namespace alt_lock_command

struct LockCommand {
  using Init = alt_lock_command::Init;
  using Off = alt_lock_command::Off;
  using Status = alt_lock_command::Status;
  std::variant<Init, Off, Status> v;
};

namespace alt_custodian_command {
struct Add { std::string operator_key; std::optional<std::string> label; bool yes = false; };
struct List {};
struct Remove { std::string operator_key; };
struct Recover {};
}  // namespace alt_custodian_command

struct CustodianCommand {
  using Add = alt_custodian_command::Add;
  using List = alt_custodian_command::List;
  using Remove = alt_custodian_command::Remove;
  using Recover = alt_custodian_command::Recover;
  std::variant<Add, List, Remove, Recover> v;
};

namespace alt_org_command {
struct Lock { LockCommand command; };
struct Approve { std::optional<std::string> device; bool all = false; bool yes = false; };
struct Operators {};
struct ForgetOperator { std::string operator_key; };
struct Sync {};
struct Whoami {};
struct SignOperator { std::string operator_key; std::optional<std::string> label; };
struct Custodian { CustodianCommand command; };
struct Kit {};
struct Recover { std::optional<std::string> secret; std::optional<std::string> check; };
struct Trust { std::string grant; };
}  // namespace alt_org_command

struct OrgCommand {
  using Lock = alt_org_command::Lock;
  using Approve = alt_org_command::Approve;
  using Operators = alt_org_command::Operators;
  using ForgetOperator = alt_org_command::ForgetOperator;
  using Sync = alt_org_command::Sync;
  using Whoami = alt_org_command::Whoami;
  using SignOperator = alt_org_command::SignOperator;
  using Custodian = alt_org_command::Custodian;
  using Kit = alt_org_command::Kit;
  using Recover = alt_org_command::Recover;
  using Trust = alt_org_command::Trust;
  std::variant<Lock, Approve, Operators, ForgetOperator, Sync, Whoami, SignOperator, Custodian, Kit, Recover,
               Trust>
      v;
};

namespace alt_net_command {
struct Up { std::string domain; std::string range; bool ipv6 = false; };
struct Ip { std::string device; std::string range; };
struct Status {};
struct Down {};
struct Install { std::optional<std::uint32_t> as_root; std::optional<std::string> as_admin; bool all_users = false; };
struct Uninstall { bool as_root = false; };
struct HelperServe {};
}  // namespace alt_net_command

struct NetCommand {
  using Up = alt_net_command::Up;
  using Ip = alt_net_command::Ip;
  using Status = alt_net_command::Status;
  using Down = alt_net_command::Down;
  using Install = alt_net_command::Install;
  using Uninstall = alt_net_command::Uninstall;
  using HelperServe = alt_net_command::HelperServe;
  std::variant<Up, Ip, Status, Down, Install, Uninstall, HelperServe> v;
};

namespace alt_command {
struct Login { std::string relay; std::optional<std::string> token; };
struct Devices { bool services = false; bool all = false; };
struct Trust { std::string device; };
struct Status { std::string device; };
struct Whoami {};
struct Logout {};
struct Net { NetCommand command; };
struct Proxy { std::uint16_t port = 1080; std::string domain; };
struct EnrollToken { bool bulk = false; std::optional<std::uint32_t> max_uses; std::vector<std::string> tags; };
struct Stdio { std::string host; std::optional<std::uint16_t> port; std::string service; };
struct SshConfig { bool print = false; };
struct Connect { std::string device; std::optional<std::uint16_t> port; std::string service; };
struct Ping { std::string device; std::uint32_t count = 20; };
struct Ssh { std::string device; std::optional<std::uint16_t> port; std::vector<std::string> ssh_args; };
struct Doctor { std::optional<std::string> device; };
struct Services { std::string device; std::optional<std::string> enable; std::optional<std::string> disable; };
struct Vnc { std::string device; std::optional<std::uint16_t> port; std::string service; };
struct Rdp { std::string device; std::optional<std::uint16_t> port; std::string service; };
struct Scp { std::vector<std::string> args; };
struct Org { OrgCommand command; };
struct Revoke { std::string device; };
struct Upgrade {
  std::optional<std::string> device;
  bool all = false;
  bool self_update = false;
  bool no_tray = false;
  bool apply = false;
  std::string base_url;
  std::string root_pubkey;
  std::string channel;
};
}  // namespace alt_command

struct Command {
  using Login = alt_command::Login;
  using Devices = alt_command::Devices;
  using Trust = alt_command::Trust;
  using Status = alt_command::Status;
  using Whoami = alt_command::Whoami;
  using Logout = alt_command::Logout;
  using Net = alt_command::Net;
  using Proxy = alt_command::Proxy;
  using EnrollToken = alt_command::EnrollToken;
  using Stdio = alt_command::Stdio;
  using SshConfig = alt_command::SshConfig;
  using Connect = alt_command::Connect;
  using Ping = alt_command::Ping;
  using Ssh = alt_command::Ssh;
  using Doctor = alt_command::Doctor;
  using Services = alt_command::Services;
  using Vnc = alt_command::Vnc;
  using Rdp = alt_command::Rdp;
  using Scp = alt_command::Scp;
  using Org = alt_command::Org;
  using Revoke = alt_command::Revoke;
  using Upgrade = alt_command::Upgrade;
  std::variant<Login, Devices, Trust, Status, Whoami, Logout, Net, Proxy, EnrollToken, Stdio, SshConfig, Connect,
               Ping, Ssh, Doctor, Services, Vnc, Rdp, Scp, Org, Revoke, Upgrade>
      v;
};

// The whole parsed command line.
struct Cli {
  std::optional<std::filesystem::path> config;
  Command command;
};

// ---------------------------------------------------------------------------------------------
// The parser's result, read by argument id. Every value is kept as the text the parser accepted
// (flags as "true"/"false"); a value the parser never saw (no default, not given) is absent.

struct Matches {
  std::map<std::string, std::vector<std::string>, std::less<>> values;
  // The chosen subcommand of this level and its own result.
  std::optional<std::string> subcommand_name;
  std::unique_ptr<Matches> subcommand;

  // Moves the values of `id` out (empty when absent).
  std::vector<std::string> take(std::string_view id);
};

enum class CommandErrorKind { MissingSubcommand, InvalidSubcommand, MissingRequiredArgument };

struct CommandError {
  CommandErrorKind kind;
  std::string message;
};

// Builds the `Command` from the subcommand part of `m` (consumed). Errors: "a subcommand is
// required but one was not provided", "the subcommand '{}' wasn't recognized", "the following
// required argument was not provided: {}".
std::variant<Command, CommandError> command_from_matches(Matches& m);

// ---------------------------------------------------------------------------------------------
// The command-line model.

enum class ValueKind { Text, Port, Number, Path, Flag, TextList };

struct ArgSpec {
  CLI::App* owner;
  std::string id;
  CLI::Option* option;
  ValueKind kind;
  bool list_split_commas = false;
};

struct CliModel {
  CliModel();
  ~CliModel();
  CliModel(CliModel&&) noexcept;
  CliModel& operator=(CliModel&&) noexcept;

  std::unique_ptr<CLI::App> app;
  std::shared_ptr<CLI::Formatter> formatter;
  std::vector<ArgSpec> args;
  std::map<const CLI::App*, std::string> long_about;
  // Levels that need a subcommand: net, org, org lock, org custodian.
  std::vector<CLI::App*> needs_subcommand;
  // The levels that take `help [SUBCOMMAND]...`.
  std::map<const CLI::App*, CLI::App*> help_subcommand;
};

// The top-level command "dorv" with every subcommand; reads the option environment variables.
CliModel build_cli();
CLI::App& build_commands(CliModel& model, CLI::App& top);
CLI::App& build_org_commands(CliModel& model, CLI::App& org);

// The outcome of parsing one command line.
struct ParsedLine {
  std::optional<std::filesystem::path> config;
  Matches matches;
};
struct ParseExit {
  int status;            // 0 for help and version, 2 for a refused command line
  std::string out_text;  // for standard output
  std::string err_text;  // for standard error
};

// Parses `args` (program path first). Never prints and never exits: the caller writes the texts.
std::variant<ParsedLine, ParseExit> parse_command_line(CliModel& model, const std::vector<std::string>& args);

// Parse and conversion together: a `Cli`, or what to print and the exit status.
std::variant<Cli, ParseExit> cli_from_args(const std::vector<std::string>& args);

// A refused command line rendered against the top-level definition (message and usage line).
std::string render_usage_error(const CliModel& model, std::string_view message);

}  // namespace dorv::main
