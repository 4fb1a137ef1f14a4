/*
 * Moves the org signing seed between machines, either sealed to another machine's operator key and
 * stored through the relay, or typed back in from a recovery kit. Adding a custodian starts from
 * the local seed, checks the target's grant against it, seals the seed and uploads the envelope.
 * Both ways back end alike: the seed is obtained, its public key is compared with the key the org
 * is locked to, and only then does install_org_key write to disk. Listing and removing work on the
 * relay's custodian list and leave the org key files alone. Secret text and decoded bytes are
 * wiped as soon as the seed has been taken from them.
 */
#include "org/custodians.hpp"

#include <sodium.h>

#include <cerrno>
#include <utility>

#include "api/org.hpp"
#include "dorv/protocol/control/signed.hpp"
#include "dorv/platform/terminal.hpp"
#include "dorv/session/opkey.hpp"
#include "org/custody.hpp"
#include "org/signing.hpp"
#include "org/signing_key.hpp"
#include "org/trust_names.hpp"
#include "dorv/platform/sysutil.hpp"
#include "dorv/common/text.hpp"

namespace dorv_cli::org {

namespace pc = dorv_protocol::control;

namespace {

// Far above the 43 characters needed, which leaves room for line breaks and spacing in a piped
// kit. The piped reader stops at 4097 bytes, one past this cap, so that parse_kit_secret sees the
// excess and refuses it rather than parsing a cut-off secret.
constexpr std::size_t kMaxSecret = 4096;

// Overwrites the characters with zeros through sodium_memzero, which the optimiser may not drop.
// The length stays as it was, so the string must not be used as a secret afterwards.
void wipe(std::string& s) {
  if (!s.empty()) sodium_memzero(s.data(), s.size());
}

// Makes this machine a holder of the org key: the key file (never over an existing one), the
// pinned org key, and this machine's own grant. What was written before a failure stays.
dorv::Result<void> install_org_key(const std::filesystem::path& config_path, const SigningSeed& seed,
                                   const std::string& key_text) {
  // The key file goes first because it is the step that refuses when a key is already there; on
  // that failure the pinned key and the grant are still untouched.
  DORV_TRY(create_signing_key_file(config_path, seed));
  DORV_TRY(write_org_key_file(config_path, key_text));
  return sign_own_operator_key(config_path, seed);
}

// The kit's secret from standard input: on a terminal one line typed at a prompt without echo,
// otherwise everything piped in (it may span lines; white space is dropped when it is parsed).
dorv::Result<std::string> read_kit_secret(const Console& console) {
  // Held as raw text, untrimmed; the caller has to wipe it after parsing.
  std::string text;
  if (dorv::platform::is_terminal(console.in)) {
    put(console.err, "recovery kit secret (not shown as you type): ");
    DORV_TRY_AS(auto line, dorv::platform::read_line_without_echo(console.in, kMaxSecret + 1));
    // When no line comes back, text stays empty and falls into the refusal below.
    if (line) text = std::move(*line);
  } else {
    // Cleared so that an error reported after the loop carries the errno of this read and not an
    // older one.
    errno = 0;
    for (int c; (c = std::fgetc(console.in)) != EOF;) {
      text.push_back(static_cast<char>(c));
      if (text.size() > kMaxSecret) break;  // refused as too long when parsed
    }
    // fgetc returns EOF both at the end of input and on a read error, and only ferror tells them
    // apart. A secret read in part is wiped and not passed on.
    if (std::ferror(console.in)) {
      wipe(text);
      return dorv::os_error(errno ? errno : EIO).context("reading the recovery secret from standard input");
    }
  }
  if (trim_ascii(text).empty())
    return dorv::Error(
        "no recovery secret was given: type it at the prompt, or pipe it on standard input (`dorv org recover "
        "< kit.txt`)");
  return text;
}

// Changes A to Z only and ignores the locale; all other bytes pass through unchanged.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

// 32 bytes are 256 bits, and at 6 bits a character that takes 43 base64url characters without
// padding. Each way to fail returns the same error, so the message gives away nothing of what was
// typed. Success means only that the form is right: a mistyped character can still decode to 32
// bytes and so to a different seed, which the callers catch by comparing public keys.
dorv::Result<SigningSeed> parse_kit_secret(std::string_view secret) {
  const dorv::Error refused("that does not look like a recovery kit (expected the 43-character secret)");
  if (secret.size() > kMaxSecret) return refused;
  std::string compact;
  // next_char moves pos past one whole character, so a space of several bytes is dropped as a
  // unit. For "AB CD", the pass that starts at 2 ends at 3 and appends nothing, leaving "ABCD".
  for (std::size_t pos = 0; pos < secret.size();) {
    const std::size_t start = pos;
    const char32_t c = dorv::text::next_char(secret, pos);
    if (!dorv::text::is_unicode_space(c)) compact.append(secret.substr(start, pos - start));
  }
  auto raw = pc::decode_b64url(compact);
  wipe(compact);
  SigningSeed seed;
  // The length must match exactly before the copy, since the seed is a fixed array of 32 bytes.
  const bool fits = raw && raw->size() == seed.bytes.size();
  if (fits) std::copy(raw->begin(), raw->end(), seed.bytes.begin());
  // Wiped whether or not the length fitted, which is why the refusal waits until the next line.
  if (raw && !raw->empty()) sodium_memzero(raw->data(), raw->size());
  if (!fits) return refused;
  return seed;
}

// Only the typed side is lowered, so this relies on kit_check_value returning lower-case text. The
// error shows both check values but not the secret.
dorv::Result<void> compare_kit_check(const SigningSeed& seed, std::string_view check) {
  const std::string typed(dorv::text::trim_unicode(check));
  const std::string own = kit_check_value(seed);
  if (lower_ascii(typed) != own)
    return dorv::Error("checksum mismatch (kit says " + typed + ", this secret checks as " + own +
                       ") \u2014 re-check the transcription");
  return {};
}

boost::asio::awaitable<dorv::Result<void>> run_custodian_add(std::filesystem::path config_path, std::string relay_url,
                                                             std::string api_token, std::string operator_key,
                                                             std::optional<std::string> label, bool yes,
                                                             Console console) {
  DORV_CO_TRY_AS(std::optional<SigningSeed> seed, load_signing_key(config_path));
  if (!seed) co_return dorv::Error("this machine does not hold the org signing key, so it has nothing to seal");
  const std::string org_text = public_key_text(*seed);
  // Derived from the local seed, so the grant below is judged by this machine's own key and not by
  // a key the relay names.
  const VerifyingKey org_key = pc::public_key_from_seed(seed->bytes);

  DORV_CO_TRY_AS(api::OrgOperatorList queue, co_await api::list_operators(relay_url, api_token));
  std::optional<OrgOperator> entry;
  for (const OrgOperator& op : queue.operators)
    if (op.operator_key == operator_key) {
      entry = op;
      break;
    }
  // No queue entry and an entry without a grant both end as an empty grant, and both are refused
  // together with a grant that does not verify for this exact operator key.
  const auto grant = entry ? entry->grant() : std::nullopt;
  if (!grant || !pc::verify_operator_grant(org_key, operator_key, *grant).ok())
    co_return dorv::Error(
        "that machine is not signed in to this org, so nothing vouches for its key \u2014 and sealing the org key "
        "to a key nobody vouched for is exactly the attack this ceremony has. Have it run `dorv org sync`, sign it "
        "with `dorv org operators` (that is where the fingerprint gets checked), then add it as a custodian.");
  // The label passed in wins for the stored name; without one, the label from the verified grant
  // is used. The prompt below shows the grant's label in either case.
  const std::string name = label.value_or(grant->label);

  put(console.out, "Sealing org key " + fingerprint(org_text) + " for \"" + grant->label + "\" (" +
                       fingerprint(operator_key) + ").\n\n" +
                       "That machine is signed in to this org, so its key was already checked when an\n"
                       "admin signed it. What you are adding now is different and bigger: it becomes a\n"
                       "full copy of your root of trust, behind that machine's operator key file.\n");
  if (!yes) {
    DORV_CO_TRY_AS(bool go, confirm(console, "\nProceed? [y/N] "));
    if (!go) co_return dorv::Error("aborted \u2014 nothing was sealed");
  }
  DORV_CO_TRY_AS(std::string envelope, seal_seed(*seed, operator_key));
  // The destructor wipes the seed, so the plain key is gone from here before the network wait.
  // Only org_text is needed after this.
  seed.reset();
  DORV_CO_TRY(co_await api::add_custodian(relay_url, api_token, operator_key, name, std::move(envelope)));
  put(console.out, "\u2713 " + name + " (" + fingerprint(operator_key) + ") is now a custodian of org key " +
                       fingerprint(org_text) + ".\n\n" +
                       "That machine can now recover the org key on its own with\n"
                       "`dorv org custodian recover`. Note what that means: its operator_key.json\n"
                       "is now custody of your root of trust, not just a machine identity \u2014 someone\n"
                       "who steals it can GRANT access, not only use it. Add custodians deliberately.\n");
  co_return dorv::Ok{};
}

boost::asio::awaitable<dorv::Result<void>> run_custodian_list(std::filesystem::path config_path,
                                                              std::string relay_url, std::string api_token,
                                                              Console console) {
  DORV_CO_TRY_AS(dorv_session::opkey::Seed op, dorv_session::opkey::load_or_create(config_path));
  const std::string own = dorv_session::opkey::public_key_b64(op);
  DORV_CO_TRY_AS(api::CustodianList list, co_await api::list_custodians(relay_url, api_token));
  if (list.custodians.empty()) {
    put(console.out,
        "(no custodians)\n\n"
        "Only the machine that ran `dorv org lock init` holds the org key. If it\n"
        "dies, the recovery kit is the only way back \u2014 and if that is gone too,\n"
        "the org can never grant access again. Add one: `dorv org custodian add`.\n");
    co_return dorv::Ok{};
  }
  std::string t;
  // Labels come from the relay, so they are cleaned before they reach the terminal. The operator
  // key comparison marks this machine's own row.
  for (const Custodian& c : list.custodians)
    t += "  " + fingerprint(c.operator_key) + "  " + dorv::platform::clean_display_text(c.label) +
         (c.operator_key == own ? "  (this machine)" : "") + "\n";
  if (list.custodians.size() == 1)
    t += "\nOne custodian is one machine away from the recovery kit. Consider a second.\n";
  put(console.out, t);
  co_return dorv::Ok{};
}

boost::asio::awaitable<dorv::Result<void>> run_custodian_remove(std::string relay_url, std::string api_token,
                                                                std::string operator_key, Console console) {
  DORV_CO_TRY_AS(api::CustodianList list, co_await api::list_custodians(relay_url, api_token));
  // Looked up before the removal and used only in the closing message. A key that is not in the
  // list leaves it empty, and the request is still sent.
  std::string label;
  for (const Custodian& c : list.custodians)
    if (c.operator_key == operator_key) {
      label = dorv::platform::clean_display_text(c.label);
      break;
    }
  DORV_CO_TRY(co_await api::remove_custodian(relay_url, api_token, operator_key));
  put(console.out, "\u2713 removed " + label + " (" + fingerprint(operator_key) + ") as a custodian.\n\n" +
                       "This only removes the sealed envelope. If that machine already ran\n"
                       "`dorv org custodian recover`, it still holds the org key on its own disk and\n"
                       "nothing here reaches it. When that is the case \u2014 someone leaving, a machine\n"
                       "you no longer trust \u2014 the honest answer is to change the key.\n");
  co_return dorv::Ok{};
}

boost::asio::awaitable<dorv::Result<void>> run_custodian_recover(std::filesystem::path config_path,
                                                                 std::string relay_url, std::string api_token,
                                                                 Console console) {
  DORV_CO_TRY_AS(dorv_session::opkey::Seed op, dorv_session::opkey::load_or_create(config_path));
  const std::string own = dorv_session::opkey::public_key_b64(op);
  DORV_CO_TRY_AS(api::CustodianList list, co_await api::list_custodians(relay_url, api_token));
  // Points into list, which must stay alive and unchanged until the envelope has been opened.
  const Custodian* mine = nullptr;
  for (const Custodian& c : list.custodians)
    if (c.operator_key == own) {
      mine = &c;
      break;
    }
  if (!mine)
    co_return dorv::Error("this machine (" + fingerprint(own) +
                          ") is not a custodian of this org. An admin who holds the org key adds one with `dorv org "
                          "custodian add " + own + "`.");
  DORV_CO_TRY_AS(SigningSeed seed, open_envelope(mine->envelope, op));
  const std::string key_text = public_key_text(seed);

  // Compared with the current lock before anything is written. The key file is not replaced once
  // it exists, so installing a stale key here would block a later recovery of the right one.
  DORV_CO_TRY_AS(OrgLockState state, co_await api::org_lock_state(relay_url, api_token));
  if (!state.org_key) co_return dorv::Error("this org has no lock right now, so there is nothing to recover into");
  if (*state.org_key != key_text)
    co_return dorv::Error("this envelope holds org key " + fingerprint(key_text) + ", but the org is locked to " +
                          fingerprint(*state.org_key) + " \u2014 the envelope is stale; ask an admin to re-seal it.");
  DORV_CO_TRY(install_org_key(config_path, seed, key_text));
  put(console.out, "\u2713 org key " + fingerprint(key_text) + " recovered on this machine.\n" +
                       "  Nothing changed on any device: the key is the one they already trust.\n");
  co_return dorv::Ok{};
}

boost::asio::awaitable<dorv::Result<void>> run_recover(std::filesystem::path config_path, std::string relay_url,
                                                       std::string api_token, std::optional<std::string> given,
                                                       std::optional<std::string> check, Console console) {
  // A secret passed as an argument is refused even if it is correct. This copy is wiped first, and
  // nothing has been read or written by then.
  if (given) {
    wipe(*given);
    co_return dorv::Error(
        "the recovery secret was given on the command line, where every local user can read it; nothing was "
        "restored. Run `dorv org recover` without it and type the secret at the prompt, or pipe it on standard "
        "input.");
  }
  DORV_CO_TRY_AS(std::string secret, read_kit_secret(console));
  // The result is kept unopened so that secret is wiped on both paths; unwrapping it here would
  // return early on a parse error and skip the wipe.
  auto parsed = parse_kit_secret(secret);
  wipe(secret);
  DORV_CO_TRY_AS(SigningSeed seed, std::move(parsed));
  // Optional and purely local, so a copying mistake shows up before the relay is asked.
  if (check) DORV_CO_TRY(compare_kit_check(seed, *check));
  const std::string key_text = public_key_text(seed);

  DORV_CO_TRY_AS(OrgLockState state, co_await api::org_lock_state(relay_url, api_token));
  if (!state.org_key)
    co_return dorv::Error(
        "this org has no lock, so there is nothing to recover. (If you meant to turn it on, that is `dorv org lock "
        "init`.)");
  // Also catches a mistyped secret that still decoded to 32 bytes when no check value was given,
  // since its public key differs from the locked one.
  if (*state.org_key != key_text)
    co_return dorv::Error("this kit is for org key " + fingerprint(key_text) + ", but this org is locked to " +
                          fingerprint(*state.org_key) + ". Wrong kit, or wrong login.");
  DORV_CO_TRY(install_org_key(config_path, seed, key_text));
  put(console.out, "\u2713 org key " + fingerprint(key_text) + " restored on this machine.\n" +
                       "  This machine can sign again, and is signed in itself.\n" +
                       "  Nothing changed on any device: the key is the same one they already pinned.\n");
  co_return dorv::Ok{};
}

}  // namespace dorv_cli::org
