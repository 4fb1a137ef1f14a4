// The command-line vocabulary of `dorv`, declared once as data for the parser, and the parse of
// one command line into texts by argument id.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <sstream>

#include "main/command.hpp"
#include "main/settings.hpp"
#include "main/text_checks.hpp"

namespace dorv::main {

CliModel::CliModel() = default;
CliModel::~CliModel() = default;
// Moving a model keeps the raw pointers in args, long_about, help_subcommand and needs_subcommand
// good, because the App they point into sits on the heap and its address does not change.
// build_cli relies on this when it returns the model by value.
CliModel::CliModel(CliModel&&) noexcept = default;
CliModel& CliModel::operator=(CliModel&&) noexcept = default;

namespace {

// Serves both as the default value of the --domain options and as a piece of the help texts, so
// the two cannot drift apart.
const std::string kDomain(settings::kDefaultDeviceDomain);

// ---- value kinds -----------------------------------------------------------------------------

// Validator messages name the argument themselves: the parser leaves hidden ones unnamed.
CLI::Validator text_check(std::string arg) {
  // A CLI11 validator accepts by returning an empty string; any other text becomes the error
  // message. The description stays empty because the library would append it to the type name
  // shown in the help.
  return CLI::Validator(
      [arg](std::string& v) -> std::string {
        return valid_utf8(v) ? std::string() : "invalid UTF-8 was detected in the value of '" + arg + "'";
      },
      "", "text");
}

// Tests the text without storing the number: the option keeps the original string, and converting
// it is left to whoever reads the matches. 'what' is captured as a bare pointer, so it must
// outlive the model; the callers pass string literals. It spells out the range, so it has to be
// changed together with max.
CLI::Validator unsigned_check(std::string arg, std::uint64_t max, const char* what) {
  return CLI::Validator(
      [arg, max, what](std::string& v) -> std::string {
        if (parse_decimal(v, max)) return {};
        return "invalid value '" + v + "' for '" + arg + "': " + what;
      },
      "", "unsigned");
}

// Turns an argument id into its placeholder, e.g. "max_uses" becomes "<MAX_USES>". The cast to
// unsigned char is needed because std::toupper is undefined for negative char values.
std::string value_name(std::string_view id) {
  std::string out = "<";
  for (char c : id) out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out + ">";
}

// The same upper-casing without the brackets. The result is the registered name of a positional:
// CLI11 treats a name without leading dashes as one.
std::string upper(std::string_view id) {
  std::string out;
  for (char c : id) out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// A thin wrapper that holds nothing but the reference, so several Builders, even temporaries, can
// work on one model in turn. The model must outlive them and must already have its formatter,
// which sub() and help_command() hand on.
struct Builder {
  CliModel& m;

  // Registers an option under the id by which its value is later looked up. matches_of walks this
  // list, so an option that bypasses record() never reaches the matches. Ids need to be unique
  // within one level but may repeat across levels, and "config" is reserved for the global option.
  CLI::Option* record(CLI::App& app, std::string id, CLI::Option* o, ValueKind kind) {
    m.args.push_back(ArgSpec{&app, std::move(id), o, kind});
    return o;
  }

  // Attaches the check that fits the kind; 'shown' is the argument as the user should see it in an
  // error. Path and Flag get none: a path is not tested for UTF-8, and a flag carries no value.
  void kind_check(CLI::Option* o, ValueKind kind, const std::string& shown) {
    switch (kind) {
      case ValueKind::Text:
      case ValueKind::TextList: o->check(text_check(shown)); break;
      case ValueKind::Port: o->check(unsigned_check(shown, 65535, "expected a port number from 0 to 65535")); break;
      case ValueKind::Number:
        o->check(unsigned_check(shown, 4294967295u, "expected a number from 0 to 4294967295"));
        break;
      case ValueKind::Path:
      case ValueKind::Flag: break;
    }
  }

  // `--name <ID>` with a value.
  CLI::Option* option(CLI::App& app, std::string id, const std::string& names, ValueKind kind,
                      const std::string& help) {
    // No variable is bound to the option, so CLI11 just collects the raw strings, which matches_of
    // reads back later.
    auto* o = app.add_option(names, help);
    o->type_name(value_name(id));
    // Names the option by its last spelling: for "-a,--all" the part after the comma is "--all".
    // Without a comma rfind gives npos, npos + 1 wraps to 0 and the whole string is taken, so
    // "--port" is shown as "--port <PORT>".
    kind_check(o, kind, names.substr(names.rfind(',') + 1) + " " + value_name(id));
    // The id is moved away here, so this has to stay after its uses above.
    return record(app, std::move(id), o, kind);
  }

  CLI::Option* flag(CLI::App& app, std::string id, const std::string& names, const std::string& help) {
    auto* o = app.add_flag(names, help);
    // A flag takes no value: the parser would otherwise read `--self=false` as given.
    o->disable_flag_override();
    return record(app, std::move(id), o, ValueKind::Flag);
  }

  // A positional, shown as its value name.
  CLI::Option* positional(CLI::App& app, std::string id, ValueKind kind, bool required, const std::string& help) {
    // The help and the errors show the upper-cased name; the matches use the id as passed in.
    // Clearing the type name below keeps CLI11 from printing a type beside it.
    auto* o = app.add_option(upper(id), help);
    o->type_name("");
    if (required) o->required();
    // Angle brackets mark a required argument and square ones an optional one, so an error reads
    // '<DEVICE>' or '[DEVICE]'.
    kind_check(o, kind, required ? "<" + upper(id) + ">" : "[" + upper(id) + "]");
    return record(app, std::move(id), o, kind);
  }

  // A trailing list: the whole rest of the command line once its first value is reached (split
  // off before the parser sees it, see split_trailing_list).
  CLI::Option* trailing(CLI::App& app, std::string id, const std::string& help) {
    auto* o = app.add_option(upper(id), help);
    // A minimum of 0 lets the command run without list values, e.g. 'dorv ssh pi'.
    o->type_name("")->expected(0, CLI::detail::expected_max_vector_size)->allow_extra_args();
    // This covers values that the parser itself receives. Those cut off by split_trailing_list
    // bypass it and are checked in parse_command_line instead.
    o->check(text_check("[" + upper(id) + "]..."));
    return record(app, std::move(id), o, ValueKind::TextList);
  }

  void device(CLI::App& app, const std::string& help) { positional(app, "device", ValueKind::Text, true, help); }

  // Adds one level below parent. The returned reference stays good as long as the model does,
  // since the parent App owns the new one. Each level gets its own --config, which lets the option
  // be written at any depth of the command. long_about is kept aside because an App has one
  // description; help_text swaps it in for the long form.
  CLI::App& sub(CLI::App& parent, const std::string& name, const std::string& about,
                const std::string& long_about = {}) {
    auto* s = parent.add_subcommand(name, about);
    s->formatter(m.formatter);
    global_config(*s);
    if (!long_about.empty()) m.long_about[s] = long_about;
    return *s;
  }

  // Recorded once per level under the same id. matches_of skips these entries, and
  // parse_command_line picks the value out of all levels at the end.
  void global_config(CLI::App& app) {
    auto* o = app.add_option("--config", "Override the config path");
    o->type_name("<CONFIG>");
    record(app, "config", o, ValueKind::Path);
  }

  // `help [SUBCOMMAND]...` for a level that has subcommands.
  void help_command(CLI::App& level) {
    // Built without sub() and record(), so this command has no --config and its names do not
    // appear in the matches. parse_command_line fetches them from the App by the name
    // "SUBCOMMAND", which must therefore stay the same in both places.
    auto* h = level.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
    h->formatter(m.formatter);
    auto* o = h->add_option("SUBCOMMAND", "The subcommand whose help message to display");
    o->type_name("...")->expected(0, CLI::detail::expected_max_vector_size)->allow_extra_args();
    // Keyed by the owning level, so that from a parsed 'help' App one can find the level whose
    // help was asked for.
    m.help_subcommand[&level] = h;
  }

  // A level that needs one of its subcommands.
  void needs_subcommand(CLI::App& level) {
    // Call this after the level's other subcommands are added, so that 'help' comes last in the
    // listing.
    help_command(level);
    // The minimum is 0 on purpose: the parser lets a missing subcommand through, and
    // parse_command_line answers it with the help or its own message. The maximum of 1 is what
    // allows deepest_parsed and matches_of to look just at the first selected subcommand.
    level.require_subcommand(0, 1);
    m.needs_subcommand.push_back(&level);
  }
};

// Puts double quotes around a text for use inside a help string; quotes within it are not escaped.
std::string q(const std::string& s) { return "\"" + s + "\""; }

}  // namespace

// Fills in a level that the caller has already created with sub(). The caller must also run
// needs_subcommand on it afterwards, which adds 'help' and the rule that a subcommand is needed.
CLI::App& build_org_commands(CliModel& model, CLI::App& org) {
  Builder b{model};

  auto& lock = b.sub(org, "lock", "The lock itself (turn it on; status/off come with custody)");
  {
    auto& init = b.sub(lock, "init",
                       "Mint the org key on THIS machine, sign every existing device (grandfathering), and upload "
                       "only the public half");
    b.flag(init, "yes", "--yes", "Skip the confirmation prompt");
    // The id uses underscores where the option has dashes. The two are independent: the id is the
    // key in the matches, the dashed name is what the user types.
    b.flag(init, "revoke_old_tokens", "--revoke-old-tokens",
           "With --yes: also revoke enrollment tokens minted before the lock. Devices using those arrive "
           "unvouched, so leaving them live is a choice worth making explicitly rather than by default");
    auto& off = b.sub(lock, "off", "Turn the lock off (needs the org key in force; not the recovery kit)");
    b.flag(off, "yes", "--yes", "");
    auto& status = b.sub(lock, "status",
                         "Ask every device which org key it is pinned to, and verify each answer against that "
                         "device's own key. Exits non-zero on a MISMATCH or anything unverifiable while REACHABLE; "
                         "a device that is merely offline is reported but does not fail the check");
    b.flag(status, "json", "--json",
           "Machine-readable output (per-device states + counts), for running this as a scheduled check");
    b.needs_subcommand(lock);
  }

  auto& approve = b.sub(org, "approve", "Sign a device under the org key (adopt), delivering its vouch live",
                        "Sign a device under the org key (adopt), delivering its vouch live.\n\nWith `--all`, signs "
                        "every device that arrived without one in a single pass — what you want after enrolling a "
                        "fleet with a token the org never signed.");
  // Optional here, unlike b.device(), because --all can stand in for it. The pointer is kept for
  // the exclusion below.
  auto* approve_device =
      b.positional(approve, "device", ValueKind::Text, false, "Device id or unique name. Omit when using --all");
  // CLI11 makes an exclusion mutual, so 'dorv org approve pi --all' is refused in either order.
  // Giving neither passes the parser, so that case is left to the code that reads the matches.
  b.flag(approve, "all", "--all", "Sign every unsigned device instead of one")->excludes(approve_device);
  b.flag(approve, "yes", "--yes", "With --all: skip the confirmation prompt");

  b.sub(org, "operators", "Sign the operator machines waiting in the queue");
  auto& forget = b.sub(org, "forget-operator", "Drop a machine from the queue (does NOT reach one already signed)");
  b.positional(forget, "operator_key", ValueKind::Text, true,
               "The machine's operator key, as `dorv org operators` shows it");
  b.sub(org, "sync", "Announce this machine and pick up its grant if an admin signed it");
  b.sub(org, "whoami", "Show this machine's operator key and whether the org signed it in");
  auto& sign = b.sub(org, "sign-operator", "Sign another machine's operator key (admin holding the org key)");
  b.positional(sign, "operator_key", ValueKind::Text, true, "The key `dorv org whoami` printed on that machine");
  b.option(sign, "label", "--label", ValueKind::Text, "Human label recorded in the grant (defaults to \"operator\")");

  auto& custodian = b.sub(org, "custodian", "Custodians: who else can recover the org key (sealed per machine)");
  {
    auto& add = b.sub(custodian, "add", "Seal the org key for another machine so it can recover on its own");
    b.positional(add, "operator_key", ValueKind::Text, true, "The key that machine's `dorv org whoami` prints");
    b.option(add, "label", "--label", ValueKind::Text, "");
    b.flag(add, "yes", "--yes", "");
    b.sub(custodian, "list", "Who can recover the org key");
    auto& remove = b.sub(custodian, "remove",
                         "Drop a custodian's envelope (does NOT reach a machine that already recovered — see the "
                         "command's output)");
    b.positional(remove, "operator_key", ValueKind::Text, true, "The custodian's operator key, as `list` shows it");
    b.sub(custodian, "recover", "Recover the org key onto THIS machine from its sealed envelope");
    // Must run for nested levels as well: without it 'dorv org custodian' alone would come out of
    // the parse as a complete command.
    b.needs_subcommand(custodian);
  }

  b.sub(org, "kit", "Re-print this machine's recovery kit (the org key, for offline backup)");
  auto& recover = b.sub(org, "recover", "Restore the org key from a recovery kit onto this machine");
  // The secret itself is read from standard input (a prompt without echo on a terminal): on the
  // command line every local user could read it. The positional stays only to refuse it clearly.
  b.positional(recover, "secret", ValueKind::Text, false,
               "Not accepted (other users can read it): the secret is read from standard input or a prompt");
  b.option(recover, "check", "--check", ValueKind::Text, "The kit's `check` value, verified against the secret");
  auto& trust = b.sub(org, "trust", "Import the grant an admin signed for this machine");
  b.positional(trust, "grant", ValueKind::Text, true, "The token `dorv org sign-operator` printed");
  return org;
}

// Declares the commands below the top level. The order of the calls is the order of the help
// listing. The caller adds --config before and 'help' after, so neither is done here.
CLI::App& build_commands(CliModel& model, CLI::App& top) {
  Builder b{model};
  const std::string& d = kDomain;

  // Account and device commands, tunnel commands, network, org, update: in the order of the help.
  auto& login = b.sub(top, "login",
                      "Sign in this machine. With no `--token`, opens your browser to approve this machine (the "
                      "token is created and stored for you); pass `--token` (or `DORV_API_TOKEN`) to skip the "
                      "browser, e.g. in CI");
  // Text is checked when the option is created, before the default is set.
  auto* relay = b.option(login, "relay", "--relay", ValueKind::Text, "");
  // A value on the command line wins, then the environment variable, then the default. CLI11
  // stores a value from the environment as a result of the option, so matches_of sees it like a
  // typed one. The empty group hides the option from the help but still lets it be parsed.
  relay->envname("DORV_RELAY")->default_val(std::string(settings::kRelayUrl))->group("");
  b.option(login, "token", "--token", ValueKind::Text,
           "API token from the dashboard. Skips the browser flow (for CI/automation)")
      ->envname("DORV_API_TOKEN");

  auto& devices = b.sub(top, "devices",
                        "List devices in your org with their live status (online/stale/offline/never). Revoked "
                        "devices are hidden by default; pass --all to include them");
  // An alias changes what can be typed, not the name: 'dorv ls' still yields the subcommand name
  // "devices" in the matches. 'dorv help ls' works too, since check_name knows aliases.
  devices.alias("ls");
  b.flag(devices, "services", "--services", "Also list each device's exposed services (the catalog the relay mirrors)");
  b.flag(devices, "all", "-a,--all", "Include revoked devices (hidden by default)");

  auto& trust = b.sub(top, "trust", "Accept a device's CURRENT identity key, replacing whatever was pinned",
                      "Accept a device's CURRENT identity key, replacing whatever was pinned.\n\nBreak-glass only. A "
                      "device never changes its key on its own, so a mismatch means either the device was rebuilt "
                      "outside the normal flow (re-enrolling gives a NEW device id, so that is not it) or someone is "
                      "substituting identities. Verify the fingerprint out of band before running this.");
  b.device(trust, "Device id or name");

  auto& status = b.sub(top, "status", "Show one device's live status: online/offline + last signal + agent version");
  b.device(status, "Device id or name");

  b.sub(top, "whoami", "Show who this machine is signed in as (email, org, relay)");
  b.sub(top, "logout",
        "Sign this machine out: stop `dorv net`, revoke this machine's API token on the relay and delete the local "
        "config. Device pins are kept");

  // The device domain is spliced into the text instead of being written out, so the help follows
  // the configured default.
  auto& net = b.sub(top, "net",
                    "Network mode: resolve `<device>." + d +
                        "` to a virtual IP and tunnel ANY TCP port to the device's matching service — curl, a "
                        "VNC/RDP viewer, psql, a browser, all with no per-service `dorv connect`. Foreground; needs "
                        "root OR the installed helper (`dorv net install`, once)");
  {
    auto& up = b.sub(net, "up",
                     "Bring the network up and serve it in the foreground until Ctrl+C. Creates a TUN, routes the "
                     "virtual range to it, and installs split DNS for the device domain. Needs root (`sudo dorv net "
                     "up`) or the helper installed once (`dorv net install`); `dorv connect` and `dorv proxy` stay "
                     "available without privileges");
    // default_val does not count as a given value: count() stays 0 and matches_of falls back to
    // the default text.
    b.option(up, "domain", "--domain", ValueKind::Text,
             "Device domain to serve (`<device>.<domain>`). Override only for a self-hosted relay with its own "
             "name; it must not be under an HSTS-preloaded TLD (`.dev`, `.app`…) or browsers force HTTPS on it")
        ->default_val(d);
    b.option(up, "range", "--range", ValueKind::Text,
             "Virtual block the devices get addresses from. Change it only if another VPN already owns the default "
             "(`net up` tells you); any unused /8–/22 works, e.g. `198.19.0.0/16`")
        ->default_val(std::string("198.18.0.0/15"));
    b.flag(up, "ipv6", "--ipv6",
           "Also answer AAAA with a unique-local IPv6 address per device (fd64:6f72:7600::/64, the IPv4 embedded in "
           "the low 32 bits). Off by default: every client falls back to A, and IPv6 adds a route and an address to "
           "explain. On when an app insists on IPv6");

    auto& ip = b.sub(net, "ip",
                     "Print the virtual IP a device name maps to (assigning one if needed). Useful when split DNS "
                     "isn't configured");
    b.device(ip, "Device id or name");
    // This default repeats the one of 'net up'. Change both together, or the two commands will
    // assume different address blocks when no --range is given.
    b.option(ip, "range", "--range", ValueKind::Text,
             "Must match the `--range` the network was started with (default otherwise)")
        ->default_val(std::string("198.18.0.0/15"));

    b.sub(net, "status", "Show a running network's status (range, open sessions, uptime)");
    b.sub(net, "down", "Bring a running network down (talks to the daemon; no sudo needed)");

    auto& install = b.sub(net, "install",
                          "Install the privileged helper once (asks for your password), so `dorv net up` works "
                          "without sudo from then on — also what the tray uses. Re-run it to update the helper "
                          "after upgrading the CLI");
    // Takes a number here but is a plain flag under 'uninstall'. The shared id does not clash,
    // because values are gathered per level.
    b.option(install, "as_root", "--as-root", ValueKind::Number, "")->group("");
    b.option(install, "as_admin", "--as-admin", ValueKind::Text,
             "Windows: the elevated half, run by `dorv net install` itself")
        ->group("");
    b.flag(install, "all_users", "--all-users",
           "Windows: allow every account on this machine (what the installer does), instead of only the current "
           "one");

    auto& uninstall = b.sub(net, "uninstall", "Remove the privileged helper (asks for your password)");
    // As a flag it is reported as "true" or "false", so code reading the matches must not expect
    // the number that 'install' carries under this id.
    b.flag(uninstall, "as_root", "--as-root", "")->group("");

    auto& helper = b.sub(net, "helper-serve",
                         "The helper daemon itself (started by launchd/systemd from the root-owned copy; not for "
                         "interactive use)");
    // Hides the whole subcommand from the listing of 'dorv net'. It can still be run, and 'dorv
    // net help helper-serve' still finds it.
    helper.group("");
    b.needs_subcommand(net);
  }

  auto& proxy = b.sub(top, "proxy",
                      "Run a local SOCKS5 proxy so any SOCKS-aware app reaches `<device>." + d +
                          ":<port>` WITHOUT root (containers, CI, locked-down machines). Point only `*." + d +
                          "` at it, e.g. `curl --proxy socks5h://127.0.0.1:1080 http://dev." + d + ":8080`");
  // Defaults are given as text, like typed values, so the reader of the matches converts both in
  // the same way.
  b.option(proxy, "port", "--port", ValueKind::Port, "Local port to listen on (SOCKS5, loopback only)")
      ->default_val(std::string("1080"));
  b.option(proxy, "domain", "--domain", ValueKind::Text, "Device domain to serve (`<device>.<domain>`)")
      ->default_val(d);

  auto& enroll = b.sub(top, "enroll-token", "Create an enrollment token (prints the secret once)");
  b.flag(enroll, "bulk", "--bulk", "");
  b.option(enroll, "max_uses", "--max-uses", ValueKind::Number, "");
  // TakeAll and the comma delimiter together flatten repeated and joined forms: '--tags a,b --tags
  // c' gives a, b, c. As a TextList the id is present in the matches even when no tag was given,
  // then with an empty list.
  b.option(enroll, "tags", "--tags", ValueKind::TextList, "")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->delimiter(',');

  auto& stdio = b.sub(top, "stdio",
                      "ProxyCommand entry point: bridge this process's stdin/stdout to a device service, so plain "
                      "`ssh`/`scp`/`rsync`/VS Code speak dorv natively via the managed ssh config (`dorv "
                      "ssh-config`): Match final host=" +
                          q("*." + d) + " ProxyCommand dorv stdio %h No local port, no prior `dorv connect`; "
                                        "known_hosts pins per device name");
  // Positionals are filled in the order of their declaration, so host has to be declared before
  // port for '%h %p' to land correctly.
  b.positional(stdio, "host", ValueKind::Text, true,
               "Device id or name, optionally suffixed `." + d + "` (ssh passes %h)");
  b.positional(stdio, "port", ValueKind::Port, false, "Accepted for `%p` compatibility; the tunnel targets --service");
  b.option(stdio, "service", "--service", ValueKind::Text, "Named service to bridge (the agent must expose it)")
      ->default_val(std::string("ssh"));

  auto& ssh_config = b.sub(top, "ssh-config",
                           "Write the managed OpenSSH config block (Match final host=" + q("*." + d) +
                               " → ProxyCommand; needs OpenSSH ≥ 8.1) and ensure ~/.ssh/config Includes it. Runs "
                               "automatically on `dorv login`; use --print to inspect the block without touching any "
                               "file");
  b.flag(ssh_config, "print", "--print", "");

  // Used twice below: alone as the short text for '-h' and the command list, and as the opening of
  // the long text for '--help'.
  const std::string connect_about =
      "Open a local tunnel to a device and keep it running, for clients that need a fixed local port. "
      "`user@device` sets the user shown in the connection hints";
  auto& connect = b.sub(top, "connect", connect_about,
                        connect_about + ".\n\nFor ssh/scp/rsync you usually don't need this: after `dorv login`, "
                                        "plain `ssh <device>." +
                            d + "` tunnels natively with no port (see `dorv ssh-config`).");
  b.device(connect, "Device id or name, optionally prefixed with `user@`");
  // Without a default_val an omitted port is missing from the matches, which is how later code can
  // tell that it has to choose one for the service.
  b.option(connect, "port", "--port", ValueKind::Port,
           "Local port to bind. Defaults per service (ssh 2222, rdp 13389, ...) so different services don't collide");
  b.option(connect, "service", "--service", ValueKind::Text,
           "Named service to tunnel to (default `ssh`). Point your client (rdp/vnc/ db/...) at the local port. The "
           "agent must expose this service")
      ->default_val(std::string("ssh"));

  auto& ping = b.sub(top, "ping", "Measure round-trip latency to a device (operator → relay → agent)");
  b.device(ping, "Device id or name");
  b.option(ping, "count", "--count", ValueKind::Number, "")->default_val(std::string("20"));

  const std::string ssh_about =
      "Open a tunnel and launch `ssh` to the device. `user@device` (e.g. `dorv ssh pi@raspi5`); anything after is "
      "forwarded to `ssh`, e.g. `dorv ssh pi@raspi5 -i ~/.ssh/key -v`";
  // split_trailing_list repeats the shape of this command by hand: one positional before the list,
  // and --port and --config as the options that take a value. Adding a positional or an option
  // here needs the same change there, or the list is cut at the wrong place.
  auto& ssh = b.sub(top, "ssh", ssh_about,
                    ssh_about + ".\n\nNative alternative: after `dorv login` you can also run plain `ssh <device>." +
                        d + "` — and scp, rsync, and VS Code Remote-SSH — with no `dorv` prefix, via the managed ssh "
                            "config (see `dorv ssh-config`).");
  b.device(ssh, "Device id or name, optionally prefixed with `user@`");
  b.option(ssh, "port", "--port", ValueKind::Port, "");
  b.trailing(ssh, "ssh_args", "Extra arguments passed through verbatim to `ssh`");

  auto& doctor = b.sub(top, "doctor",
                       "Diagnose the operator side: config, relay reachability and token validity — and, given a "
                       "device, its live status with the next step to try. (On the device itself, run `dorv-agent "
                       "doctor`.)");
  b.positional(doctor, "device", ValueKind::Text, false, "Device id or name to check (optional)");

  auto& services = b.sub(top, "services",
                         "Show a device's services — the device's own catalog, the operator overlay, the effective "
                         "result, and the exact connect command per service. Admins toggle with `--enable <name>` / "
                         "`--disable <name>`");
  b.device(services, "Device id or name");
  auto* enable = b.option(services, "enable", "--enable", ValueKind::Text,
                          "Enable a service by name (admin; built-in types synthesize their target)");
  auto* disable = b.option(services, "disable", "--disable", ValueKind::Text, "Disable a service by name (admin)");
  // Mutual, like the other exclusions: at most one of the two can be given. Giving neither is
  // accepted.
  enable->excludes(disable);

  auto& vnc = b.sub(top, "vnc",
                    "Open a tunnel to the device's `vnc` service and launch your viewer (macOS Screen Sharing handles "
                    "vnc:// natively). Shorthand for `dorv connect <device> --service vnc`. On a Mac target, enable "
                    "Screen Sharing first (System Settings → Sharing). Ctrl+C closes the tunnel");
  b.device(vnc, "Device id or name, optionally prefixed with `user@`");
  b.option(vnc, "port", "--port", ValueKind::Port, "Local port to bind (default 15900)");
  b.option(vnc, "service", "--service", ValueKind::Text,
           "Service name to tunnel (default `vnc`) — set it if the agent named its VNC service differently")
      ->default_val(std::string("vnc"));

  auto& rdp = b.sub(top, "rdp",
                    "Open a tunnel to the device's `rdp` service and launch your RDP client. `user@device` (e.g. "
                    "`dorv rdp opsuser@winvm`) sets the RDP username. Writes a stable `.rdp` file (preloaded with "
                    "host/port/user) under dorv's data dir and opens it with the default RDP app. Ctrl+C closes the "
                    "tunnel");
  b.device(rdp, "Device id or name, optionally prefixed with `user@`");
  b.option(rdp, "port", "--port", ValueKind::Port, "");
  b.option(rdp, "service", "--service", ValueKind::Text,
           "Service name to tunnel (default `rdp`) — set it if the agent named its RDP service differently")
      ->default_val(std::string("rdp"));

  const std::string scp_about =
      "Copy files over a device's tunnel with scp: `dorv scp file.txt pi@raspi5:~/`. The `user@` is optional "
      "(defaults to your local user)";
  auto& scp = b.sub(top, "scp", scp_about,
                    scp_about + ".\n\nNative alternative: after `dorv login`, plain `scp file <device>." + d +
                        ":path` (and rsync) work directly — no `dorv` prefix. See `dorv ssh-config`.");
  // The list is the sole positional, so everything after 'dorv scp' that is not --config or a help
  // option goes to it. split_trailing_list encodes this as 'before = 0'.
  b.trailing(scp, "args", "scp arguments; the remote side is `[user@]<device>:path`");

  auto& org = b.sub(top, "org",
                    "Org signing key (O3): put the org's root of trust on YOUR machines. Once locked, " +
                        q("the relay says so") + " stops being enough on both ends");
  // The org subcommands have to be in place before the next call, which puts 'help' after them.
  build_org_commands(model, org);
  b.needs_subcommand(org);

  auto& revoke = b.sub(top, "revoke",
                       "Revoke a device so it can no longer connect (audit history is kept). Needs an admin token. "
                       "Accepts the device id or name");
  b.device(revoke, "Device id or name");

  const std::string upgrade_about =
      "Report which devices have a newer SIGNED agent available, comparing each device's reported version to the "
      "latest signed manifest. With --apply, ask the outdated ones to update NOW (admin): the relay only sends a "
      "trigger — each device fetches, verifies and installs the signed release itself";
  auto& upgrade = b.sub(top, "upgrade", upgrade_about,
                        upgrade_about + ".\n\nWith --self, update THIS dorv (and the tray installed with it) to the "
                                        "latest signed release instead: verified against the fleet root, replaced in "
                                        "place. Exit 2 = refused (verification failed / release withdrawn), 3 = does "
                                        "not apply to this install (no signed build for it, setup install).");
  // The pointers are kept for the rules between options set further down.
  auto* up_device = b.positional(upgrade, "device", ValueKind::Text, false,
                                 "Device id or name. Omit and pass --all for the whole fleet");
  auto* up_all = b.flag(upgrade, "all", "--all", "");
  // The id differs from the option name: code that reads the matches must ask for "self_update",
  // not "self".
  auto* up_self = b.flag(upgrade, "self_update", "--self", "Update this dorv (and its tray) to the latest signed release");
  auto* up_no_tray = b.flag(upgrade, "no_tray", "--no-tray", "With --self: leave the tray / menu-bar app alone");
  auto* up_apply = b.flag(upgrade, "apply", "--apply",
                          "Trigger the update on the selected outdated devices (needs an admin token and online "
                          "devices). Windows: works with periodic auto-update off; unix: needs the default "
                          "(auto-update slot) install");
  // Updating this program and updating devices are separate jobs, so --self is refused together
  // with a device, --all or --apply. Each exclusion works both ways.
  up_self->excludes(up_device)->excludes(up_all)->excludes(up_apply);
  // One-directional: --no-tray without --self is an error, while --self alone is fine.
  up_no_tray->needs(up_self);
  // The order of precedence is the same as for the relay option of login: command line, then
  // environment, then the built-in value.
  b.option(upgrade, "base_url", "--base-url", ValueKind::Text,
           "Base URL serving root.json / timestamp.json / manifest.json")
      ->envname("DORV_UPDATE_BASE")
      ->default_val(std::string(settings::kUpdateBaseUrl));
  b.option(upgrade, "root_pubkey", "--root-pubkey", ValueKind::Text,
           "base64 root public key (the trust anchor; defaults to the embedded fleet root — override for "
           "self-hosted/test fleets)")
      ->envname("DORV_UPDATE_ROOT")
      ->default_val(std::string(settings::kUpdateRootPubkey));
  b.option(upgrade, "channel", "--channel", ValueKind::Text, "")->default_val(std::string("stable"));
  return top;
}

// Builds the whole command tree. The order matters: the formatter first, then the App, then
// --config and the commands, then 'help', then the version flag.
CliModel build_cli() {
  CliModel model;
  // Has to exist before any level is created, because Builder::sub copies this pointer into each
  // of them and help_text calls it directly.
  model.formatter = std::make_shared<CLI::Formatter>();
  // The second argument is the name that path_of prints at the front of each command path.
  model.app = std::make_unique<CLI::App>("dorv operator CLI", "dorv");
  CLI::App& top = *model.app;
  top.formatter(model.formatter);
  Builder{model}.global_config(top);
  build_commands(model, top);
  Builder{model}.needs_subcommand(top);
  // Only the top level knows the version: subcommands were added before it existed.
  top.set_version_flag("-V,--version", "dorv " + std::string(settings::kVersion), "Print version");
  return model;
}

// ---------------------------------------------------------------------------------------------

namespace {

// substr clamps the length, so a text shorter than the prefix simply compares unequal; with a
// start of 0 it cannot throw.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The trailing lists of `ssh` and `scp`: once the first value of the list is reached, every
// remaining argument belongs to it unchanged, also one that looks like an option. The parser
// would take those for options, so they are cut off here, before it runs.
struct TrailingSplit {
  std::string command;  // "ssh" or "scp"
  // In the order of the command line, without the escaping "--".
  std::vector<std::string> values;
};

// Expects the program path at index 0. On success args is shortened to the part for the parser; on
// nullopt it is left untouched. Example: 'dorv ssh --port 2200 pi -i key -v' skips --port with its
// value, counts pi as the device and stops at -i. args keeps 'dorv ssh --port 2200 pi' and the
// list is '-i key -v'.
std::optional<TrailingSplit> split_trailing_list(std::vector<std::string>& args) {
  size_t i = 1;
  while (i < args.size()) {
    const std::string& a = args[i];
    if (a == "--config") {
      // May step past the end when the value is missing. The bounds check after the loop catches
      // that, and the parser then reports the error.
      i += 2;
      continue;
    }
    if (starts_with(a, "--config=")) {
      ++i;
      continue;
    }
    break;
  }
  if (i >= args.size()) return std::nullopt;
  const std::string command = args[i];
  size_t before;  // positionals that come before the list
  // Options whose value is the next argument. They must be known here, or in '--port 2200' the
  // 2200 would be counted as the device.
  std::vector<std::string> value_options = {"--config"};
  if (command == "ssh") {
    before = 1;
    value_options.push_back("--port");
  } else if (command == "scp") {
    before = 0;
  } else {
    return std::nullopt;
  }
  size_t filled = 0;
  for (size_t j = i + 1; j < args.size();) {
    const std::string& a = args[j];
    // The command's own options are still recognised between the device and the list, so 'dorv ssh
    // pi --port 2200 -v' binds the port. Once the list has begun, a further --port belongs to it.
    if (std::find(value_options.begin(), value_options.end(), a) != value_options.end()) {
      j += 2;
      continue;
    }
    bool with_value = false;
    // The joined form, such as '--port=2200', occupies a single argument, so one step is enough.
    for (const auto& o : value_options) with_value = with_value || starts_with(a, o + "=");
    // A help option before the list stays with the parser: 'dorv ssh pi -h' prints the help of
    // this command, whereas in 'dorv ssh pi uptime -h' the -h is part of the list.
    if (with_value || a == "-h" || a == "--help") {
      ++j;
      continue;
    }
    if (filled < before) {
      // The size test lets a lone "-" count as a value.
      if (a.size() > 1 && a[0] == '-') return std::nullopt;  // an unknown option: the parser refuses it
      ++filled;
      ++j;
      continue;
    }
    // The first value of the list; an escaping "--" is not part of it.
    size_t from = (a == "--") ? j + 1 : j;
    // Copies the tail, so it has to happen before args is shortened.
    TrailingSplit split{command, std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(from), args.end())};
    // Cuts at j and not at from, so an escaping "--" disappears as well: 'dorv scp -- -r dir pi:'
    // leaves 'dorv scp' and the list '-r dir pi:'.
    args.resize(j);
    return split;
  }
  // Reached when the command line ends before a list value, e.g. 'dorv ssh pi'; the parser then
  // handles all of it.
  return std::nullopt;
}

// Without a filter, get_subcommands returns the subcommands selected by the parse, not the
// declared ones. After an exception it yields the level reached so far, so errors and help refer
// to the command the user was typing.
const CLI::App* deepest_parsed(const CLI::App* app) {
  while (true) {
    auto subs = app->get_subcommands();
    if (subs.empty()) return app;
    app = subs.front();
  }
}

// The command path shown in help and usage ("dorv net up").
std::string path_of(const CLI::App* app) {
  // Names are collected from the leaf up to the top, whose parent is null, and then joined in
  // reverse.
  std::vector<std::string> names;
  for (; app; app = app->get_parent()) names.push_back(app->get_name());
  std::string out;
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    if (!out.empty()) out += ' ';
    out += *it;
  }
  return out;
}

// The long form overwrites the App's description for good. That is why app is not const, and it
// fits callers that end the run with this text. A level without a long text keeps its short one.
std::string help_text(const CliModel& model, CLI::App* app, bool long_form) {
  if (long_form) {
    auto it = model.long_about.find(app);
    if (it != model.long_about.end()) app->description(it->second);
  }
  return model.formatter->make_help(app, path_of(app), CLI::AppFormatMode::Normal);
}

// Lays out an error as message, usage line of the level concerned, and a hint at --help.
std::string usage_error(const CliModel& model, const CLI::App* level, std::string_view message) {
  std::string out = "error: ";
  out += message;
  out += "\n\n";
  out += model.formatter->make_usage(level, path_of(level));
  out += "\nFor more information, try '--help'.\n";
  return out;
}

// The values of one level, by argument id.
Matches matches_of(const CliModel& model, const CLI::App* app, std::optional<TrailingSplit>& trailing) {
  // Collects the values of this level and then recurses into the selected subcommand. For 'dorv
  // connect pi' the connect level holds device = "pi" and service = "ssh" from its default, and
  // has no entry for port.
  Matches m;
  for (const ArgSpec& argspec : model.args) {
    if (argspec.owner != app || argspec.id == "config") continue;
    const CLI::Option* o = argspec.option;
    std::vector<std::string> values;
    if (argspec.kind == ValueKind::Flag) {
      // A flag is present in the matches in both states, so readers compare its text instead of
      // testing whether it exists.
      values.push_back(o->count() > 0 ? "true" : "false");
    } else if (o->count() > 0) {
      // Covers values typed on the command line and values the parser took from the environment.
      values = o->results();
    } else if (!o->get_default_str().empty()) {
      values.push_back(o->get_default_str());
    }
    // Puts the cut-off list back where it belongs: into the list argument of the ssh or scp
    // command directly below the top level. The parent checks keep a deeper command of the same
    // name from receiving it, and the reset makes sure the moved strings are handed out once.
    if (argspec.kind == ValueKind::TextList && trailing && app->get_name() == trailing->command &&
        app->get_parent() && app->get_parent()->get_parent() == nullptr) {
      for (auto& v : trailing->values) values.push_back(std::move(v));
      trailing.reset();
    }
    // A missing entry means that the argument was neither given nor has a default. Lists are the
    // exception: they are stored even when empty.
    if (!values.empty() || argspec.kind == ValueKind::TextList) m.values[argspec.id] = std::move(values);
  }
  auto subs = app->get_subcommands();
  if (!subs.empty()) {
    m.subcommand_name = subs.front()->get_name();
    // trailing is passed down by reference because the level that owns the list is reached through
    // this recursion.
    m.subcommand = std::make_unique<Matches>(matches_of(model, subs.front(), trailing));
  }
  return m;
}

}  // namespace

