// The account commands: login, ssh-config, whoami, logout, the one-device status view,
// enroll-token and revoke.
#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "api/account.hpp"
#include "api/devices.hpp"
#include "api/org.hpp"
#include "dorv/http/request.hpp"
#include "dorv/session/config.hpp"
#include "dorv/devauth/device_login.hpp"
#include "main/handlers.hpp"
#include "main/known_hosts.hpp"
#include "main/resolve_device.hpp"
#include "main/settings.hpp"
#include "netctl/client.hpp"
#include "netctl/pipe_name.hpp"
#include "dorv/runtime/task.hpp"
#include "org/trust_names.hpp"
#include "sshconfig/sshconfig.hpp"
#include "dorv/platform/sysutil.hpp"
#include "dorv/common/text.hpp"

namespace dorv::main {

namespace api = dorv_cli::api;
namespace fs = std::filesystem;

namespace {

// Text and newline go out in a single write, by length, so an embedded zero byte does not cut the
// line. The flush makes the line appear at once even when stdout is a pipe.
void out_line(std::string_view s) {
  std::string line(s);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// Flushing stdout first keeps notes and results in the order they were produced when both streams
// end in the same place.
void err_line(std::string_view s) {
  std::fflush(stdout);
  std::string line(s);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// How long ago a moment (milliseconds since the Unix epoch) was: "59s", "1m", "1h", "1d".
std::string age_text(std::int64_t moment_ms) {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 would give a negative time; it is raised to zero.
  const std::int64_t now_ms =
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
  // A moment in the future counts as age zero and shows as "0s". The divisions below round down:
  // 90,000 ms is past the one-minute limit and gives 90,000 / 60,000 = "1m", and 7,199,999 ms is
  // still "1h".
  const std::int64_t d = moment_ms < now_ms ? now_ms - moment_ms : 0;
  if (d < 60'000) return std::to_string(d / 1000) + "s";
  if (d < 3'600'000) return std::to_string(d / 60'000) + "m";
  if (d < 86'400'000) return std::to_string(d / 3'600'000) + "h";
  return std::to_string(d / 86'400'000) + "d";
}

// Every C0 or C1 control character shown as "?".
std::string controls_as_question_marks(std::string_view text) {
  std::string out;
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t c = dorv::text::next_char(text, pos);
    // next_char moves pos forward, which is why the loop has no step of its own. Line feeds and
    // tabs are below 0x20 and are replaced too, so the result stays on one line.
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F))
      out += '?';
    else
      dorv::text::append_utf8(out, c);
  }
  return out;
}

// One word of a POSIX shell command line: plain words stay as they are, anything else is single
// quoted, so a relay-supplied value pasted into a shell cannot become a command of its own.
std::string shell_word(std::string_view s) {
  // An empty string starts out as not plain and comes back as '', since an unquoted empty word
  // would vanish from the command line.
  bool plain = !s.empty();
  for (char c : s) {
    // Only listed ASCII characters pass. Spaces, "$", "~", quotes and every byte of a non-ASCII
    // character make the whole word quoted.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view("_-.,:/@%+=").find(c) != std::string_view::npos;
    plain = plain && ok;
  }
  if (plain) return std::string(s);
  std::string out = "'";
  for (char c : s) {
    // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one is added
    // and a new quote is opened: a'b becomes 'a'\''b'.
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

// Stopping a running `net up` of this configuration before the sign-out; succeeds on any reply.
Task<> stop_running_network(const fs::path& config_path) {
  // The pipe's name is derived from the config path, so the request goes to the network started
  // with this configuration.
  const std::string pipe = dorv_cli::netctl::pipe_name(config_path.string());
  // The job holds its own copy of the name, so it does not depend on this coroutine's locals while
  // it runs as blocking work.
  auto job = [pipe] {
    return dorv_cli::netctl::request(pipe, dorv_cli::netctl::Request{dorv_cli::netctl::Request::Down{}});
  };
  auto reply = co_await dorv::rt::run_blocking("control pipe request", std::move(job));
  if (!reply) co_return std::move(reply).error();
  co_return dorv::Ok{};
}

// Announcing this machine to the org's operator queue. Until the org signing key service is
// built, its error is judged here: an org without a lock needs no announcement (the finished
// service says the same), and a locked org is told plainly that this version cannot do it.
boost::asio::awaitable<std::optional<dorv_cli::org::AnnounceOutcome>> announce(const fs::path& config_path, const Config& cfg) {
  auto outcome = co_await dorv_cli::org::announce_operator(config_path, cfg);
  if (outcome.ok()) co_return std::optional(*outcome);
  // Asked only after the announcement failed. If this request fails too, or the org has no key,
  // nothing is printed here. All of these cases return an empty optional, which matches neither
  // outcome tested in run_login.
  auto lock = co_await api::org_lock_state(cfg.relay_url, cfg.api_token);
  if (lock.ok() && lock->org_key)
    err_line("note: this org uses an org signing key, but announcing this machine to its operator queue is "
             "not built into this version of dorv yet; locked devices will refuse this machine.");
  co_return std::nullopt;
}

}  // namespace

// Signs in, stores the result, then sets up what depends on it. Errors up to the save end the
// command, whereas a failed ssh setup or announcement yields only a note, because by then the
// sign-in itself is complete.
Task<> run_login(const Paths& paths, std::string relay_url, std::optional<std::string> token) {
  Config cfg;
  cfg.relay_url = relay_url;
  // A token given by the caller comes without an identity, so email and org stay empty in the
  // saved config. A later successful run_whoami fills them in.
  if (token) {
    cfg.api_token = std::move(*token);
  } else {
    DORV_CO_TRY_AS(dorv_devauth::LoginResult signed_in, co_await dorv_devauth::device_login(relay_url));
    cfg.api_token = std::move(signed_in.token);
    cfg.email = std::move(signed_in.email);
    cfg.org = std::move(signed_in.org);
  }
  // The save has to precede the steps below, which are handed the config's path and not cfg.
  DORV_CO_TRY(dorv_session::config::save(cfg, paths.config_path));
  out_line("saved config to " + paths.config_path.string());

  if (auto ssh = dorv_cli::sshconfig::install(paths.config_path); !ssh.ok())
    err_line("note: could not set up the ssh config (" + ssh.error().message() + "); run `dorv ssh-config` manually");
  else if (ssh->include_added)
    out_line("ssh config: added `Include` to " + ssh->user_config.string() + " — `ssh <device>." +
             std::string(settings::kDefaultDeviceDomain) + "` now works");
  update_known_hosts();

  // The announcement works with the config as it reads back from disk, so a file that cannot be
  // loaded again shows up here as an error.
  DORV_CO_TRY_AS(Config saved, dorv_session::config::load(paths.config_path));
  auto outcome = co_await announce(paths.config_path, saved);
  // outcome is an optional; when it is empty both comparisons are false and only the closing hint
  // is printed.
  if (outcome == dorv_cli::org::AnnounceOutcome::Waiting)
    err_line("note: this org uses an org signing key. This machine is announced and waiting for an admin to run "
             "`dorv org operators`.");
  else if (outcome == dorv_cli::org::AnnounceOutcome::Unreachable) {
    // Only an org key pinned here shows that the org uses one; a failed lock-state request does not.
    auto trust = dorv_cli::org::load_org_trust(paths.config_path);
    if (trust.ok() && trust->org_key)
      err_line("note: this org uses an org signing key, but this machine could not reach the queue. Re-run "
               "`dorv org sync` — until it succeeds, locked devices will refuse this machine.");
    else
      err_line("note: whether this org uses an org signing key could not be checked (see the warning above). "
               "Re-run `dorv org sync` — if it does, locked devices refuse this machine until that succeeds.");
  }
  err_line("next: dorv devices");
  co_return dorv::Ok{};
}

// With print set, the block goes to stdout and the function returns before the install and the
// known-hosts update.
Task<> run_ssh_config(const Paths& paths, bool print) {
  if (print) {
    DORV_CO_TRY_AS(std::string block, dorv_cli::sshconfig::render(paths.config_path));
    // Written directly because out_line would add a newline to the rendered block.
    std::fwrite(block.data(), 1, block.size(), stdout);
    std::fflush(stdout);
    co_return dorv::Ok{};
  }
  DORV_CO_TRY_AS(dorv_cli::sshconfig::Installed done, dorv_cli::sshconfig::install(paths.config_path));
  out_line("wrote " + done.ssh_config.string());
  if (done.include_added) out_line("added `Include` to " + done.user_config.string());
  update_known_hosts();
  out_line("native ssh is ready: ssh <device>." + std::string(settings::kDefaultDeviceDomain) +
           " (credentials per device go in your ~/.ssh/config)");
  co_return dorv::Ok{};
}

// Asks the relay who the token belongs to. If that fails, the identity stored in the config is
// printed instead and the command still ends with an error, so a script can tell a confirmed
// answer from a remembered one.
Task<> run_whoami(const Config& cfg, const Paths& paths) {
  auto me = co_await api::whoami(cfg.relay_url, cfg.api_token);
  if (me.ok()) {
    // A reply without an email is shown as an API token. The texts that come from the relay are
    // cleaned before they reach the terminal.
    const std::string who = me->email ? dorv::platform::clean_display_text(*me->email) : "API token";
    out_line(who + " (" + dorv::platform::clean_display_text(me->org.name) + " · " +
             dorv::platform::clean_display_text(me->role) + " · " +
             dorv::platform::clean_display_text(me->org.plan) + ")");
    // The file is written only when something differs. Both sides are compared as optionals, so a
    // missing stored value counts as different from a present one, and an email the relay no
    // longer reports is cleared.
    if (me->email != cfg.email || std::optional<std::string>(me->org.name) != cfg.org) {
      Config updated = cfg;
      updated.email = me->email;
      updated.org = me->org.name;
      (void)dorv_session::config::save(updated, paths.config_path);  // housekeeping: a failure is not reported
    }
    out_line("relay: " + cfg.relay_url);
    co_return dorv::Ok{};
  }
  // The stored email decides the wording: without one the line speaks of an API token even if an
  // org name is on record.
  if (!cfg.email)
    out_line("signed in via API token (no email on record)");
  else if (!cfg.org)
    out_line(dorv::platform::clean_display_text(*cfg.email));
  else
    out_line(dorv::platform::clean_display_text(*cfg.email) + " (" +
             dorv::platform::clean_display_text(*cfg.org) + ")");
  out_line("relay: " + cfg.relay_url);
  // The relay answered and refused (a token it no longer accepts, say): its own words say what to
  // do, and nothing about the network is wrong.
  if (me.error().has_kind("HttpStatus")) co_return std::move(me).error();
  err_line("note: could not reach the relay (" + me.error().joined() + ")");
  co_return dorv::Error("the relay is unreachable, so the identity above is the one stored on this machine; check "
                        "your network and the relay URL, then retry");
}

// The order matters: the network is stopped first, the token is revoked next, and the config file
// is deleted last. A failed stop or revocation does not keep the local files from being removed.
Task<> run_logout(const Config& cfg, const Paths& paths) {
  // A failed stop is passed over without a message, as there may be no network running to stop.
  if (auto stopped = co_await stop_running_network(paths.config_path); stopped.ok()) out_line("stopped dorv net");

  auto revoked = co_await api::logout(cfg.relay_url, cfg.api_token);
  if (revoked.ok())
    out_line("revoked this machine's API token");
  else
    err_line("note: could not revoke the token on the relay (" + revoked.error().joined() + ")");

  std::error_code ec;
  fs::remove(paths.config_path, ec);
  // A config file that is already gone sets no error code. Any other failure ends the command
  // here, before it claims to have signed out.
  if (ec) co_return dorv::os_error(ec.value()).context("removing " + paths.config_path.string());
  fs::remove(dorv_session::config::state_file(paths.config_path, "turn-creds.json"), ec);  // a failure is ignored

  out_line("signed out (" + cfg.relay_url + ")");
  // Reported last, so that the local sign-out is finished while the command still ends as a
  // failure and the user learns that the token needs attention.
  if (!revoked.ok())
    co_return dorv::Error(
        "signed out locally, but the token is still valid on the relay — revoke it from the dashboard (My account)");
  co_return dorv::Ok{};
}

Task<> run_status(const Config& cfg, [[maybe_unused]] const Paths& paths, const Command::Status& args) {
  // The argument is turned into an id first, and an argument that cannot be resolved ends the
  // command before any device is requested.
  DORV_CO_TRY_AS(std::string id, co_await resolve_device(cfg, args.device));
  DORV_CO_TRY_AS(api::DeviceDetail detail, co_await api::get_device(cfg.relay_url, cfg.api_token, id));
  const auto& dev = detail.device;
  out_line(dorv::platform::clean_display_text(dev.name) + " (" + dorv::platform::clean_display_text(dev.id) +
           ")");

  // The live status is taken as it is when the reply has one. The fallback can only give "online"
  // or "offline", so "stale" and "never" come solely from live data.
  const std::string status = detail.live ? detail.live->status
                                         : (api::device_online(dev, nullptr) ? "online" : "offline");
  // The age is chosen separately from the status: live data without a last_seen_at falls back to
  // the device record's time. With neither, age stays empty and the lines below leave that part
  // out.
  std::optional<std::string> age;
  if (detail.live && detail.live->last_seen_at)
    age = age_text(*detail.live->last_seen_at);
  else if (dev.last_seen_at)
    age = age_text(*dev.last_seen_at);
  // For an online device last seen 90 seconds ago this prints "online — last signal 1m ago". A
  // status not named in this chain is printed cleaned, so an unfamiliar value from the relay
  // remains visible.
  if (status == "online")
    out_line("  state:  online" + (age ? " — last signal " + *age + " ago" : std::string()));
  else if (status == "stale")
    out_line("  state:  stale — connected but no ping" + (age ? "; last signal " + *age + " ago" : std::string()));
  else if (status == "offline")
    out_line("  state:  offline" + (age ? " (down " + *age + " ago)" : std::string()));
  else if (status == "never")
    out_line("  state:  never connected");
  else
    out_line("  state:  " + dorv::platform::clean_display_text(status));
  out_line("  agent:  " + (dev.agent_version ? controls_as_question_marks(*dev.agent_version) : "unknown"));
  co_return dorv::Ok{};
}

// Mints a chained token when the request carries the org key and an ordinary one otherwise, then
// prints the token and a ready install command.
Task<> run_enroll_token(const Config& cfg, [[maybe_unused]] const Paths& paths, EnrollTokenRequest request) {
  // An absent kind compares unequal to "bulk", so bulk is false unless it was asked for by name.
  const bool bulk = request.kind == std::optional<std::string>("bulk");
  std::string token;
  if (request.org_key) {
    dorv_protocol::control::KeySeed seed = request.org_key->bytes;
    auto made = co_await api::create_chained_enroll_token(cfg.relay_url, cfg.api_token, request.max_uses, bulk,
                                                          std::move(request.tags), seed);
    // The local seed copy is wiped before the result is examined, because the next line may leave
    // the coroutine on an error. sodium_memzero is used since a plain memset of a variable not
    // read again may be optimised away.
    sodium_memzero(seed.data(), seed.size());
    DORV_CO_TRY_AS(token, std::move(made));
  } else {
    auto lock = co_await api::org_lock_state(cfg.relay_url, cfg.api_token);
    // The warning needs a confirmed org key. If the lock state cannot be fetched, the token is
    // minted without it.
    if (lock.ok() && lock->org_key) {
      err_line("warning: this org has an org lock, but this machine does not hold the key, so this token is NOT "
               "chained.");
      err_line("         Devices enrolling with it will arrive unvouched and need `dorv org approve` from the "
               "machine that holds the key.");
      err_line("         Mint it there instead to avoid that.");
    }
    DORV_CO_TRY_AS(token, co_await api::create_enroll_token(cfg.relay_url, cfg.api_token, request.max_uses, bulk,
                                                            std::move(request.tags)));
  }
  // A token holding control characters would reach the terminal raw, and a cleaned copy of it would
  // not enroll anything: refuse it rather than print either.
  for (unsigned char c : token)
    if (c < 0x20 || c == 0x7f)
      co_return dorv::Error(
          "the relay sent an enrollment token holding control characters, so it was not printed; mint another "
          "one, and if this repeats, check which relay `dorv whoami` names");
  // The token is the only thing this command writes to stdout. Warnings and the install hint go to
  // stderr, so capturing the output yields just the token.
  out_line(token);

  // Both values pass through shell_word because the line is meant to be pasted into a shell. The
  // assignments stand after the pipe, directly before sh, so they are set for the script and not
  // for curl.
  std::string env = "DORV_ENROLL_TOKEN=" + shell_word(token);
  const std::string relay = dorv_http::base_url(cfg.relay_url);
  // The relay is named only when its base URL differs from the built-in one, which keeps the usual
  // command short.
  if (relay != settings::kRelayUrl) env += " DORV_RELAY_URL=" + shell_word(relay);
  err_line("enroll a device with:");
  err_line("  curl -fsSL " + std::string(settings::kAgentInstallScriptUrl) + " | " + env + " sh");
  co_return dorv::Ok{};
}

// Both success messages come after the relay has accepted the revocation; a failed lookup or
// request returns before anything is printed.
Task<> run_revoke(const Config& cfg, [[maybe_unused]] const Paths& paths, const Command::Revoke& args) {
  DORV_CO_TRY_AS(std::string id, co_await resolve_device(cfg, args.device));
  DORV_CO_TRY(co_await api::revoke_device(cfg.relay_url, cfg.api_token, id));
  // Shows the argument as typed next to the id it resolved to, so the user can check which device
  // was meant.
  out_line("revoked " + args.device + "  (" + id + ")");
  err_line("the device can no longer connect; re-enroll it to restore access");
  co_return dorv::Ok{};
}

}  // namespace dorv::main
