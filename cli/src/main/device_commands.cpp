// The device commands that look at or change one device's standing without a session: `devices`
// (alias `ls`), `services`, `trust` and the `doctor` self-check.
//
// Every text that comes from the relay (ids, names, tags, status words, service names and types)
// is cleaned before it reaches the terminal, so a relay cannot send escape sequences to it.
#include <algorithm>
#include <optional>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "api/devices.hpp"
#include "dorv/protocol/control/services.hpp"
#include "device_cache/device_cache.hpp"
#include "main/dispatch.hpp"
#include "main/handlers.hpp"
#include "main/launchers.hpp"
#include "main/resolve_device.hpp"
#include "main/settings.hpp"
#include "dorv/session/pinstore.hpp"
#include "dorv/platform/sysutil.hpp"
#include "dorv/common/text.hpp"
#include "dorv/update/version.hpp"

namespace dorv::main {

namespace api = dorv_cli::api;

namespace {

// The length is passed explicitly because a string_view need not end in a zero byte.
void print_out(std::string_view s) { std::fwrite(s.data(), 1, s.size(), stdout); }
// Standard output is flushed first, so when both streams go to one terminal, text already given to
// print_out appears before the message, such as the device rows before the notes under them.
void print_err(std::string_view s) {
  std::fflush(stdout);
  std::fwrite(s.data(), 1, s.size(), stderr);
}

// Joins the pieces in two passes: the first adds up the sizes so that one reservation holds the
// whole text, the second appends. Temporaries such as clean(d.id) can be passed directly, since
// they live until the calling expression ends and the result owns its own copy.
std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  std::size_t n = 0;
  for (auto p : parts) n += p.size();
  out.reserve(n);
  for (auto p : parts) out += p;
  return out;
}

std::string clean(std::string_view text) { return dorv::platform::clean_display_text(text); }

// Left-aligned in a field of `width` characters (longer texts are kept whole).
std::string pad(std::string_view text, std::size_t width) {
  // Characters are counted, not bytes, and next_char moves pos forward. "é" padded to 3 is two
  // bytes in UTF-8 but one character, so it gets two spaces; counting bytes would add one and
  // shift the columns after it.
  std::size_t chars = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    dorv::text::next_char(text, pos);
    ++chars;
  }
  std::string out(text);
  if (chars < width) out.append(width - chars, ' ');
  return out;
}

// The agent version as shown: every C0 or C1 control character becomes "?".
std::string display_version(std::string_view version) {
  std::string out;
  for (std::size_t pos = 0; pos < version.size();) {
    const char32_t c = dorv::text::next_char(version, pos);
    // 0x7F is DEL and 0x80 to 0x9F are the C1 controls. The test runs on decoded characters
    // because bytes of that range also occur inside ordinary UTF-8 sequences.
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F))
      out += '?';
    else
      dorv::text::append_utf8(out, c);
  }
  return out;
}

bool is_revoked(const api::DeviceSummary& d) { return d.status == "revoked"; }

// Gives a pointer into list.live, or null when there is no live entry for the id. It is valid only
// while the list is kept unchanged.
const api::LiveStatus* live_of(const api::DeviceList& list, const std::string& id) {
  auto it = list.live.find(id);
  return it == list.live.end() ? nullptr : &it->second;
}

// Picks the word by rank: a status other than "enrolled" is shown as it is, so a revoked device
// never appears as online; then comes the live entry; the stored connection times decide only when
// there is no live entry.
std::string shown_state(const api::DeviceList& list, const api::DeviceSummary& d) {
  if (d.status != "enrolled") return clean(d.status);
  if (const auto* live = live_of(list, d.id)) return clean(live->status);
  // Connected at 100 and disconnected at 90 means online; disconnected at 100 or later means
  // offline, equal times included. Without a connection time the device is offline.
  const bool online = d.connected_at && (!d.disconnected_at || *d.disconnected_at < *d.connected_at);
  return online ? "online" : "offline";
}

std::string device_line(const api::DeviceList& list, const api::DeviceSummary& d) {
  std::string tags;
  for (std::size_t i = 0; i < d.tags.size(); ++i) {
    if (i) tags += ',';
    tags += clean(d.tags[i]);
  }
  const std::string version = d.agent_version ? cat({"v", display_version(*d.agent_version)}) : "v?";
  std::optional<std::int64_t> seen = d.last_seen_at;
  // The live entry's time replaces the stored one only if it has one, so "never seen" appears only
  // when both are absent.
  if (const auto* live = live_of(list, d.id); live && live->last_seen_at) seen = live->last_seen_at;
  const std::string seen_text = seen ? cat({"seen ", format_age(*seen), " ago"}) : "never seen";
  return cat({clean(d.id), "  ", clean(d.name), "  [", tags, "]  ", pad(shown_state(list, d), 8), " ", pad(version, 9),
              " ", seen_text, "\n"});
}