// For errors found after the parse, when the level is no longer at hand; the usage shown is that
// of the top level.
std::string render_usage_error(const CliModel& model, std::string_view message) {
  return usage_error(model, model.app.get(), message);
}

// Returns either the parsed line or a finished answer. In a ParseExit the second field carries
// text for code 0 and the third carries text for code 2. raw includes the program path, and the
// model is modified by the parse and possibly by help_text.
std::variant<ParsedLine, ParseExit> parse_command_line(CliModel& model, const std::vector<std::string>& raw) {
  CLI::App& top = *model.app;
  // A bare 'dorv' gets the short help, but with code 2. The test also covers an empty vector, for
  // which building the reversed list below would step out of range.
  if (raw.size() <= 1) return ParseExit{2, "", help_text(model, &top, false)};

  // A copy, because the split shortens it while raw is still needed in full to see what the user
  // typed last.
  std::vector<std::string> args = raw;
  auto trailing = split_trailing_list(args);
  if (trailing) {
    // These values never reach the parser's validators, so they are checked here. Nothing has been
    // parsed yet, hence the usage of the top level.
    for (const auto& v : trailing->values)
      if (!valid_utf8(v)) return ParseExit{2, "", usage_error(model, &top, "invalid UTF-8 was detected in one or more arguments")};
  }
  // CLI11 throws the same exception for -h and --help, so the spelling has to be looked up
  // beforehand. Searching the shortened args, and stopping at "--", keeps a --help meant for ssh
  // or scp from counting.
  bool long_help = false;
  for (size_t i = 1; i < args.size() && args[i] != "--"; ++i) long_help = long_help || args[i] == "--help";

  // The parser takes the arguments in reverse order, without the program path.
  std::vector<std::string> reversed(args.rbegin(), args.rend() - 1);
  // The order of the handlers matters: the help, version and validation exceptions derive from
  // ParseError, so that one must come last.
  try {
    top.parse(std::move(reversed));
  } catch (const CLI::CallForHelp&) {
    // The cast is sound because the Apps belong to the non-const model; help_text needs write
    // access to set the long description.
    return ParseExit{0, help_text(model, const_cast<CLI::App*>(deepest_parsed(&top)), long_help), ""};
  } catch (const CLI::CallForAllHelp&) {
    return ParseExit{0, help_text(model, const_cast<CLI::App*>(deepest_parsed(&top)), long_help), ""};
  } catch (const CLI::CallForVersion& e) {
    // The exception's message is the text given to set_version_flag. cli_from_args builds the same
    // line on its fast path, so the two have to be kept alike.
    return ParseExit{0, std::string(e.what()) + "\n", ""};
  } catch (const CLI::ValidationError& e) {
    // "<argument>: <message>"; the message names the argument already.
    std::string_view what = e.what();
    // Cut at the first separator only, since the message itself may contain ": ", as in "invalid
    // value 'x' for '--port <PORT>': expected ...". For an unnamed hidden option the text starts
    // with ": ", sep is 0, and the cut still works.
    size_t sep = what.find(": ");
    return ParseExit{2, "", usage_error(model, deepest_parsed(&top), sep == std::string_view::npos ? what : what.substr(sep + 2))};
  } catch (const CLI::ParseError& e) {
    std::string_view what = e.what();
    // `--flag=value`: the parser names the flag without its dashes and says little.
    constexpr std::string_view kOverride = " was given a disallowed flag override";
    // The size comparison guarantees a non-empty name and keeps the subtraction from wrapping
    // around.
    if (what.size() > kOverride.size() && what.substr(what.size() - kOverride.size()) == kOverride) {
      std::string name(what.substr(0, what.size() - kOverride.size()));
      // Restores the dashes by length: "self" becomes '--self', a one-letter name gets a single
      // dash.
      return ParseExit{2, "",
                       usage_error(model, deepest_parsed(&top),
                                   "the flag '" + std::string(name.size() == 1 ? "-" : "--") + name +
                                       "' takes no value")};
    }
    return ParseExit{2, "", usage_error(model, deepest_parsed(&top), what)};
  }

  const CLI::App* level = deepest_parsed(&top);
  // `help [SUBCOMMAND]...`: the help of the named subcommand of the level it was given at.
  for (const auto& [owner, help_app] : model.help_subcommand) {
    // Comparing Apps rather than names ties the request to the right level: 'dorv help' and 'dorv
    // net help' are different Apps.
    if (level != help_app) continue;
    CLI::App* target = const_cast<CLI::App*>(owner);
    // Walks down name by name: for 'dorv help net up' the target goes from the top to net to up.
    // Without names it stays at the owner, whose own help is printed.
    for (const std::string& name : help_app->get_option("SUBCOMMAND")->results()) {
      CLI::App* next = nullptr;
      auto own_help = model.help_subcommand.find(target);
      // The filter that accepts all makes CLI11 return the declared subcommands instead of the
      // selected ones, including hidden ones. The level's own 'help' is left out, so 'dorv help
      // help' is reported as unrecognized.
      for (CLI::App* s : target->get_subcommands([](CLI::App*) { return true; }))
        if ((own_help == model.help_subcommand.end() || s != own_help->second) && s->check_name(name)) next = s;
      if (!next)
        return ParseExit{2, "", usage_error(model, target, "unrecognized subcommand '" + name + "'")};
      target = next;
    }
    // Asking through 'help' gives the long form, the same as --help.
    return ParseExit{0, help_text(model, target, true), ""};
  }
  // A level that needs a subcommand: given with nothing after it, its help; otherwise refused.
  if (level == &top ||
      std::find(model.needs_subcommand.begin(), model.needs_subcommand.end(), level) != model.needs_subcommand.end()) {
    // 'dorv net' ends in the level's own name and gets its help; 'dorv net --config f' does not
    // and gets the error below. The top level is excluded because a bare 'dorv' was answered at
    // the start.
    if (level != &top && raw.back() == level->get_name())
      return ParseExit{2, "", help_text(model, const_cast<CLI::App*>(level), false)};
    return ParseExit{2, "", usage_error(model, level, "a subcommand is required but one was not provided")};
  }

  ParsedLine parsed;
  // A level records its --config before its subcommands record theirs, and later entries overwrite
  // earlier ones, so the deepest one given wins: 'dorv --config a net --config b up' uses b.
  // Levels that were not parsed have a count of 0.
  for (const ArgSpec& argspec : model.args)
    if (argspec.id == "config" && argspec.option->count() > 0) parsed.config = std::filesystem::path(argspec.option->results().back());
  // Starts at the top; the recursion places the cut-off list when it reaches ssh or scp.
  parsed.matches = matches_of(model, &top, trailing);
  return parsed;
}

