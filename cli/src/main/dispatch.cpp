// The top-level command routine: logging, the parse, the configuration path and the one command
// of this process handed to its handler after the dispatcher's own per-command steps.
#include "main/dispatch.hpp"

#include <cstdio>
#include <variant>

#include "dorv/session/config.hpp"
#include "dorv/common/text.hpp"
#include "dorv/platform/paths.hpp"
#include "main/frame.hpp"
#include "main/logging.hpp"
#include "main/run_cli.hpp"
#include "main/settings.hpp"
#include "main/text_checks.hpp"

namespace dorv::main {

namespace {

// substr cuts the length to what is there, so a text shorter than the prefix just compares
// unequal.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
// The size test must come first: for a text shorter than the suffix the unsigned subtraction would
// wrap and substr would throw.
bool ends_with(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

void print_out(std::string_view s) { std::fwrite(s.data(), 1, s.size(), stdout); }
void print_err(std::string_view s) {
  std::fflush(stdout);
  std::fwrite(s.data(), 1, s.size(), stderr);
}

// Folds only A to Z, independent of the locale, so "LocalHost" equals "localhost" while any other
// byte has to match exactly.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// A value saved for later requests must be one word: no white space, no control character.
bool holds_space_or_control(std::string_view s) {
  // Works on decoded characters, so white space outside ASCII is found as well. The first hit ends
  // the scan, and an empty text gives false, which is why normalize_login_token tests for empty
  // separately.
  for (std::size_t pos = 0; pos < s.size();) {
    const char32_t c = dorv::text::next_char(s, pos);
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f) || dorv::text::is_unicode_space(c)) return true;
  }
  return false;
}

// 127.0.0.0/8 as a dotted quad, "localhost" or "[::1]" (with or without a port).
bool is_loopback_authority(std::string_view rest) {
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host;
  std::string_view after;
  // An IPv6 address holds colons itself, so its brackets mark where it ends. "[::1]:8080" gives
  // the host "::1" and the rest ":8080". Only this spelling of the address is accepted.
  if (starts_with(authority, "[")) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(1, close - 1);
    after = authority.substr(close + 1);
    if (host != "::1") return false;
  } else {
    // Without a colon, `host` is the whole authority and `after` stays empty; otherwise `after`
    // keeps the colon for the port check at the end.
    size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    after = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
    if (!ascii_iequals(host, "localhost")) {
      auto range = dorv_net::config::parse_range(std::string(host) + "/8");
      if (!range.ok() || range->network.to_bytes()[0] != 127) return false;
    }
  }
  // What follows the host must be nothing or a colon and a decimal port up to 65535. Other
  // trailing text, as in "[::1]x", makes the address fail.
  return after.empty() || (after[0] == ':' && parse_decimal(after.substr(1), 65535).has_value());
}

}  // namespace

// A given path is used as it stands. Otherwise the file is dorv/config.json under the platform's
// configuration folder, or under the current directory when that folder is not known.
std::filesystem::path config_path_for(const std::optional<std::filesystem::path>& given) {
  if (given) return *given;
  std::filesystem::path folder = ".";
  if (auto home = dorv::platform::config_home()) folder = *home;
  return folder / "dorv" / "config.json";
}

// The UDP state file is derived from the configuration path, so choosing another configuration
// also decides where that state is looked up.
Paths paths_for(const std::optional<std::filesystem::path>& given) {
  Paths p;
  p.config_path = config_path_for(given);
  p.udp_state_path = dorv_session::config::state_file(p.config_path, "udp-state.json");
  return p;
}

