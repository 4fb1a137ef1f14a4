// `upgrade`: with --self the signed self-update of this program; without it the report of which
// devices run an older agent than the latest signed release, and with --apply the requests that
// make those agents update themselves.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "api/devices.hpp"
#include "dorv/update/chain.hpp"
#include "dorv/update/keys.hpp"
#include "main/frame.hpp"
#include "main/handlers.hpp"
#include "selfupdate/selfupdate.hpp"
#include "update/update_fetch.hpp"
#include "dorv/update/version.hpp"

namespace dorv::main {

namespace {

// Both constants are compared as text at compile time, so changing one side alone stops the build.
static_assert(std::string_view(kRefused) == dorv_cli::selfupdate::kRefused);
static_assert(std::string_view(kNotApplicable) == dorv_cli::selfupdate::kNotApplicable);

// Writes by length, so the text needs no terminator, and flushes at once so that lines sent to
// stdout and stderr keep their order on a shared terminal.
void write_out(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}
void write_err(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stderr);
  std::fflush(stderr);
}

// Tests byte values, tab to carriage return and space, so the locale has no influence.
std::string trim_space(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || (s.front() >= '\t' && s.front() <= '\r'))) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || (s.back() >= '\t' && s.back() <= '\r'))) s.remove_suffix(1);
  return std::string(s);
}

// Each control character (below U+0020, or U+007F to U+009F) becomes "?".
std::string shown(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b == 0x7f) {
      out += '?';
    } else if (b == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9f) {
      out += '?';
      ++i;
    } else {
      out += static_cast<char>(b);
    }
  }
  return out;
}

// Bytes outside A to Z must match exactly, so "Box" equals "box" but an accented capital differs
// from its small letter.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Starts with a space and is empty when no delay was given, so callers can append it without a
// test.
std::string retry_text(const std::optional<std::uint64_t>& seconds) {
  if (!seconds) return {};
  return " (retry in " + std::to_string(dorv_cli::api::retry_after_minutes(*seconds)) + "m)";
}

std::string state_text(const dorv_cli::api::UpdateRequestResult& r) {
  if (r.state == "sent") return "update requested — the device verifies + installs it itself";
  if (r.state == "offline") return "offline — not requested (it checks on its own timer when back)";
  if (r.state == "unsupported")
    return "this agent can't be updated remotely (older than 0.2.52, or a unix install without auto-update) — "
           "re-run its installer once";
  if (r.state == "cooldown") return "already requested in the last 10 minutes" + retry_text(r.retry_after_sec);
  if (r.state == "rate_limited") return "rate limited by the relay" + retry_text(r.retry_after_sec);
  if (r.state == "not_found") return "not found in your org";
  // A state this program doesn't know is still reported, with its control characters replaced
  // because the text comes from the relay.
  return "not requested (" + shown(r.state) + ")";
}

}  // namespace

Task<SelfUpdateOutcome> run_self_update(SelfUpdateRequest request) {
  dorv_cli::selfupdate::Options options;
  options.base_url = std::move(request.base_url);
  options.root_pubkey = std::move(request.root_pubkey);
  options.channel = std::move(request.channel);
  options.include_tray = request.include_tray;
  options.floors_path = std::move(request.floors_path);
  options.config_folder = std::move(request.config_folder);
  const auto& args = raw_args();
  // The first entry is left out; the size test also keeps begin() + 1 valid when the list is
  // empty.
  if (args.size() > 1) options.args.assign(args.begin() + 1, args.end());

  DORV_CO_TRY_AS(dorv_cli::selfupdate::Outcome done, co_await dorv_cli::selfupdate::run(std::move(options)));
  SelfUpdateOutcome outcome;
  outcome.kind = done.up_to_date ? SelfUpdateOutcome::Kind::UpToDate : SelfUpdateOutcome::Kind::Applied;
  outcome.release_version = std::move(done.release_version);
  outcome.replaced = std::move(done.replaced);
  outcome.failures = std::move(done.failures);
  co_return outcome;
}