namespace {

// `dorv --version` (with at most a --config beside it) is answered before the model is built:
// it must start fast, and the parser reports the version by throwing.
bool is_plain_version_request(const std::vector<std::string>& args) {
  // Anything unexpected, even a second version flag, makes this false and leaves the line to the
  // full parser.
  bool version = false;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--config") {
      // Skips the value as well, so a config path is not mistaken for an option.
      ++i;
    } else if (starts_with(args[i], "--config=")) {
    } else if (!version && (args[i] == "-V" || args[i] == "--version")) {
      version = true;
    } else {
      return false;
    }
  }
  return version;
}

}  // namespace

// Runs the stages in order: the version shortcut, building the model, parsing into texts, and
// converting those into a typed command. A failure at any stage ends in a ParseExit, so the caller
// has just two outcomes to handle.
std::variant<Cli, ParseExit> cli_from_args(const std::vector<std::string>& args) {
  if (is_plain_version_request(args)) return ParseExit{0, "dorv " + std::string(settings::kVersion) + "\n", ""};
  CliModel model = build_cli();
  auto parsed = parse_command_line(model, args);
  if (auto* exit = std::get_if<ParseExit>(&parsed)) return std::move(*exit);
  auto& line = std::get<ParsedLine>(parsed);
  // The parser has checked the form of the values; rules that need the command as a whole can
  // still fail here, and they are reported in the same layout as parse errors.
  auto command = command_from_matches(line.matches);
  if (auto* err = std::get_if<CommandError>(&command)) return ParseExit{2, "", render_usage_error(model, err->message)};
  return Cli{std::move(line.config), std::move(std::get<Command>(command))};
}

}  // namespace dorv::main