dorv::Result<std::string> normalize_login_relay(std::string_view given) {
  std::string_view url = trim_unicode_space(given);
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  // Saved as it stands, such a URL would later be sent in requests or shown raw; it is not echoed.
  if (holds_space_or_control(url))
    return dorv::Error("the relay URL holds a space or a control character — give the relay's address as one word, "
                       "e.g. --relay " + std::string(settings::kRelayUrl));
  if (starts_with(url, "https://")) return std::string(url);
  if (starts_with(url, "http://")) {
    if (is_loopback_authority(url.substr(7))) return std::string(url);
    return dorv::Error("relay must start with https:// (got '" + std::string(given) +
                       "') — plain http:// would send the API token unencrypted, so it is accepted only for this "
                       "machine (localhost, 127.0.0.0/8 or [::1]); use the relay's https:// address");
  }
  return dorv::Error("relay must start with https:// (got '" + std::string(given) + "') — e.g. --relay " +
                     std::string(settings::kRelayUrl));
}

// Has three results: an empty optional when no token was given or it is blank, the trimmed token,
// or an error. Callers must keep the first apart from the error, as it is a success.
dorv::Result<std::optional<std::string>> normalize_login_token(const std::optional<std::string>& given) {
  if (!given) return std::optional<std::string>();
  std::string_view t = trim_unicode_space(*given);
  if (t.empty()) return std::optional<std::string>();
  if (holds_space_or_control(t))
    return dorv::Error("the API token holds a space or a control character — copy the token alone from the "
                       "dashboard and run `dorv login` again");
  return std::optional<std::string>(std::string(t));
}

// Builds the network settings from text. The range is checked first, so with both values bad the
// error names --range. The domain is stored only after trimming and checks, so a returned
// configuration never carries an empty domain or one with white space in it.
dorv::Result<dorv_net::config::NetConfig> check_domain(std::string_view domain, std::string_view range, bool ipv6) {
  auto parsed = dorv_net::config::parse_range(range);
  if (!parsed.ok()) return dorv::Error("--range " + parsed.error().message());
  auto cfg = dorv_net::config::new_config(parsed->network, parsed->prefix);
  if (!cfg.ok()) return dorv::Error("--range " + cfg.error().message());
  // The helper service gets its texts from a pipe, not through the parser's UTF-8 check.
  if (!valid_utf8(domain)) return dorv::Error("--domain `" + std::string(domain) + "`: not a domain name");
  std::string cleaned = dorv_net::trim_dots(trim_unicode_space(domain));
  // Tested after trimming, since a text of blanks alone is empty only then; white space left at
  // this point lies inside the name.
  if (cleaned.empty() || has_unicode_space(cleaned))
    return dorv::Error("--domain `" + std::string(domain) + "`: not a domain name");
  cfg->domain = std::move(cleaned);
  cfg->ipv6 = ipv6;
  return cfg;
}

bool error_chain_has_type(const dorv::Error& error, std::string_view kind) { return error.has_kind(kind); }

// Splits at the first "@" and only if both sides have text: "alice@web1" gives "alice" and "web1",
// "a@b@c" gives "a" and "b@c". "@web1" and "alice@" have no user and are kept whole as the device,
// so the later lookup deals with them.
std::pair<std::optional<std::string>, std::string> split_user_device(std::string_view text) {
  size_t at = text.find('@');
  if (at != std::string_view::npos && at > 0 && at + 1 < text.size())
    return {std::string(text.substr(0, at)), std::string(text.substr(at + 1))};
  return {std::nullopt, std::string(text)};
}

// Port to listen on when none was given. All the values lie above 1023, so on Unix systems an
// ordinary user can bind them; postgres, for example, gets 15432.
std::uint16_t default_local_port(std::string_view service) {
  if (service == "rdp") return 13389;
  if (service == "vnc") return 15900;
  if (service == "http") return 18080;
  if (service == "https") return 18443;
  if (service == "postgres") return 15432;
  if (service == "redis") return 16379;
  return 2222;  // ssh and every other service
}

std::string strip_device_domain(std::string_view host) {
  const std::string_view domain = settings::kDefaultDeviceDomain;
  // The dot before the domain is required, so a name that merely ends in the same letters is kept.
  // The strict size test keeps the index of that dot in range and leaves the bare domain
  // unchanged.
  if (host.size() > domain.size() && ends_with(host, domain) && host[host.size() - domain.size() - 1] == '.')
    host.remove_suffix(domain.size() + 1);
  return std::string(host);
}