std::string without_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

// A name is built in only when the protocol gives it a default port other than 0. run_services
// uses this to accept a name that neither the device nor the policy mentions.
bool is_builtin_type(std::string_view name) {
  auto port = dorv_protocol::control::default_service_port(name);
  return port && *port != 0;
}

// Closing error for checks whose ✗ line run_doctor has already printed, which is why it carries no
// detail of its own.
const char* const kDoctorFailed = "doctor found problems — fix the ✗ items above and re-run";

}  // namespace

// ---- devices ----------------------------------------------------------------------------------

namespace {

void print_device_list(const Config& cfg, const api::DeviceList& list, const Command::Devices& args) {
  std::size_t revoked = 0;
  for (const auto& d : list.devices)
    if (is_revoked(d)) ++revoked;
  // With 5 devices of which 2 are revoked this gives 3, or 5 with --all. The revoked count cannot
  // exceed the list size, so the unsigned subtraction does not wrap.
  const std::size_t shown = args.all ? list.devices.size() : list.devices.size() - revoked;

  // Zero has two causes that need different advice: only revoked devices, or no devices. The first
  // cannot happen with --all, where `shown` is the full size.
  if (shown == 0) {
    if (!list.devices.empty()) {
      print_out(cat({"(no active devices; ", std::to_string(revoked), " revoked — use --all to show)\n"}));
    } else {
      print_out("(no devices)\n");
      print_err(cat({"enroll one: create a token at ", without_trailing_slashes(cfg.relay_url),
                     "/app/tokens (Add device), or run `dorv enroll-token`\n"}));
    }
    return;
  }

  std::size_t older = 0;
  std::string out;
  for (const auto& d : list.devices) {
    if (!args.all && is_revoked(d)) continue;
    out += device_line(list, d);
    if (args.services) {
      if (d.services.empty()) out += "    services: (none reported)\n";
      for (const auto& s : d.services)
        out += cat({"    - ", pad(clean(s.name), 10), " ", clean(s.service_type), " :", std::to_string(s.port),
                    s.enabled ? "" : " (disabled)", "\n"});
    }
    // Revoked devices hidden by the `continue` above are not counted, and neither is a device
    // without a reported version, which shows as "v?".
    if (d.status == "enrolled" && d.agent_version && dorv_update::version_newer(settings::kVersion, *d.agent_version))
      ++older;
    // Large fleets: hand the text over in pieces rather than one growing buffer.
    if (out.size() > 64 * 1024) {
      print_out(out);
      out.clear();
    }
  }
  print_out(out);
  // The notes go to standard error, so piped standard output holds only the rows.
  if (!args.all && revoked > 0)
    print_err(cat({"(", std::to_string(revoked), " revoked hidden — use --all to show)\n"}));
  if (older > 0)
    print_err(cat({"(", std::to_string(older),
                   " device(s) older than this CLI — `dorv upgrade --all` checks the signed manifest)\n"}));
}

}  // namespace

Task<> run_devices(const Config& cfg, const Paths& paths, const Command::Devices& args) {
  DORV_CO_TRY_AS(api::DeviceList list, co_await api::list_devices(cfg.relay_url, cfg.api_token));
  // Taken before the list is emptied below, as the cache update needs the pairs afterwards.
  auto pairs = cacheable_pairs(list);
  print_device_list(cfg, list, args);
  // The cache is written once the list is dropped: a large org's list and the cache's document are
  // then never held at once.
  list = {};
  update_device_cache(dorv_cli::device_cache::path(paths.config_path), cfg.relay_url, pairs);
  co_return dorv::Ok{};
}

// ---- services ---------------------------------------------------------------------------------

