/*
 * Gets operator machines signed in under an org key, from both ends. On the operator's side
 * announce pins the org key, joins the queue and collects a grant left there, while run_trust
 * takes the same kind of grant from a pasted token. On the admin's side run_operators signs queue
 * entries and run_sign_operator prints such a token. The sides meet in one signed message, made of
 * the operator key and a label, and a grant is stored only after it verifies for this machine's
 * key. The state they share is on disk beside the config: the operator key, the pinned org key,
 * the grant and, on an admin's machine, the signing key.
 */
#include "org/announce.hpp"

#include <utility>

#include "api/org.hpp"
#include "dorv/protocol/control/signed.hpp"
#include "dorv/common/json.hpp"
#include "dorv/common/log.hpp"
#include "dorv/session/opkey.hpp"
#include "org/signing.hpp"
#include "dorv/platform/sysutil.hpp"
#include "dorv/common/text.hpp"

namespace dorv_cli::org {

namespace pc = dorv_protocol::control;

namespace {

constexpr std::string_view kTarget = "dorv_cli::org";
// Bound in bytes on the trimmed token, tested before decoding: 4096 passes, 4097 is refused.
constexpr std::size_t kMaxToken = 4096;

// The JSON form of GrantBlob, used for writing and reading alike. The key strings are part of the
// token format, so changing one makes tokens already handed out unreadable.
struct GrantBlobRecord {
  std::string org_key;
  std::string label;
  std::string sig;
  static constexpr std::string_view json_name = "GrantBlob";
  template <class F, class S> static void json_fields(F& f, S& s) {
    f("orgKey", s.org_key);
    f("label", s.label);
    f("sig", s.sig);
  }
};

// Reduces the check to yes or no; run_whoami and run_trust call the underlying function themselves
// because they print its reason.
bool grant_verifies(const VerifyingKey& org_key, std::string_view operator_key, const OperatorGrant& grant) {
  return pc::verify_operator_grant(org_key, operator_key, grant).ok();
}

}  // namespace

std::string encode_grant_blob(const GrantBlob& blob) {
  // The record is filled by position and its members are all strings, so a changed member order
  // would still compile but would swap values in the token.
  const std::string json = dorv::json::to_string(GrantBlobRecord{blob.org_key, blob.label, blob.sig});
  return dorv_session::opkey::b64url(reinterpret_cast<const std::uint8_t*>(json.data()), json.size());
}

// Checks only the form of the token. Whether the signature holds, and for which machine, is
// decided in run_trust.
dorv::Result<GrantBlob> decode_grant_blob(std::string_view token) {
  const std::string_view trimmed = dorv::text::trim_unicode(token);
  // A token that is too long is never decoded; it ends in the same error as one that is not
  // base64url or that decodes to nothing.
  auto raw = trimmed.size() <= kMaxToken ? pc::decode_b64url(trimmed) : std::nullopt;
  if (!raw || raw->empty()) return dorv::Error("that grant is not a valid token (copy the whole line)");
  const std::string_view json(reinterpret_cast<const char*>(raw->data()), raw->size());
  auto parsed = dorv::json::from_str<GrantBlobRecord>(json);
  if (!parsed.ok()) return std::move(parsed).error().context("that grant is malformed");
  return GrantBlob{std::move(parsed->org_key), std::move(parsed->label), std::move(parsed->sig)};
}

// Takes this machine as far as the stored files and the queue allow, so it is meant to be called
// again: one call may return Waiting after announcing, and a later one finds the grant and returns
// SignedNow.
boost::asio::awaitable<AnnounceOutcome> announce(std::filesystem::path config_path, std::string relay_url,
                                                 std::string api_token, Console console) {
  // Every Unreachable below says why in a warning first: callers point at it.
  auto trust = load_org_trust(config_path);
  if (!trust.ok()) {
    DORV_LOG_WARN(kTarget, "could not read this machine's org trust files: {}", trust.error().joined());
    co_return AnnounceOutcome::Unreachable;
  }
  // The key is created on first use, even if the org turns out to have no lock. Only its public
  // text is used from here on.
  auto op = dorv_session::opkey::load_or_create(config_path);
  if (!op.ok()) {
    DORV_LOG_WARN(kTarget, "could not load this machine's operator key: {}", op.error().joined());
    co_return AnnounceOutcome::Unreachable;
  }
  const std::string key_text = dorv_session::opkey::public_key_b64(*op);

  // The relay is asked for the org key only while none is pinned. Once there is a pin, this
  // function never replaces it, whatever key the relay would name.
  if (!trust->org_key) {
    auto state = co_await api::org_lock_state(relay_url, api_token);
    if (!state.ok()) {
      DORV_LOG_WARN(kTarget, "could not check whether this org uses an org signing key: {}", state.error().joined());
      co_return AnnounceOutcome::Unreachable;
    }
    if (!state->org_key) co_return AnnounceOutcome::NoLock;
    if (auto written = write_org_key_file(config_path, *state->org_key); !written.ok()) {
      DORV_LOG_WARN(kTarget, "could not save the org key this machine now trusts: {}", written.error().joined());
      co_return AnnounceOutcome::Unreachable;
    }
    // This key was taken on the relay's word, which is why its fingerprint is shown for comparison
    // with an admin.
    put(console.out, "this org uses an org signing key (" + fingerprint(*state->org_key) + ").\n");
    put(console.out, "Verify that fingerprint with an admin, then `dorv org lock status`.\n");
    // Loaded again rather than filled in from the reply: the code below needs the parsed key, and
    // this shows that later commands will be able to read the file.
    trust = load_org_trust(config_path);
    if (!trust.ok() || !trust->org_key) {
      DORV_LOG_WARN(kTarget, "the org key was saved but cannot be read back{}",
                    trust.ok() ? std::string() : ": " + trust.error().joined());
      co_return AnnounceOutcome::Unreachable;
    }
  }
  const VerifyingKey org_key = *trust->org_key;

  // The stored grant is verified on each call, not just found. One made for another operator key
  // or another org key falls through to the queue, where a fitting grant may be waiting.
  if (trust->grant && grant_verifies(org_key, key_text, *trust->grant)) co_return AnnounceOutcome::AlreadySigned;

  auto queue = co_await api::list_operators(relay_url, api_token);
  if (!queue.ok()) {
    DORV_LOG_WARN(kTarget, "could not read the org's operator queue: {}", queue.error().joined());
    co_return AnnounceOutcome::Unreachable;
  }
  // Points into queue->operators, so `queue` must stay alive and unchanged while `mine` is in use.
  const OrgOperator* mine = nullptr;
  for (const OrgOperator& entry : queue->operators)
    if (entry.operator_key == key_text) {
      mine = &entry;
      break;
    }
  // Not in the queue yet: announcing is all this call can do, and the grant is collected by a
  // later one.
  if (!mine) {
    auto sent = co_await api::announce_operator(relay_url, api_token, key_text, dorv::platform::hostname());
    if (sent.ok()) co_return AnnounceOutcome::Waiting;
    DORV_LOG_WARN(kTarget, "could not announce this machine to the org: {}", sent.error().joined());
    co_return AnnounceOutcome::Unreachable;
  }
  auto offered = mine->grant();
  if (!offered) co_return AnnounceOutcome::Waiting;
  // The grant arrives through the relay, so it has to verify under the pinned key before it is
  // written. A bad one changes nothing on disk and counts as Waiting, which leaves room for a good
  // one later.
  if (!grant_verifies(org_key, key_text, *offered)) {
    DORV_LOG_WARN(kTarget, "the org grant offered for this machine does not verify; ignoring it");
    co_return AnnounceOutcome::Waiting;
  }
  auto saved = write_operator_grant(config_path, *offered);
  if (!saved.ok()) {
    DORV_LOG_WARN(kTarget, "this machine was signed in but the grant could not be saved: {}", saved.error().joined());
    co_return AnnounceOutcome::Unreachable;
  }
  put(console.out, "\u2713 this machine was signed in as \"" + offered->label + "\".\n");
  co_return AnnounceOutcome::SignedNow;
}

// Reports from local files alone, without a request to the relay. It can still write: the operator
// key is created if there is none.
dorv::Result<void> run_whoami(const std::filesystem::path& config_path, const Console& console) {
  DORV_TRY_AS(dorv_session::opkey::Seed op, dorv_session::opkey::load_or_create(config_path));
  const std::string key_text = dorv_session::opkey::public_key_b64(op);
  const std::string host = dorv::platform::hostname();
  DORV_TRY_AS(OrgTrust trust, load_org_trust(config_path));
  std::string t = "machine:  " + host + "\n";
  t += "key:      " + key_text + "\n";
  if (!trust.org_key) {
    t += "org:      not locked (or this machine was never told)\n";
  } else if (!trust.grant) {
    t += "org:      key pinned, but THIS machine is not signed in\n";
  } else {
    // The success value is the label and the error holds the reason; both are printed, so a bare
    // yes or no would not do.
    auto checked = pc::verify_operator_grant(*trust.org_key, key_text, *trust.grant);
    if (checked.ok())
      t += "org:      signed in as \"" + checked.value() + "\"\n";
    else
      t += "org:      grant on disk does NOT match this machine's key (" + checked.error().message() +
           ") \u2014 \n          ask an admin to sign the key above again\n";
  }
  t += "\nTo let this machine reach locked devices, send the key line to an admin:\n";
  // A key text can begin with "-", which the command line would take for an option; such a key
  // stands after "--", and so after the label.
  if (key_text.starts_with('-'))
    t += "  dorv org sign-operator --label " + host + " -- " + key_text + "\n";
  else
    t += "  dorv org sign-operator " + key_text + " --label " + host + "\n";
  put(console.out, t);
  return {};
}

// Works without the relay: the grant leaves this machine only as the printed line, and the queue
// is not touched.
dorv::Result<void> run_sign_operator(const std::filesystem::path& config_path, std::string_view operator_key,
                                     std::optional<std::string> label, const Console& console) {
  DORV_TRY_AS(std::optional<SigningSeed> seed, load_signing_key(config_path));
  // A key file that can't be loaded has already returned its own error above; an empty seed means
  // that this machine holds no signing key.
  if (!seed)
    return dorv::Error("this machine does not hold the org signing key \u2014 run this where `dorv org lock init` ran");
  if (!is_b64url_key(operator_key))
    return dorv::Error("that does not look like an operator key (expected 43 base64url chars)");
  // The default label goes through the same check as one that was typed.
  const std::string name = label.value_or("operator");
  if (!valid_grant_label(name))
    return dorv::Error("that label is not usable (letters, digits, space and . _ @ - only)");
  // The signature covers the operator key and the label, so the same `name` must go into the
  // message and into the blob. The operator key is not in the token: run_trust fills in its own
  // machine's key, so the token fails on any other machine.
  GrantBlob blob{public_key_text(*seed), name, sign_b64(*seed, pc::operator_grant_message(operator_key, name))};
  seed.reset();
  std::string t = "Signing operator key " + fingerprint(operator_key) + " as \"" + name + "\".\n";
  t += "Check that fingerprint with the person asking, on a channel that is not us.\n\n";
  t += "Send them this line; they run `dorv org trust <it>`:\n\n";
  t += encode_grant_blob(blob) + "\n";
  put(console.out, t);
  return {};
}

// Every check comes before the two trust file writes, so a refused grant leaves the pinned key and
// the stored grant as they were.
dorv::Result<void> run_trust(const std::filesystem::path& config_path, std::string_view grant,
                             const Console& console) {
  DORV_TRY_AS(GrantBlob blob, decode_grant_blob(grant));
  auto org_raw = pc::decode_b64url(blob.org_key);
  // Length and curve are checked apart to give each its own message: 31 bytes stop here, while 32
  // bytes that are no curve point stop at parse_org_key.
  if (!org_raw || org_raw->size() != 32) return dorv::Error("the org key in that grant is not a 32-byte key");
  auto org_key = parse_org_key(blob.org_key);
  if (!org_key.ok())
    return dorv::Error("not a point of the curve").context("the org key in that grant is not a valid Ed25519 key");

  DORV_TRY_AS(dorv_session::opkey::Seed op, dorv_session::opkey::load_or_create(config_path));
  const std::string key_text = dorv_session::opkey::public_key_b64(op);
  const OperatorGrant og{blob.label, blob.sig};
  // This verifies under the key named in the token itself, so it shows that the holder of that key
  // signed this machine's key. Whether that org key is acceptable is a separate question, answered
  // by the pin check below; without a pin, the token's key becomes the pin.
  auto checked = pc::verify_operator_grant(*org_key, key_text, og);
  if (!checked.ok())
    return dorv::Error("that grant does not verify for THIS machine's key (" + fingerprint(key_text) +
                       "): " + checked.error().message() +
                       ". Make sure the admin signed the key `dorv org whoami` prints here.");

  DORV_TRY_AS(OrgTrust trust, load_org_trust(config_path));
  // Compares the raw key bytes. A grant from the org key already pinned passes, so a machine can
  // take a new grant, for example with another label, from the same org.
  if (trust.org_key && trust.org_key->bytes != org_key->bytes) {
    const std::string pinned = dorv_session::opkey::b64url(trust.org_key->bytes.data(), trust.org_key->bytes.size());
    return dorv::Error("this machine is already pinned to org key " + fingerprint(pinned) +
                       " and that grant is from " + fingerprint(blob.org_key) +
                       ". Replacing a pinned org key is a rotation signed by the outgoing key.");
  }
  // The org key goes first because a grant has meaning only under a pinned key. If the second
  // write fails on a machine without a grant, run_whoami reports it as pinned but not signed in.
  DORV_TRY(write_org_key_file(config_path, blob.org_key));
  DORV_TRY(write_operator_grant(config_path, og));
  put(console.out, "\u2713 signed in as \"" + blob.label + "\" under org key " + fingerprint(blob.org_key) + ".\n" +
                       "  This machine now requires org-signed devices, and locked devices accept it.\n");
  return {};
}

// Asks about the unsigned machines one by one and sends each grant before the next question, so an
// error partway does not take back the grants already sent.
boost::asio::awaitable<dorv::Result<void>> run_operators(std::filesystem::path config_path, std::string relay_url,
                                                         std::string api_token, Console console) {
  DORV_CO_TRY_AS(std::optional<SigningSeed> seed, load_signing_key(config_path));
  if (!seed) co_return dorv::Error("this machine does not hold the org signing key");
  DORV_CO_TRY_AS(api::OrgOperatorList queue, co_await api::list_operators(relay_url, api_token));
  std::vector<OrgOperator> waiting;
  const auto end = queue.operators.end();
  // Each search resumes one past the last hit. With entries signed, unsigned, signed, unsigned,
  // the second and fourth are copied.
  for (auto it = next_unsigned_operator(queue.operators.begin(), end); it != end;
       it = next_unsigned_operator(it + 1, end))
    waiting.push_back(*it);
  if (waiting.empty()) {
    put(console.out, "(no machines waiting)\n");
    co_return dorv::Ok{};
  }
  for (const OrgOperator& entry : waiting) {
    put(console.out, "\n");
    // A malformed key skips only its own entry, so one bad entry does not block the rest of the
    // queue.
    if (!is_b64url_key(entry.operator_key)) {
      put(console.out, "  skipping an entry whose key is not a 43-char base64url key.\n");
      continue;
    }
    // Cleaned for display only; the default label below is the text as announced, and
    // valid_grant_label decides whether it can be signed.
    const std::string shown = dorv::platform::clean_display_text(entry.label);
    put(console.out, "  claims to be:  " + shown + "\n  key:           " + fingerprint(entry.operator_key) +
                         "\n  Check that fingerprint with the person, on a channel that is not us.\n");
    put(console.err, "  Sign in as [" + shown + "] (empty to accept, or type a name): ");
    DORV_CO_TRY_AS(std::optional<std::string> answer, read_line(console.in));
    // End of input counts as an empty line and so takes the announced label. Nothing is signed on
    // that alone, since the confirmation still has to return yes.
    std::string label(answer ? trim_ascii(*answer) : std::string_view{});
    if (label.empty()) label = entry.label;
    if (!valid_grant_label(label)) {
      put(console.out, "  refusing that label (letters, digits, space and . _ @ - only).\n");
      continue;
    }
    DORV_CO_TRY_AS(bool yes, confirm(console, "  Sign it in? [y/N] "));
    if (!yes) {
      put(console.out, "  skipped.\n");
      continue;
    }
    // Signs the label chosen here, which may differ from the announced one, so that same label has
    // to be sent along with the signature.
    std::string sig = sign_b64(*seed, pc::operator_grant_message(entry.operator_key, label));
    // A failed request ends the whole command, unlike a refused label or a "no", which move on to
    // the next entry.
    DORV_CO_TRY(co_await api::grant_operator(relay_url, api_token, entry.operator_key, label, std::move(sig)));
    put(console.out, "  \u2713 signed. That machine picks it up on its next command.\n");
  }
  co_return dorv::Ok{};
}

boost::asio::awaitable<dorv::Result<void>> run_forget_operator(std::string relay_url, std::string api_token,
                                                               std::string operator_key, Console console) {
  // The queue is read before the removal because the entry is what tells whether the machine had
  // been signed in.
  DORV_CO_TRY_AS(api::OrgOperatorList queue, co_await api::list_operators(relay_url, api_token));
  bool was_signed = false;
  // A key that is not in the list leaves `was_signed` false, and the removal is still requested.
  for (const OrgOperator& entry : queue.operators)
    if (entry.operator_key == operator_key && entry.grant_sig) was_signed = true;
  DORV_CO_TRY(co_await api::remove_operator(relay_url, api_token, operator_key));
  std::string t = "\u2713 removed " + fingerprint(operator_key) + " from the queue.\n";
  if (was_signed)
    t +=
        "\nThat machine was already signed in, and it keeps the grant on its own disk \u2014\n"
        "this does not reach it. Taking access away from a machine you no longer trust\n"
        "is the relay's job (revoke its user), not this one.\n";
  put(console.out, t);
  co_return dorv::Ok{};
}

}  // namespace dorv_cli::org