// Turns the update result into texts and an exit status without printing, which is left to the
// caller. A full success leaves exit_status empty, and exit_status and error are never both set.
SelfUpdateClosing close_self_update(dorv::Result<SelfUpdateOutcome> result) {
  SelfUpdateClosing c;
  if (result.ok()) {
    const SelfUpdateOutcome& o = *result;
    if (o.kind == SelfUpdateOutcome::Kind::UpToDate) {
      c.out_text = "dorv: up to date (v" + std::string(settings::kVersion) + " — latest signed: v" +
                   o.release_version + ")\n";
      return c;
    }
    // Replaced items and failures are reported independently. Two items replaced and one failed
    // gives "updated 2 item(s)" on standard output, one "NOT updated" line on standard error and
    // status 1.
    if (!o.replaced.empty())
      c.out_text = "dorv: updated " + std::to_string(o.replaced.size()) + " item(s) to v" + o.release_version +
                   " (signed release, verified)\n";
    else
      c.out_text = "dorv: nothing was updated to v" + o.release_version + " (see above)\n";
    for (const auto& [path, message] : o.failures) c.err_text += "dorv: NOT updated: " + path.string() + ": " + message + "\n";
    if (!o.failures.empty()) c.exit_status = 1;
    return c;
  }
  dorv::Error e = std::move(result).error();
  // Refusal is tested first, so an error that carries both kinds ends with status 2, not 3. An
  // error of neither kind is handed back whole for the caller to return.
  if (error_chain_has_type(e, kRefused)) {
    c.err_text = "dorv: update refused: " + e.joined() + "\n";
    c.exit_status = 2;
  } else if (error_chain_has_type(e, kNotApplicable)) {
    c.err_text = "dorv: the signed self-update does not apply here: " + e.joined() + "\n";
    c.exit_status = 3;
  } else {
    c.error = std::move(e);
  }
  return c;
}