Task<> run_services(const Config& cfg, const Paths& paths, const Command::Services& args) {
  // Requests use the resolved id, while messages and hints repeat args.device as typed, so a
  // printed command can be run again as it stands.
  DORV_CO_TRY_AS(ResolvedDevice device, co_await resolve_device(paths.config_path, cfg, args.device));

  // Toggle mode, which returns before the table is built. If both options are set, enable wins.
  if (args.enable || args.disable) {
    const bool enable = args.enable.has_value();
    const std::string& name = enable ? *args.enable : *args.disable;
    DORV_CO_TRY_AS(api::DeviceServices services,
                   co_await api::device_services(cfg.relay_url, cfg.api_token, device.id));
    // `decl` is what the device reports and `entry` what the policy holds; either may stay null.
    // Both point into `services`, which must not change while they are used.
    const dorv_protocol::control::ServiceInfo* decl = nullptr;
    for (const auto& s : services.services)
      if (s.name == name) {
        decl = &s;
        break;
      }
    const dorv_protocol::control::ServicePolicyEntry* entry = nullptr;
    for (const auto& p : services.policy)
      if (p.name == name) {
        entry = &p;
        break;
      }
    // A built-in name passes even when neither side lists it, so ssh can be switched before the
    // device reports it. Any other unknown name is refused before a change is requested, since no
    // type is known for it.
    if (!decl && !entry && !is_builtin_type(name))
      co_return dorv::Error(cat({"no service '", name, "' on this device — `dorv services ", args.device,
                                 "` lists them (built-ins: ssh, rdp, vnc, http, https, postgres, redis)"}));
    // The device's own type ranks first, then the policy's. With neither, the check above
    // guarantees a built-in, whose name doubles as its type, as with "ssh".
    const std::string type = decl ? decl->service_type : entry ? entry->service_type : name;
    auto set = co_await api::set_service_enabled(cfg.relay_url, cfg.api_token, device.id, name, type, enable);
    if (!set.ok()) {
      // The refusal is recognised by the text "(403)" in the error message, so this branch depends
      // on that wording. Other failures are passed on unchanged.
      if (set.error().message().find("(403)") != std::string::npos)
        co_return dorv::Error("toggling services needs an admin role — ask an admin (dashboard → device → Services)");
      co_return std::move(set).error();
    }
    print_err(cat({"'", name, "' ", enable ? "enabled" : "disabled", " — the device applies it live if online.\n"}));
    co_return dorv::Ok{};
  }

  DORV_CO_TRY_AS(api::DeviceServices services, co_await api::device_services(cfg.relay_url, cfg.api_token, device.id));
  struct Row {
    std::string name;  // as reported, for sorting and the connect hint
    std::string type;
    std::string on_device;
    std::string overlay;
    bool effective = false;
  };
  std::vector<Row> rows;
  // Returns the first policy entry of that name, or null when the policy says nothing about it.
  auto entry_named = [&](const std::string& name) -> const dorv_protocol::control::ServicePolicyEntry* {
    for (const auto& p : services.policy)
      if (p.name == name) return &p;
    return nullptr;
  };
  for (const auto& s : services.services) {
    const auto* entry = entry_named(s.name);
    // Effective needs the device's switch on and no policy entry turning it off. Device on with
    // overlay "off" gives off; device off with overlay "on" also gives off, hence "OFF(wins)";
    // overlay "-" leaves the device's setting in force.
    rows.push_back(Row{s.name, s.service_type, s.enabled ? "on" : "OFF(wins)",
                       entry ? (entry->enabled ? "on" : "off") : "-", s.enabled && !(entry && !entry->enabled)});
  }
  // Second pass for entries the device does not declare; declared ones already have their row from
  // the first pass.
  for (const auto& p : services.policy) {
    const bool declared = std::any_of(services.services.begin(), services.services.end(),
                                      [&](const auto& s) { return s.name == p.name; });
    if (declared) continue;
    // Being enabled is not enough here: local_service_port must also yield a port, as there is no
    // declaration from the device to supply one.
    rows.push_back(Row{p.name, p.service_type, "-", p.enabled ? "on" : "off",
                       p.enabled && dorv_protocol::control::local_service_port(p).has_value()});
  }
  if (rows.empty()) {
    print_out(cat({"(no services declared — `dorv ssh ", args.device, "` works either way)\n"}));
    co_return dorv::Ok{};
  }
  // Sorts by the name as reported, before cleaning. Rows with equal names keep the order in which
  // they were added.
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.name < b.name; });
  std::string out = cat({pad("NAME", 12), " ", pad("TYPE", 10), " ", pad("DEVICE", 10), " ", pad("OVERLAY", 8), " ",
                         pad("EFFECTIVE", 10), " CONNECT\n"});
  for (const auto& r : rows) {
    // Stays "-" for a service that is not effective, so no command is suggested for it. ssh, rdp
    // and vnc have commands of their own; other names go through `dorv connect`.
    std::string connect = "-";
    if (r.effective) {
      if (r.name == "ssh" || r.name == "rdp" || r.name == "vnc")
        connect = cat({"dorv ", r.name, " ", args.device});
      else
        connect = cat({"dorv connect ", args.device, " --service ", clean(r.name)});
    }
    out += cat({pad(clean(r.name), 12), " ", pad(clean(r.type), 10), " ", pad(r.on_device, 10), " ", pad(r.overlay, 8),
                " ", pad(r.effective ? "on" : "off", 10), " ", connect, "\n"});
  }
  print_out(out);
  print_err(cat({"(toggle: dorv services ", args.device, " --enable <name> / --disable <name> — admin)\n"}));
  co_return dorv::Ok{};
}

// ---- trust ------------------------------------------------------------------------------------

