/*
 * Assembles the identity state of a session and decides which device key it may accept.
 * session_context gathers the operator seed, relay details and org trust into one SessionContext,
 * which pin_device_identity then reads and updates: it holds the offered key against the stored
 * pin, then against the org vouch if an org key is loaded. A new key is only parked in
 * ctx.pending_pin, and record_device_pin must be called afterwards to put it in the pin file. A
 * retirement signed by the org key itself can lift the vouch requirement in the middle of that
 * check.
 */
#include "dorv/session/identity.hpp"

#include <sodium.h>

#include "dorv/http/http_client.hpp"
#include "dorv/common/log.hpp"
#include "dorv/turn/channel.hpp"
#include "dorv/turn/pinning.hpp"
#include "dorv/session/relay.hpp"
#include "dorv/session/pinstore.hpp"

namespace dorv_session {

namespace pc = dorv_protocol::control;

dorv::Result<SessionContext> session_context(std::string relay_url, std::string device_id, std::string api_token,
                                             const std::filesystem::path& config_path) {
  SessionContext ctx;
  auto seed = dorv_session::opkey::load_or_create(config_path);
  if (seed.ok()) {
    ctx.operator_seed = *seed;
  } else {
    DORV_LOG_WARN(kTarget, "could not persist this machine's operator key ({}); using an ephemeral one",
                  seed.error().message());
    // This seed lives only in ctx. A later run that fails to load the key again gets a different
    // public key, and a grant signed for the earlier one will not verify against it.
    ctx.operator_seed = dorv_session::opkey::Seed::random();
  }
  ctx.relay_url = std::move(relay_url);
  ctx.device_id = std::move(device_id);
  ctx.api_token = std::move(api_token);
  ctx.config_path = config_path;
  ctx.pin_file = dorv_session::pinstore::path(config_path);
  // Unlike the operator key, trust has no fallback: treating a broken trust file as absent would
  // leave org_key empty, and pin_device_identity would then ask for no vouch.
  DORV_TRY_AS(ctx.org_trust, org::load_org_trust(config_path));
  return ctx;
}

dorv::Result<std::shared_ptr<const dorv_turn::RawKeyIdentity>> data_plane_identity(const SessionContext& ctx) {
  auto id = dorv_turn::RawKeyIdentity::from_ed25519_seed(ctx.operator_seed.bytes);
  if (!id.ok())
    return dorv::Error("this machine's data-plane identity is unusable: loading the operator key for the data plane: " +
                       id.error().joined());
  return std::move(id).value();
}

std::string key_change_text(std::string_view device_name, std::string_view pinned, std::string_view offered) {
  std::string t = "the identity key for " + std::string(device_name) + " CHANGED.\n";
  t += "  pinned: " + std::string(pinned) + "\n";
  t += "  offered: " + std::string(offered) + "\n";
  t += "A device never changes its key on its own, so this is either a device that was rebuilt outside the "
       "normal flow or someone substituting identities. If you are sure it is the former, run `dorv trust " +
       std::string(device_name) + "`.";
  return t;
}

// Entries for other keys are skipped, and the first entry that names the pinned key settles the
// answer. With entries for A, B and B while B is pinned, only the first B is checked.
bool verify_retirements(const pc::VerifyingKey& pinned, std::string_view pinned_text,
                        const std::vector<org::Retirement>& retirements) {
  for (const auto& r : retirements) {
    if (r.org_key != pinned_text) continue;
    bool ok = false;
    auto key = pc::decode_verifying_key(r.org_key, "org key");
    // Matching text is not enough: the decoded key must equal the pinned one too, and the
    // signature is then verified with the caller's key rather than with one supplied in the list.
    if (key.ok() && key.value() == pinned) {
      auto sig = pc::decode_signature(r.unlock_sig, "unlock signature");
      if (sig.ok()) ok = pc::verify_signature(pinned, pc::unlock_message(r.org_key), sig.value());
    }
    if (!ok) DORV_LOG_WARN(kTarget, "ignoring an org-lock retirement that is not signed by the key it names");
    return ok;
  }
  return false;
}

namespace {

// GET /api/org/lock with the API token; nullopt on any failure.
boost::asio::awaitable<std::optional<org::OrgLockState>> fetch_org_lock_state(const std::string& relay_url,
                                                                            const std::string& api_token) {
  // Trailing slashes go first, since a base ending in "/" would otherwise give "//api/org/lock".
  std::string base = relay_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  dorv_http::HttpRequest req;
  req.method = "GET";
  req.url = base + "/api/org/lock";
  req.headers.emplace_back("authorization", "Bearer " + api_token);
  req.read_body = true;
  // The token ends up inside a header line, so a value that cannot be a header ends the call
  // before anything is sent.
  if (!is_valid_header_value(req.headers.back().second)) co_return std::nullopt;
  auto res = co_await dorv_http::http_client().send(std::move(req));
  if (!res.ok() || res->status < 200 || res->status > 299) co_return std::nullopt;
  auto state = org::parse_org_lock_state(res->body);
  if (!state.ok()) co_return std::nullopt;
  co_return std::move(state).value();
}

}  // namespace

// True means that a retirement signed by the pinned key was found and both trust files are gone.
// Every other outcome, a network failure included, is false and leaves the lock in force. The
// arguments are taken by value because they are needed across a suspension.
boost::asio::awaitable<bool> handle_org_retirement(std::string relay_url, std::string api_token,
                                                   std::filesystem::path config_path, pc::VerifyingKey pinned) {
  // verify_retirements compares this as text, so it has to be the unpadded base64url spelling that
  // the lock state uses.
  const std::string text = dorv_session::opkey::b64url(pinned.bytes.data(), pinned.bytes.size());
  auto state = co_await fetch_org_lock_state(relay_url, api_token);
  if (!state) co_return false;
  if (!verify_retirements(pinned, text, state->retirements)) co_return false;
  // Reporting success with the files still there would let the next session_context load the
  // retired key again.
  auto removed = org::remove_org_trust_files(config_path);
  if (!removed.ok()) {
    DORV_LOG_WARN(kTarget, "the org retired this key but the local files could not be removed: {}",
                  removed.error().message());
    co_return false;
  }
  dorv::log::event(dorv::log::Level::warn, kTarget,
                   "the org retired this org signing key; this machine has stopped requiring org-signed devices. "
                   "If the org locked again with a NEW key, ask an admin to sign this machine in (`dorv org whoami`).",
                   {{"org_key", org::fingerprint(text)}});
  co_return true;
}

// Returns the 32-byte key the session should expect from the device, or the reason to refuse it. A
// differing pin is refused before the vouch is looked at, so even a valid vouch does not override
// a changed key. ctx is held by reference across awaits and must outlive the coroutine.
boost::asio::awaitable<dorv::Result<std::array<std::uint8_t, 32>>> pin_device_identity(
    SessionContext& ctx, std::string device_name, std::string offered_key, std::optional<pc::DeviceVouch> vouch) {
  using Key = std::array<std::uint8_t, 32>;
  auto decode = [&]() -> std::optional<Key> {
    auto raw = pc::decode_b64url(offered_key);
    // Key holds exactly 32 bytes, so the size is settled before the copy; 31 or 33 decoded bytes
    // give nullopt.
    if (!raw || raw->size() != 32) return std::nullopt;
    Key k;
    std::copy(raw->begin(), raw->end(), k.begin());
    return k;
  };
  const auto offered = decode();
  if (!offered) co_return dorv::Error("the relay sent a malformed device key for " + device_name);
  // A small-order (or non-canonical) point proves nothing: any peer can complete a handshake "as" it.
  if (crypto_core_ed25519_is_valid_point(offered->data()) != 1)
    co_return dorv::Error("the relay sent an unusable device key for " + device_name +
                          " (not a valid Ed25519 public key); nothing was pinned");

  // A pin file that exists but cannot be read must not turn the key check off.
  DORV_CO_TRY_AS(const dorv_session::pinstore::PinFile pins, dorv_session::pinstore::load_for_update(ctx.pin_file));
  bool to_pin = false;
  // Cleared before the pin and vouch checks, so a refusal by either leaves no earlier key behind
  // for record_device_pin to store.
  ctx.pending_pin.reset();
  // Pins are filed by relay and then by device id, so the same id under another relay counts as
  // unpinned.
  const auto relay = pins.devices.find(ctx.relay_url);
  const std::string* pinned = nullptr;
  if (relay != pins.devices.end()) {
    auto d = relay->second.find(ctx.device_id);
    if (d != relay->second.end()) pinned = &d->second;
  }
  if (pinned) {
    if (*pinned != offered_key) co_return dorv::Error(key_change_text(device_name, *pinned, offered_key));
  } else {
    to_pin = true;
  }

  if (ctx.org_trust.org_key) {
    const pc::VerifyingKey org_key = *ctx.org_trust.org_key;
    std::optional<dorv::Error> refusal;
    if (vouch) {
      auto covered = dorv_turn::channel::check_device_vouch(org_key, ctx.device_id, offered_key, *vouch);
      if (covered.ok()) {
        // This branch returns the key that came out of the vouch check, not `offered`, so that key
        // needs its own point check before it is used or parked.
        if (crypto_core_ed25519_is_valid_point(covered->data()) != 1)
          co_return dorv::Error("the org vouch for " + device_name + " covers an unusable device key");
        if (to_pin) {
          ctx.pending_pin = offered_key;
          ctx.pending_pin_vouched = true;
        }
        co_return covered.value();
      }
      // Held back instead of returned, because a lock the org has retired needs no vouch. If no
      // valid retirement turns up, this is the error the caller sees.
      refusal = std::move(covered).error();
    } else {
      refusal = dorv::Error("this org is locked to a signing key but " + device_name +
                            " presented no org vouch. Sign it from the machine that holds the org key: "
                            "`dorv org approve " + device_name + "`.");
    }
    if (!co_await handle_org_retirement(ctx.relay_url, ctx.api_token, ctx.config_path, org_key))
      co_return std::move(*refusal);
    // The files are already deleted; without clearing the copy in ctx, a later call on the same
    // context would demand a vouch again.
    ctx.org_trust = org::OrgTrust{};
  }

  // Reached only with no org lock or with one just retired, so a new key rests on first use alone.
  if (to_pin) {
    ctx.pending_pin = offered_key;
    ctx.pending_pin_vouched = false;
  }
  co_return *offered;
}

// The key is taken out of ctx before the write, so a second call does nothing, even when the first
// could not store it.
void record_device_pin(SessionContext& ctx, std::string_view device_name) {
  if (!ctx.pending_pin) return;
  const std::string key = std::move(*ctx.pending_pin);
  ctx.pending_pin.reset();
  // A pin that could not be stored was already reported; it is not logged as pinned.
  if (!dorv_session::pinstore::record_pin(ctx.pin_file, ctx.relay_url, ctx.device_id, key)) return;
  dorv::log::event(dorv::log::Level::info, kTarget,
                   ctx.pending_pin_vouched ? "device identity pinned (org-vouched)"
                                           : "device identity pinned on first use",
                   {{"device", std::string(device_name)}});
}

// A grant covers one operator key, so it is checked against the public key of the current seed. A
// grant left over from an earlier seed gives false, as does a missing one.
bool has_valid_grant(const pc::VerifyingKey& org_key, const SessionContext& ctx, const org::OrgTrust& trust) {
  if (!trust.grant) return false;
  const std::string me = dorv_session::opkey::public_key_b64(ctx.operator_seed);
  return pc::verify_operator_grant(org_key, me, *trust.grant).ok();
}

}  // namespace dorv_session
