/*
 * Puts an org's devices under its signing key: run_lock_init turns the lock on and signs the
 * existing devices, run_approve signs one device and run_approve_all signs those without a vouch.
 * All three take the device keys from the relay, so before signing each key is compared with the
 * one this machine may have pinned, and a mismatch ends the command. Signatures are made locally
 * over the device id and key, and only the signatures and public keys are passed to the relay
 * calls. In run_lock_init the order matters: the key is on disk before the lock request, and the
 * local trust files follow once the relay has accepted.
 */
#include "org/approve.hpp"

#include <chrono>
#include <optional>
#include <utility>

#include "api/org.hpp"
#include "dorv/protocol/control/signed.hpp"
#include "dorv/session/opkey.hpp"
#include "org/signing.hpp"
#include "org/signing_key.hpp"
#include "org/sweep.hpp"
#include "org/trust_names.hpp"
#include "dorv/session/pinstore.hpp"
#include "dorv/platform/sysutil.hpp"

namespace dorv_cli::org {

namespace pc = dorv_protocol::control;

namespace {

// Serves only the warning text in device_rows. The decision is made by agent_supports_lock, so the
// two have to be kept in step.
constexpr std::string_view kMinAgent = "0.2.38";

// Wall clock time in milliseconds since the Unix epoch, used as the `now` against which enrollment
// tokens are judged.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// For output only. Signatures and requests use the relay's text unchanged, since a cleaned id
// could name a different device.
std::string shown(std::string_view relay_text) { return dorv::platform::clean_display_text(relay_text); }

std::string no_key_here() {
  return "this machine does not hold the org signing key \u2014 run this where `dorv org lock init` ran "
         "(org_signing_key.json next to the dorv config)";
}

// Counts bytes and never shortens: "known" padded to 6 gains one space and "UNSEEN" stays as it
// is, which lines up the column in device_rows.
std::string pad(std::string s, std::size_t width) {
  if (s.size() < width) s.append(width - s.size(), ' ');
  return s;
}

}  // namespace

// The pin is looked up by relay and device together. No pin is a normal result, and the caller
// decides what to ask the user; a different pin is an error that the callers pass on, so it stops
// a batch before anything is signed.
dorv::Result<PinState> check_relay_key_against_pin(const std::filesystem::path& config_path,
                                                   std::string_view relay_url, std::string_view device_id,
                                                   std::string_view offered_key) {
  const auto pin = dorv_session::pinstore::lookup(dorv_session::pinstore::path(config_path), relay_url, device_id);
  if (!pin) return PinState::NotPinned;
  // Compared as text, so the pinned and the offered key have to be in the same encoding to count
  // as equal.
  if (*pin == offered_key) return PinState::PinnedEqual;
  return dorv::Error("the relay offered a DIFFERENT key for " + std::string(device_id) +
                     " than the one this machine pinned.\n    pinned:  " + dorv_session::pinstore::key_fingerprint(*pin) +
                     "\n    offered: " + dorv_session::pinstore::key_fingerprint(offered_key) +
                     "\nRefusing to sign it: a device does not change its key on its own, and an org signature over "
                     "the wrong key is exactly what an attacker wants.");
}

bool token_usable(const api::EnrollTokenSummary& token, std::int64_t now) {
  return api::enroll_token_usable(token, now);
}

// Builds the table and does the pin check for each device on the way, so it has to run before the
// confirmation and the signing. `which` changes only the last line of the warning about old
// agents.
dorv::Result<std::string> device_rows(const std::filesystem::path& config_path, std::string_view relay_url,
                                      const std::vector<api::DeviceSummary>& devices, RowsFor which) {
  std::string t;
  std::size_t unseen = 0, too_old = 0;
  for (const api::DeviceSummary& d : devices) {
    // Both callers have already turned away devices without a key, so the empty fallback is not
    // reached from them.
    const std::string key = d.public_key.value_or("");
    DORV_TRY_AS(PinState state, check_relay_key_against_pin(config_path, relay_url, d.id, key));
    if (state == PinState::NotPinned) ++unseen;
    // An old agent is marked and counted but does not stop the run; the device is signed like the
    // others.
    const bool old = !agent_supports_lock(d.agent_version);
    if (old) ++too_old;
    t += "    [" + pad(state == PinState::PinnedEqual ? "known" : "UNSEEN", 6) + "] " + shown(d.id) + "  " +
         shown(d.name) + (old ? "  [AGENT TOO OLD]" : "") + "\n";
    t += "              key " + dorv_session::pinstore::key_fingerprint(key) + "\n";
  }
  if (unseen > 0)
    t += "\n  " + std::to_string(unseen) +
         " device(s) marked UNSEEN: this machine has never connected to them,\n"
         "  so their key comes from the relay and nothing local contradicts it.\n"
         "  Signing one puts the org's name on a key you have not verified \u2014 check\n"
         "  those fingerprints against the devices first. That comparison is the only\n"
         "  thing standing here.\n";
  if (too_old > 0)
    t += "\n  " + std::to_string(too_old) + " device(s) run an agent older than " + std::string(kMinAgent) +
         ", which ignores\n"
         "  the org lock entirely. They will be signed, but they will NOT carry a vouch,\n" +
         (which == RowsFor::LockInit ? "  so locked operators will refuse them until their agent is updated.\n"
                                     : "  so locked operators keep refusing them until their agent is updated.\n");
  return t;
}

// Unless the org is already locked, everything up to the confirmation only reads, so answering no
// changes nothing. After it come the key file, the lock request, the local trust files and the
// token revocations, in that order, each step relying on the one before.
boost::asio::awaitable<dorv::Result<void>> run_lock_init(std::filesystem::path config_path, Config cfg, bool yes,
                                                         bool revoke_old_tokens, Console console) {
  DORV_CO_TRY_AS(OrgLockState state, co_await api::org_lock_state(cfg.relay_url, cfg.api_token));
  // If this machine holds the key in force, only the local files are written again. This finishes
  // a run in which the relay took the lock but a local write then failed. Holding no key, or
  // another one, is refused.
  if (state.org_key) {
    DORV_CO_TRY_AS(std::optional<SigningSeed> held, load_signing_key(config_path));
    if (held && public_key_text(*held) == *state.org_key) {
      DORV_CO_TRY(write_org_key_file(config_path, *state.org_key));
      DORV_CO_TRY(sign_own_operator_key(config_path, *held));
      put(console.out, "org lock already on with this machine's key (" + fingerprint(*state.org_key) +
                           ").\nlocal trust files refreshed.\n");
      co_return dorv::Ok{};
    }
    co_return dorv::Error("this org is already locked to " + fingerprint(*state.org_key) +
                          " and this machine does not hold that key. If another admin ran init, ask them to sign "
                          "this machine in; replacing the key is a rotation signed by the outgoing key.");
  }

  // A key left here by an earlier run whose lock request failed was never accepted by the relay
  // (the org is not locked): that run is finished with the same key rather than a new one, so a
  // request that did reach the relay unanswered never leaves the org locked to a lost key. A key
  // the org already retired is not put back in force.
  DORV_CO_TRY_AS(std::optional<SigningSeed> earlier, load_signing_key(config_path));
  // Uses the retirements from the state fetched at the start, so a retired key stops the run
  // before devices are listed or a plan is shown.
  if (earlier) {
    const std::string earlier_text = public_key_text(*earlier);
    for (const auto& r : state.retirements)
      if (r.org_key == earlier_text)
        co_return dorv::Error("the org signing key in " + signing_key_path(config_path).string() + " (" +
                              fingerprint(earlier_text) +
                              ") was retired by this org and cannot lock it again. Move that file aside (keep it "
                              "until you are sure nothing needs it), then rerun `dorv org lock init`.");
  }

  DORV_CO_TRY_AS(api::DeviceList list, co_await api::list_devices(cfg.relay_url, cfg.api_token));
  // Kept as a Result rather than unwrapped: failing to list tokens doesn't stop the lock. The plan
  // then says so, and `usable` stays empty, so no revocation is offered.
  auto tokens = co_await api::list_enroll_tokens(cfg.relay_url, cfg.api_token);

  std::vector<api::DeviceSummary> to_sign;
  // Copies the devices that are not revoked; the same list is shown in the plan and signed later,
  // so what the user confirms is what gets signed.
  for (auto it = next_not_revoked(list.devices.begin(), list.devices.end()); it != list.devices.end();
       it = next_not_revoked(it + 1, list.devices.end()))
    to_sign.push_back(*it);
  // One device without a key stops the run while nothing has been written. The signing loop
  // further down dereferences public_key on the strength of this check.
  for (const auto& d : to_sign)
    if (!d.public_key)
      co_return dorv::Error("device " + shown(d.name) + " (" + shown(d.id) +
                            ") has no public key on the relay \u2014 it predates the E2E identity work and cannot be "
                            "signed. Update/re-enroll it first.");
  DORV_CO_TRY_AS(std::string rows, device_rows(config_path, cfg.relay_url, to_sign, RowsFor::LockInit));
  std::vector<api::EnrollTokenSummary> usable;
  if (tokens.ok()) {
    // Read once, so that all tokens are judged at the same moment.
    const std::int64_t now = now_ms();
    auto& all = tokens->tokens;
    for (auto it = next_usable_token(all.begin(), all.end(), now); it != all.end();
         it = next_usable_token(it + 1, all.end(), now))
      usable.push_back(*it);
  }

  // A fingerprint can be shown only for an earlier key. A new key doesn't exist until the user has
  // agreed, so an aborted run leaves no key file behind.
  std::string plan = earlier ? "This will lock the org to the signing key " + fingerprint(public_key_text(*earlier)) +
                                   " that an earlier, unfinished `org lock init` minted on this machine.\n\n"
                             : std::string("This will lock the org to a NEW signing key, minted on this machine.\n\n");
  plan += "  devices to sign (grandfathering): " + std::to_string(to_sign.size()) + "\n";
  plan += rows;
  plan +=
      "  this machine's operator key will be signed too.\n\n"
      "After this, operators need an org-signed key to reach locked devices \u2014\n"
      "machines other than this one stay out until you sign them in.\n\n"
      "CUSTODY (read this): the private key will live in org_signing_key.json\n"
      "next to your dorv config, on THIS machine only. A recovery kit is printed\n"
      "at the end \u2014 write it down. Without it and without a second custodian,\n"
      "losing this machine means the org can never grant access again.\n";
  if (!tokens.ok())
    plan += "\n  COULD NOT CHECK existing enrollment tokens (" + tokens.error().joined() +
            ").\n"
            "  Any minted before this lock keep working, and devices using them arrive\n"
            "  without a vouch. List and revoke the old ones by hand afterwards.\n";
  if (!usable.empty()) {
    plan += "\n  " + std::to_string(usable.size()) + " enrollment token(s) minted BEFORE this lock are still usable:\n";
    for (const auto& tk : usable) {
      // Guards the subtraction: 5 uses allowed and 3 spent leave 2, while 5 allowed and 7 spent
      // give 0 rather than wrapping round to 4294967294.
      const std::uint32_t left = tk.max_uses > tk.used_count ? tk.max_uses - tk.used_count : 0;
      plan += "    " + shown(tk.id) + "  " + (tk.label ? shown(*tk.label) : std::string("(no label)")) + "  (" +
              std::to_string(left) + " use(s) left)\n";
    }
    plan +=
        "  Devices enrolling with those arrive WITHOUT a vouch and need an individual\n"
        "  `dorv org approve` from this machine. Tokens minted from here after the lock\n"
        "  carry the org's authorization and need nothing.\n";
  }
  put(console.out, plan);

  if (!yes) {
    DORV_CO_TRY_AS(bool go, confirm(console, "\nProceed? [y/N] "));
    if (!go) co_return dorv::Error("aborted \u2014 nothing was changed");
  }
  bool revoke = false;
  // With `yes` the answer comes from revoke_old_tokens, otherwise from the prompt, and the
  // argument is not consulted. The choice is made here but carried out only after the lock is on.
  if (!usable.empty()) {
    if (yes) {
      revoke = revoke_old_tokens;
    } else {
      DORV_CO_TRY_AS(bool r, confirm(console, "Revoke those " + std::to_string(usable.size()) +
                                                  " token(s) once the lock is on? [y/N] "));
      revoke = r;
    }
  }

  SigningSeed seed;
  if (earlier) {
    seed = *earlier;
  } else {
    const dorv_session::opkey::Seed fresh = dorv_session::opkey::Seed::random();
    seed.bytes = fresh.bytes;
    // Must come before the lock request. If the file can't be created the run ends with the org
    // still unlocked; the other way round, the relay could hold a lock whose key was never saved.
    DORV_CO_TRY(create_signing_key_file(config_path, seed));
  }
  const std::string key_text = public_key_text(seed);

  std::vector<api::Adoption> adoptions;
  // Each signature binds the device id to its key, so it can't be moved to another device or key.
  // They all travel in the one lock request, together with the org's public key.
  for (const auto& d : to_sign) adoptions.push_back({d.id, sign_b64(seed, pc::adopt_message(d.id, *d.public_key))});
  DORV_CO_TRY_AS(api::OrgLockResult result,
                 co_await api::org_lock(cfg.relay_url, cfg.api_token, std::move(adoptions), key_text));

  // Reached only when the relay has accepted the lock, so a failed request doesn't make this
  // machine require signed devices in an org that has no lock.
  DORV_CO_TRY(write_org_key_file(config_path, key_text));
  DORV_CO_TRY(sign_own_operator_key(config_path, seed));

  // The lock is already in force here, so a token that can't be revoked is reported and the loop
  // goes on.
  if (revoke)
    for (const auto& tk : usable) {
      auto r = co_await api::revoke_enroll_token(cfg.relay_url, cfg.api_token, tk.id);
      put(console.out, r.ok() ? "  revoked " + shown(tk.id) + "\n"
                              : "  could not revoke " + shown(tk.id) + " (" + r.error().joined() +
                                    "); revoke it by hand\n");
    }

  const std::string signed_count = std::to_string(to_sign.size());
  std::string t = "\n\u2713 org locked.  key fingerprint: " + fingerprint(key_text) + "\n";
  // The test also keeps the subtraction from going below zero. With 5 devices and 3 pushed, the
  // text says that 3 were attempted now and 2 wait. Those two counts are the relay's;
  // `signed_count` is the number signed here.
  if (result.pushed < result.devices)
    t += "  " + signed_count + " device(s) signed; the relay attempted " + std::to_string(result.pushed) + " now, " +
         std::to_string(result.devices - result.pushed) + " wait for their next relay connect.\n";
  else
    t += "  " + signed_count + " device(s) signed; the relay is handing each one its vouch as it connects.\n";
  t += "  this machine now requires org-signed devices, and is itself signed in.\n\n";
  put(console.out, t);
  // Placed after the lock and the local files, so a kit is printed only for a key that the org has
  // accepted.
  print_recovery_kit(seed);
  put(console.out,
      "\nYou are the only custodian. If this machine dies, the kit above is the only\n"
      "way back \u2014 add a second before you need one:\n"
      "    on that machine:  dorv org sync        (announces it)\n"
      "    here:             dorv org operators   (signs it in)\n"
      "    here:             dorv org custodian add <its key>\n"
      "\nConfirm with `dorv org lock status` \u2014 that asks each device and verifies its\n"
      "signed answer, which is the only report here that is not the relay's word.\n"
      "\nVerify from the device side once agents reconnect (the fingerprint above\n"
      "must match what each device pinned) \u2014 that check is what closes the\n"
      "bootstrap window, so do it out of band, not by asking the relay.\n");
  co_return dorv::Ok{};
}

// Signs a single device, named by id or by name. The key check and any question come before the
// signature, so a refusal sends nothing to the relay.
boost::asio::awaitable<dorv::Result<void>> run_approve(std::filesystem::path config_path, Config cfg,
                                                       std::string device, Console console) {
  DORV_CO_TRY_AS(std::optional<SigningSeed> seed, load_signing_key(config_path));
  if (!seed) co_return dorv::Error(no_key_here());
  DORV_CO_TRY_AS(api::DeviceList list, co_await api::list_devices(cfg.relay_url, cfg.api_token));
  std::vector<const api::DeviceSummary*> matches;
  // Revoked devices are left out, so one that once had the same name doesn't make it ambiguous. An
  // argument that is one device's id and another's name matches both and is refused below.
  for (const auto& d : list.devices)
    if (d.status != "revoked" && (d.id == device || d.name == device)) matches.push_back(&d);
  if (matches.empty()) co_return dorv::Error("no device named '" + device + "' in your org (see `dorv devices`)");
  if (matches.size() > 1) co_return dorv::Error("'" + device + "' is ambiguous \u2014 use the device id");
  const api::DeviceSummary d = *matches.front();
  if (!d.public_key) co_return dorv::Error("the relay holds no public key for " + shown(d.id) + " \u2014 update its agent");

  DORV_CO_TRY_AS(PinState state, check_relay_key_against_pin(config_path, cfg.relay_url, d.id, *d.public_key));
  const std::string fp = dorv_session::pinstore::key_fingerprint(*d.public_key);
  // An equal pin is local evidence for the key, so no question is asked. Without a pin there is
  // only the relay's word, and the user has to confirm after comparing the fingerprint.
  if (state == PinState::PinnedEqual) {
    put(console.out, "key " + fp + " (matches this machine's pin)\n");
  } else {
    put(console.out, "key " + fp + "\nThis machine has never connected to " + shown(d.id) +
                         ", so that key comes from the relay.\n"
                         "Compare it with the device before continuing (the agent logs its own).\n");
    DORV_CO_TRY_AS(bool go, confirm(console, "Sign it? [y/N] "));
    if (!go) co_return dorv::Error("aborted \u2014 nothing was signed");
  }
  std::string sig = sign_b64(*seed, pc::adopt_message(d.id, *d.public_key));
  // The seed is needed for this one signature, so it is dropped before the request is awaited.
  seed.reset();
  DORV_CO_TRY(co_await api::vouch_device(cfg.relay_url, cfg.api_token, d.id, std::move(sig)));
  put(console.out, "\u2713 signed " + shown(d.name) + " (" + shown(d.id) +
                       ") under the org key \u2014 delivered live if the agent is connected.\n");
  co_return dorv::Ok{};
}

// Works in two phases. Anything that should stop the batch, such as a missing key or a pin
// mismatch, is found before the first signature; after that, each device stands alone and a
// failure doesn't hold up the rest.
boost::asio::awaitable<dorv::Result<void>> run_approve_all(std::filesystem::path config_path, Config cfg, bool yes,
                                                           Console console) {
  DORV_CO_TRY_AS(std::optional<SigningSeed> seed, load_signing_key(config_path));
  if (!seed) co_return dorv::Error(no_key_here());
  DORV_CO_TRY_AS(api::DeviceList list, co_await api::list_devices(cfg.relay_url, cfg.api_token));
  std::vector<api::DeviceSummary> waiting;
  // Goes by whether the relay's list shows a vouch. A rerun therefore picks up the devices that
  // are still listed without one.
  for (const auto& d : list.devices)
    if (d.status != "revoked" && !d.org_vouch) waiting.push_back(d);
  if (waiting.empty()) {
    put(console.out, "(no devices waiting \u2014 every device carries the org's signature)\n");
    co_return dorv::Ok{};
  }
  // Needed by the signing loop, which dereferences public_key without a test of its own.
  for (const auto& d : waiting)
    if (!d.public_key)
      co_return dorv::Error("the relay holds no public key for " + shown(d.name) + " (" + shown(d.id) +
                            ") \u2014 update its agent, then retry");
  const std::string count = std::to_string(waiting.size());
  DORV_CO_TRY_AS(std::string rows, device_rows(config_path, cfg.relay_url, waiting, RowsFor::ApproveAll));
  put(console.out, count +
                       " device(s) carry no org signature, so every operator holding the org key\n"
                       "refuses them. Signing them here fixes that, and delivers live to whichever\n"
                       "agents are connected.\n\n" +
                       rows);
  // `yes` skips only the question; the pin check was made while the rows were built and has
  // already passed.
  if (!yes) {
    DORV_CO_TRY_AS(bool go, confirm(console, "\nSign " + count + " device(s)? [y/N] "));
    if (!go) co_return dorv::Error("aborted \u2014 nothing was signed");
  }
  std::size_t ok = 0;
  std::string failed;
  std::size_t failures = 0;
  for (const auto& d : waiting) {
    // One request per device, unlike the single request of run_lock_init, so partial success is
    // possible: with 5 waiting and 2 refused, `ok` ends at 3 and `failures` at 2.
    auto r = co_await api::vouch_device(cfg.relay_url, cfg.api_token, d.id,
                                        sign_b64(*seed, pc::adopt_message(d.id, *d.public_key)));
    if (r.ok()) {
      ++ok;
    } else {
      ++failures;
      failed += "    " + shown(d.id) + "  " + shown(d.name) + ": " + r.error().joined() + "\n";
    }
  }
  // Dropped only here because each pass of the loop signs with it.
  seed.reset();
  put(console.out, "\u2713 signed " + std::to_string(ok) + " device(s) under the org key.\n");
  // Partial success still returns an error, after the signed count and the failed devices have
  // been printed, so a calling script can tell that the batch is incomplete.
  if (failures > 0) {
    put(console.out, "\n" + std::to_string(failures) + " could NOT be signed:\n" + failed);
    co_return dorv::Error(std::to_string(failures) + " device(s) were not signed \u2014 retry to pick up the rest");
  }
  co_return dorv::Ok{};
}

}  // namespace dorv_cli::org