Task<> run_trust(const Config& cfg, const Paths& paths, const Command::Trust& args) {
  DORV_CO_TRY_AS(std::string id, co_await resolve_device(cfg, args.device));
  // Resolving gives only the id; the list is fetched because its entries carry the public key.
  DORV_CO_TRY_AS(api::DeviceList list, co_await api::list_devices(cfg.relay_url, cfg.api_token));
  const api::DeviceSummary* device = nullptr;
  for (const auto& d : list.devices)
    if (d.id == id) {
      device = &d;
      break;
    }
  // This check and the next come before the pin file is opened, so an unknown device or a missing
  // key leaves the pins as they were.
  if (!device) co_return dorv::Error(cat({"device ", args.device, " not found"}));
  if (!device->public_key) co_return dorv::Error(cat({"the relay did not report an identity key for ", id}));

  const std::string fingerprint = dorv_session::pinstore::key_fingerprint(*device->public_key);
  const auto pin_path = dorv_session::pinstore::path(paths.config_path);
  // A load failure ends the command here, so the save below cannot replace an unreadable file with
  // one holding just this pin.
  DORV_CO_TRY_AS(dorv_session::pinstore::PinFile pins, dorv_session::pinstore::load_for_update(pin_path));
  // Pins are kept by relay URL, then by device id. An earlier pin for this pair is overwritten
  // without a question; the other loaded pins stay.
  pins.devices[cfg.relay_url][id] = *device->public_key;
  DORV_CO_TRY(dorv_session::pinstore::save(pin_path, pins));

  // Comes after the save has succeeded, because the text states that the key is pinned.
  print_out(cat({"pinned ", id, "\n", "  fingerprint: ", fingerprint, "\n",
                 "Compare that against the device itself (the agent logs it at startup) before relying on this "
                 "session. A device does not re-key on its own, so if you did not expect a change, stop and "
                 "investigate.\n"}));
  co_return dorv::Ok{};
}

// ---- doctor -----------------------------------------------------------------------------------

Task<> run_doctor(const dorv::Result<Config>& config, const Paths& paths, const Command::Doctor& args) {
  // The configuration arrives as a result, not a value, so that a failed load can be reported as
  // the first check.
  if (!config.ok()) {
    print_out(cat({"✗ config:  ", config.error().message(), "\n"}));
    co_return dorv::Error("run `dorv login` first (it opens your browser to sign this machine in)");
  }
  const Config& cfg = *config;
  print_out(cat({"✓ config:  ", paths.config_path.string(), "\n", "  relay:   ", cfg.relay_url, "\n"}));

  // Kept as a result instead of being returned on failure, so the ✗ line is printed before the
  // closing error.
  auto list = co_await api::list_devices(cfg.relay_url, cfg.api_token);
  if (!list.ok()) {
    print_out(cat({"✗ relay:   ", list.error().message(), "\n"}));
    co_return dorv::Error(kDoctorFailed);
  }
  print_out(cat({"✓ relay:   reachable, token valid (", std::to_string(list->devices.size()), " device(s))\n"}));
  if (!args.device) co_return dorv::Ok{};

  // A user part is dropped: "alice@web1" is looked up as "web1". The lookup uses the list already
  // fetched, without another request.
  const std::string device_part = split_user_device(*args.device).second;
  DORV_CO_TRY_AS(std::string id, lookup_device_id(list->devices, device_part));
  const api::DeviceSummary* device = nullptr;
  for (const auto& d : list->devices)
    if (d.id == id) {
      device = &d;
      break;
    }
  if (!device) co_return dorv::Error(cat({"device '", device_part, "' not found — `dorv devices` lists your fleet"}));

  const auto* live = live_of(*list, id);
  // No live entry gives "unknown", which ends in the last branch below and counts as a failure.
  const std::string status = live ? live->status : "unknown";
  const std::string name = clean(device->name);
  if (status == "online") {
    print_out(cat({"✓ ", name, ": online — `dorv ssh ", name,
                   "` should work (login is the device's own SSH: your key in its authorized_keys, or a password)\n"}));
    co_return dorv::Ok{};
  }
  // Stale counts as a pass with a warning: only this state and "online" end the command
  // successfully.
  if (status == "stale") {
    print_out(cat({"- ", name, ": stale (connected, not pinging) — try anyway; if it fails, check the device's network\n"}));
    co_return dorv::Ok{};
  }
  if (status == "never")
    print_out(cat({"✗ ", name, ": never connected — on the device run `dorv-agent doctor`, then check its service\n"}));
  else
    print_out(cat({"✗ ", name, ": ", clean(status),
                   " — the agent isn't connected; on the device run `dorv-agent doctor` and check its service\n"}));
  co_return dorv::Error(kDoctorFailed);
}

}  // namespace dorv::main