namespace {

using dorv_session::config::load;

// `[user@]device`, and the local port: --port, else the service's default.
TunnelRequest tunnel_request(std::string_view device_arg, std::optional<std::uint16_t> port, std::string service) {
  TunnelRequest req;
  auto split = split_user_device(device_arg);
  req.user = std::move(split.first);
  req.device = std::move(split.second);
  // The default is worked out before the next statement moves `service` away; in the other order
  // the lookup would run on a moved-from string.
  req.port = port ? *port : default_local_port(service);
  req.service = std::move(service);
  return req;
}

// Each command has its own step below, picked by std::visit on the parsed command: a command
// without one does not compile. Parameters are taken by value and requests built in named
// variables (GCC 12 mishandles braced temporaries and unnamed by-value parameters of coroutines).

// ---- org ----

namespace org_svc = dorv_cli::org;
using Path = std::filesystem::path;

// The handle_lock overloads share one parameter list so that std::visit can call them alike. The
// path and configuration are references into the awaiting caller's frame, which stays alive until
// the step ends.
Task<> handle_lock(LockCommand::Init c, const Path& path, const Config& cfg) {
  co_return co_await org_svc::lock_init(path, cfg, c.yes, c.revoke_old_tokens);
}
Task<> handle_lock(LockCommand::Off c, const Path& path, const Config& cfg) {
  co_return co_await org_svc::lock_off(path, cfg, c.yes);
}
Task<> handle_lock(LockCommand::Status c, const Path& path, const Config& cfg) {
  co_return co_await org_svc::lock_status(path, cfg, c.json);
}

Task<> handle_custodian(CustodianCommand::Add c, const Path& path, const Config& cfg) {
  co_return co_await org_svc::custodian_add(path, cfg, std::move(c.operator_key), std::move(c.label), c.yes);
}
Task<> handle_custodian([[maybe_unused]] CustodianCommand::List c, const Path& path, const Config& cfg) {
  co_return co_await org_svc::custodian_list(path, cfg);
}
Task<> handle_custodian(CustodianCommand::Remove c, const Path& path, const Config& cfg) {
  co_return co_await org_svc::custodian_remove(path, cfg, std::move(c.operator_key));
}
Task<> handle_custodian([[maybe_unused]] CustodianCommand::Recover c, const Path& path, const Config& cfg) {
  co_return co_await org_svc::custodian_recover(path, cfg);
}

Task<> handle_org(OrgCommand::Lock c, const Path& path, const Config& cfg) {
  // Moves the chosen subcommand into the step. It must be awaited here, since the step keeps
  // references to `path` and `cfg`.
  Task<> step = std::visit([&](auto& l) { return handle_lock(std::move(l), path, cfg); }, c.command.v);
  co_return co_await std::move(step);
}
Task<> handle_org(OrgCommand::Approve c, const Path& path, const Config& cfg) {
  // A named device takes precedence over --all. With neither the command fails, so signing every
  // device has to be asked for explicitly.
  if (c.device) co_return co_await org_svc::approve(path, cfg, std::move(*c.device));
  if (c.all) co_return co_await org_svc::approve_all(path, cfg, c.yes);
  co_return dorv::Error(
      "name a device (`dorv org approve <id>`) or sign every unsigned one (`dorv org approve --all`)");
}
Task<> handle_org([[maybe_unused]] OrgCommand::Operators c, const Path& path, const Config& cfg) {
  co_return co_await org_svc::operators(path, cfg);
}
Task<> handle_org(OrgCommand::ForgetOperator c, const Path& path, const Config& cfg) {
  co_return co_await org_svc::forget_operator(path, cfg, std::move(c.operator_key));
}
Task<> handle_org([[maybe_unused]] OrgCommand::Sync c, const Path& path, const Config& cfg) {
  // Only a failed call and Unreachable end in an error. Waiting counts as success although an
  // admin still has to act, and SignedNow adds no message here.
  DORV_CO_TRY_AS(auto outcome, co_await org_svc::announce_operator(path, cfg));
  switch (outcome) {
    case org_svc::AnnounceOutcome::NoLock: print_out("this org has no org lock.\n"); break;
    case org_svc::AnnounceOutcome::AlreadySigned: print_out("already signed in.\n"); break;
    case org_svc::AnnounceOutcome::SignedNow: break;
    case org_svc::AnnounceOutcome::Waiting:
      print_out("announced. An admin has to run `dorv org operators`.\n");
      break;
    case org_svc::AnnounceOutcome::Unreachable:
      co_return dorv::Error("could not reach the org queue — see the warning above");
  }
  co_return dorv::Ok{};
}
// The unused configuration keeps the parameter list equal to the other handle_org overloads, which
// the shared visit call relies on.
Task<> handle_org([[maybe_unused]] OrgCommand::Whoami c, const Path& path, [[maybe_unused]] const Config& cfg) {
  co_return co_await org_svc::whoami(path);
}
Task<> handle_org(OrgCommand::SignOperator c, const Path& path, [[maybe_unused]] const Config& cfg) {
  co_return co_await org_svc::sign_operator(path, std::move(c.operator_key), std::move(c.label));
}
Task<> handle_org(OrgCommand::Custodian c, const Path& path, const Config& cfg) {
  Task<> step = std::visit([&](auto& cc) { return handle_custodian(std::move(cc), path, cfg); }, c.command.v);
  co_return co_await std::move(step);
}
Task<> handle_org([[maybe_unused]] OrgCommand::Kit c, const Path& path, [[maybe_unused]] const Config& cfg) {
  // A failed read and an absent key are different: the macro returns the first as an error, while
  // the second arrives as an empty value and gets its own message.
  DORV_CO_TRY_AS(auto seed, org_svc::load_signing_key(path));
  if (!seed) co_return dorv::Error("this machine does not hold the org signing key");
  org_svc::print_recovery_kit(*seed);
  co_return dorv::Ok{};
}
Task<> handle_org(OrgCommand::Recover c, const Path& path, const Config& cfg) {
  co_return co_await org_svc::recover(path, cfg, std::move(c.secret), std::move(c.check));
}
Task<> handle_org(OrgCommand::Trust c, const Path& path, [[maybe_unused]] const Config& cfg) {
  co_return co_await org_svc::trust(path, std::move(c.grant));
}

// ---- net ----

Task<> handle_net(NetCommand::Up c, const Paths& paths) {
  // Domain and range are handed on as given, and no configuration is loaded at this step.
  co_return co_await run_net_up(std::move(c.domain), std::move(c.range), c.ipv6, paths.config_path);
}
Task<> handle_net(NetCommand::Ip c, const Paths& paths) {
  DORV_CO_TRY_AS(Config cfg, load(paths.config_path));
  // Only the range comes from the user; the domain is the default one and IPv6 is off.
  // check_domain is used so that a bad range gives the usual --range error. The local `settings`
  // does not hide the namespace, because a variable is ignored when looking up a name before "::".
  DORV_CO_TRY_AS(auto settings, check_domain(settings::kDefaultDeviceDomain, c.range, false));
  co_return co_await run_net_ip(cfg, paths, std::move(settings), std::move(c.device));
}
Task<> handle_net([[maybe_unused]] NetCommand::Status c, const Paths& paths) { co_return co_await run_net_status(paths); }
Task<> handle_net([[maybe_unused]] NetCommand::Down c, const Paths& paths) { co_return co_await run_net_down(paths); }
Task<> handle_net(NetCommand::Install c, [[maybe_unused]] const Paths& paths) { co_return co_await run_net_install(c); }
Task<> handle_net(NetCommand::Uninstall c, [[maybe_unused]] const Paths& paths) {
  co_return co_await run_net_uninstall(c);
}
Task<> handle_net([[maybe_unused]] NetCommand::HelperServe c, [[maybe_unused]] const Paths& paths) {
  co_return co_await run_net_helper_serve();
}

// ---- top level ----

Task<> handle(Command::Login c, const Paths& paths) {
  // Both values are checked before run_login starts, so a bad one ends the command without a
  // sign-in attempt. No configuration is loaded, as a first login has none.
  DORV_CO_TRY_AS(std::string relay, normalize_login_relay(c.relay));
  DORV_CO_TRY_AS(std::optional<std::string> token, normalize_login_token(c.token));
  co_return co_await run_login(paths, std::move(relay), std::move(token));
}
Task<> handle([[maybe_unused]] Command::Logout c, const Paths& paths) {
  auto cfg = load(paths.config_path);
  // A configuration that does not load is taken as not signed in and ends in success, not in an
  // error.
  if (!cfg.ok()) {
    print_out("not signed in\n");
    co_return dorv::Ok{};
  }
  co_return co_await run_logout(*cfg, paths);
}
Task<> handle(Command::Net c, const Paths& paths) {
  Task<> step = std::visit([&](auto& n) { return handle_net(std::move(n), paths); }, c.command.v);
  co_return co_await std::move(step);
}
Task<> handle(Command::SshConfig c, const Paths& paths) { co_return co_await run_ssh_config(paths, c.print); }
// Without --self this is a report about devices and needs the configuration. The self-update takes
// only the path, to find its state folder and floors file, so it also runs on a machine that has
// not signed in.
Task<int> handle(Command::Upgrade up, const Paths& paths) {
  if (!up.self_update) {
    DORV_CO_TRY_AS(Config cfg, load(paths.config_path));
    DORV_CO_TRY(co_await run_upgrade_report(cfg, paths, up));
    co_return 0;
  }
  SelfUpdateRequest req;
  req.base_url = std::move(up.base_url);
  req.root_pubkey = std::move(up.root_pubkey);
  req.channel = std::move(up.channel);
  req.include_tray = !up.no_tray;
  req.config_folder = dorv_session::config::state_folder(paths.config_path);
  req.floors_path = dorv_session::config::state_file(paths.config_path, "update-floors.json");
  // The update's error is not returned at once: close_self_update first decides which errors
  // become a text with a status of their own.
  auto closing = close_self_update(co_await run_self_update(std::move(req)));
  print_out(closing.out_text);
  if (!closing.err_text.empty()) print_err(closing.err_text);
  // A status counts as a finished command whose message is already printed. Only an error without
  // one goes up to the caller, and neither means 0.
  if (closing.exit_status) co_return *closing.exit_status;
  if (closing.error) co_return std::move(*closing.error);
  co_return 0;
}

Task<> handle(Command::Doctor c, const Paths& paths) {
  // The load result is not unwrapped as in the other handlers, since run_doctor reports a failed
  // load itself.
  auto cfg = load(paths.config_path);
  co_return co_await run_doctor(cfg, paths, c);
}
Task<> handle(Command::Org c, const Paths& paths) {
  const auto& path = paths.config_path;
  // Every org subcommand needs the configuration, the purely local ones included.
  DORV_CO_TRY_AS(Config cfg, load(path));
  // `cfg` lives in this frame and the step refers to it, so the step has to finish before this
  // coroutine returns.
  Task<> step = std::visit([&](auto& o) { return handle_org(std::move(o), path, cfg); }, c.command.v);
  co_return co_await std::move(step);
}

// Every command from here on needs the configuration.
Task<> handle(Command::Devices c, const Paths& paths) {
  DORV_CO_TRY_AS(Config cfg, load(paths.config_path));
  co_return co_await run_devices(cfg, paths, c);
}
Task<> handle(Command::Trust c, const Paths& paths) {
  DORV_CO_TRY_AS(Config cfg, load(paths.config_path));
  co_return co_await run_trust(cfg, paths, c);
}
Task<> handle(Command::Status c, const Paths& paths) {
  DORV_CO_TRY_AS(Config cfg, load(paths.config_path));
  co_return co_await run_status(cfg, paths, c);
}
Task<> handle([[maybe_unused]] Command::Whoami c, const Paths& paths) {
  DORV_CO_TRY_AS(Config cfg, load(paths.config_path));
  co_return co_await run_whoami(cfg, paths);
}
Task<> handle(Command::Proxy c, const Paths& paths) {
  DORV_CO_TRY_AS(Config cfg, load(paths.config_path));
  auto settings = dorv_net::config::default_config();
  settings.domain = c.domain;  // as given: proxy does not clean or check it
  co_return co_await run_proxy(cfg, paths, std::move(settings), c.port);
}
Task<> handle(Command::EnrollToken c, const Paths& paths) {
  DORV_CO_TRY_AS(Config cfg, load(paths.config_path));
  EnrollTokenRequest req;
  // Without --bulk the request keeps its own default kind.
  if (c.bulk) req.kind = "bulk";
  req.max_uses = c.max_uses;
  req.tags = std::move(c.tags);
  // A failed key read stops the command before a token is requested, while an empty result is
  // passed on within the request.
  DORV_CO_TRY_AS(req.org_key, dorv_cli::org::load_signing_key(paths.config_path));
  co_return co_await run_enroll_token(cfg, paths, std::move(req));
}
Task<> handle(Command::Stdio c, const Paths& paths) {
  DORV_CO_TRY_AS(Config cfg, load(paths.config_path));
  // Cuts the default device domain so that run_stdio gets the bare device name; a host outside
  // that domain is passed unchanged.
  c.host = strip_device_domain(c.host);
  co_return co_await run_stdio(cfg, paths, std::move(c));
}
Task<> handle(Command::Connect c, const Paths& paths) {
  DORV_CO_TRY_AS(Config cfg, load(paths.config_path));
  // Only the service is moved; `device` is passed as a view, so `c` must still hold it during the
  // call. tunnel_request fills in the local port if none was given.
  TunnelRequest req = tunnel_request(c.device, c.port, std::move(c.service));
  co_return co_await run_connect(cfg, paths, std::move(req));
}
// `vnc` is `connect` with its own defaults; no handler exists for it.
Task<> handle(Command::Vnc c, const Paths& paths) {
  // The values follow the member order of Connect: device, port, service. The Connect overload has
  // to be declared above this function, and it loads the configuration.
  Command::Connect connect{std::move(c.device), c.port, std::move(c.service)};
  co_return co_await handle(std::move(connect), paths);
}
Task<> handle(Command::Ping c, const Paths& paths) {
  DORV_CO_TRY_AS(Config cfg, load(paths.config_path));
  co_return co_await run_ping(cfg, paths, std::move(c));
}
// Returns an int task so that the status from run_ssh becomes that of the process. The port is
// passed on without a default, unlike in tunnel_request.
Task<int> handle(Command::Ssh c, const Paths& paths) {
  DORV_CO_TRY_AS(Config cfg, load(paths.config_path));
  SshRequest req;
  auto split = split_user_device(c.device);
  req.user = std::move(split.first);
  req.device = std::move(split.second);
  req.port = c.port;
  req.ssh_args = std::move(c.ssh_args);
  co_return co_await run_ssh(cfg, paths, std::move(req));
}
Task<> handle(Command::Services c, const Paths& paths) {
  DORV_CO_TRY_AS(Config cfg, load(paths.config_path));
  co_return co_await run_services(cfg, paths, c);
}
Task<> handle(Command::Rdp c, const Paths& paths) {
  DORV_CO_TRY_AS(Config cfg, load(paths.config_path));
  // Built as for `connect`, so a missing port becomes 13389 when the service is "rdp".
  TunnelRequest req = tunnel_request(c.device, c.port, std::move(c.service));
  co_return co_await run_rdp(cfg, paths, std::move(req));
}
Task<int> handle(Command::Scp c, const Paths& paths) {
  DORV_CO_TRY_AS(Config cfg, load(paths.config_path));
  // The arguments go on as one unparsed list, and the status from run_scp is kept.
  co_return co_await run_scp(cfg, paths, std::move(c.args));
}
Task<> handle(Command::Revoke c, const Paths& paths) {
  DORV_CO_TRY_AS(Config cfg, load(paths.config_path));
  co_return co_await run_revoke(cfg, paths, c);
}

// A handler that succeeds ends its command with exit status 0; ssh, scp and `upgrade --self` give
// their own.
Task<int> exit_status(Task<> step) {
  // A failed step returns its error from here, so 0 is reached only on success. The task is taken
  // by value, so this coroutine's frame owns it while waiting.
  DORV_CO_TRY(co_await std::move(step));
  co_return 0;
}
// Not a coroutine: the task passes through unchanged, and returning a by-value parameter moves it.
// Together the two overloads give every handler the same result type.
Task<int> exit_status(Task<int> step) { return step; }

}  // namespace

// Runs the one parsed command. std::visit needs the same return type for each alternative, which
// exit_status provides for handlers with and without a status of their own. `paths` and `cli` live
// in this frame, so the references held by the handler stay valid until the await ends.
Task<int> dispatch(Cli cli) {
  const Paths paths = paths_for(cli.config);
  Task<int> step = std::visit([&](auto& c) { return exit_status(handle(std::move(c), paths)); }, cli.command.v);
  co_return co_await std::move(step);
}

boost::asio::awaitable<dorv::Result<int>> run_cli() {
  // Logging is set up before the parse and the handlers, so they can already use it.
  init_logging();
  auto parsed = cli_from_args(raw_args());
  // The parser may end the run itself: its texts are printed and its status returned without
  // dispatching. Otherwise the variant holds a Cli, so the std::get below cannot throw.
  if (auto* exit = std::get_if<ParseExit>(&parsed)) {
    print_out(exit->out_text);
    if (!exit->err_text.empty()) print_err(exit->err_text);
    co_return exit->status;
  }
  co_return co_await dispatch(std::move(std::get<Cli>(parsed)));
}

}  // namespace dorv::main