// Verifies the release metadata before printing or comparing anything from it, then sorts the
// selected devices into report lines and a list of ids to ask. Requests go out only after the
// three early exits below: no --apply, a release that can't be installed, and an empty list.
Task<> run_upgrade_report(const Config& cfg, [[maybe_unused]] const Paths& paths, const Command::Upgrade& args) {
  DORV_CO_TRY_AS(dorv_cli::update::MetadataSet meta, co_await dorv_cli::update::fetch_metadata(args.base_url));
  auto keys = dorv_update::parse_root_keys(trim_space(args.root_pubkey));
  if (!keys) co_return keys.error().to_error().context("invalid root public key");
  // The report reads no floors and keeps none: it installs nothing here.
  dorv_update::Floors floors;
  auto verified = dorv_update::verify_release(*keys, meta.root, meta.timestamp, meta.manifest, args.channel, floors);
  if (!verified) co_return verified.error().to_error().context("update metadata failed verification");
  const dorv_update::VerifiedRelease& release = *verified;

  write_out("latest signed " + args.channel + ": v" + release.version +
            (release.installable ? "\n" : " (NOT installable — yanked or below min_version)\n"));

  DORV_CO_TRY_AS(dorv_cli::api::DeviceList list, co_await dorv_cli::api::list_devices(cfg.relay_url, cfg.api_token));
  // These pointers refer to elements of list.devices, so that vector must stay unchanged until the
  // results are printed.
  std::vector<const dorv_cli::api::DeviceSummary*> selected;
  for (const auto& d : list.devices) {
    // With --all the device argument is not looked at. Names need not be unique, so one name can
    // select several devices; an id must match exactly.
    if (args.all || (args.device && (d.id == *args.device || equal_ignoring_ascii_case(d.name, *args.device))))
      selected.push_back(&d);
  }
  // This does not end the command: the flow goes on with an empty selection, and --apply then
  // stops at "nothing to apply".
  if (selected.empty()) write_err("no matching device (pass a device id/name or --all)\n");

  std::vector<std::string> apply;
  for (const auto* d : selected) {
    // Without a version there is nothing to compare, so such a device is listed but never asked to
    // update.
    if (!d->agent_version) {
      write_out("  " + d->id + "  " + d->name + ": agent version unknown\n");
      continue;
    }
    // The cleaned copy is for display only; the comparison below uses the version as it was
    // reported.
    const std::string version = shown(*d->agent_version);
    if (release.installable && dorv_update::version_newer(release.version, *d->agent_version)) {
      write_out("  " + d->id + "  " + d->name + ": v" + version + " -> v" + release.version + " available\n");
      // A revoked device still appears as outdated in the report but gets no request.
      if (d->status != "revoked") apply.push_back(d->id);
    } else {
      write_out("  " + d->id + "  " + d->name + ": up to date (v" + version + ")\n");
    }
  }

  const std::string closing =
      "(no auto-update on sysv/macOS or Windows agents before 0.2.52 — re-running the installer there IS the update "
      "path; identity and services are preserved)\n";
  if (!args.apply) {
    write_err(
        "(report only — pass --apply to ask the outdated devices to update now; each one verifies + installs the "
        "signed release itself)\n");
    write_err(closing);
    co_return dorv::Ok{};
  }
  // Tested before the empty list, because a release that can't be installed also leaves the list
  // empty and the message should give the real reason.
  if (!release.installable) {
    write_err("nothing applied: the latest signed release is not installable\n");
    write_err(closing);
    co_return dorv::Ok{};
  }
  if (apply.empty()) {
    write_err("nothing to apply: no outdated device selected\n");
    write_err(closing);
    co_return dorv::Ok{};
  }

  // The count must be taken before the list is moved into the request; the failure message needs
  // it.
  const std::size_t asked = apply.size();
  dorv_cli::api::UpdateRequestOutcome sent =
      co_await dorv_cli::api::request_updates(cfg.relay_url, cfg.api_token, std::move(apply));
  write_out("update requests:\n");
  std::size_t ok = 0;
  for (const auto& r : sent.results) {
    // The answers carry ids only, so the name is looked up among the selected devices; "?" stays
    // for an id that is not among them.
    std::string name = "?";
    for (const auto* d : selected)
      if (d->id == r.device_id) {
        name = d->name;
        break;
      }
    if (r.state == "sent") ++ok;
    write_out("  " + r.device_id + "  " + name + ": " + state_text(r) + "\n");
  }
  // The second number counts answers, not devices asked: with five asked and two answered, both
  // "sent", this prints "2/2".
  write_err(std::to_string(ok) + "/" + std::to_string(sent.results.size()) +
            " requested — the version shows up in `dorv devices` once each device reconnects on it\n");
  // Answers received before the failure are already printed. With five asked and two answered the
  // error says "stopped after 2 of 5 device(s); 3 not requested". The comparison keeps the
  // unsigned subtraction from wrapping if more answers than requests come back.
  if (sent.failure) {
    const std::size_t got = sent.results.size();
    co_return std::move(*sent.failure)
        .context("stopped after " + std::to_string(got) + " of " + std::to_string(asked) + " device(s); " +
                 std::to_string(asked > got ? asked - got : 0) + " not requested");
  }
  write_err(closing);
  co_return dorv::Ok{};
}

}  // namespace dorv::main
