/*
 * Retires the org lock with the org key itself. run_lock_off loads the seed, prints the
 * consequences, has the fingerprint typed unless `yes` is set, signs the unlock message for its
 * own public key and sends the signature to the relay. Nothing is signed before the confirmation,
 * and the success text appears only once the relay call has returned without error.
 */
#include "org/lock_off.hpp"

#include <cerrno>
#include <optional>
#include <utility>

#include "api/org.hpp"
#include "dorv/protocol/control/signed.hpp"
#include "dorv/session/opkey.hpp"
#include "org/signing.hpp"
#include "org/signing_key.hpp"
#include "org/trust_names.hpp"

namespace dorv_cli::org {

namespace pc = dorv_protocol::control;


std::string lock_off_explanation(std::string_view fingerprint) {
  std::string t = "This turns the org lock OFF for org key " + std::string(fingerprint) + ".\n\n";
  t += "What that means, concretely:\n\n";
  t +=
      "  \u00b7 Devices go back to accepting whoever the RELAY says is authorized.\n"
      "    That is the arrangement this feature exists to remove. If our relay is\n"
      "    ever compromised, it can open a session on any of your devices again.\n"
      "  \u00b7 Every vouch and every operator grant signed under this key stops\n"
      "    meaning anything.\n"
      "  \u00b7 It is NOT instant across the fleet. Devices that are offline keep\n"
      "    enforcing until they reconnect and receive the signed retirement, so\n"
      "    for a while some are unlocked and some are not.\n"
      "  \u00b7 This key can never be used again: devices remember a retirement and\n"
      "    refuse to re-pin a key they saw retired. Locking again mints a NEW key\n"
      "    and re-signs the whole fleet from scratch.\n";
  return t;
}

// A count of 0 prints the same success text, since delivery goes on as devices connect later.
std::string lock_off_done_text(std::uint64_t reached) {
  std::string t = "\n";
  t += "\u2713 lock retired. The relay is handing the signed retirement to devices as they\n";
  t += "  connect (" + std::to_string(reached) + " reached for now); it keeps doing so until each one has taken\n";
  t += "  it, so devices that are offline today still stop enforcing when they return.\n";
  t += "\n";
  t += "  Local files are untouched: `dorv org lock init` would refuse to mint over an\n";
  t += "  existing key. Delete org_signing_key.json by hand once you are sure.\n";
  return t;
}

// Parameters are taken by value because the coroutine can be suspended after the caller's
// arguments are gone.
boost::asio::awaitable<dorv::Result<void>> run_lock_off(std::filesystem::path config_path, std::string relay_url,
                                                        std::string api_token, bool yes, Console console) {
  // The seed lives in this frame only and is wiped when it goes, on every path.
  DORV_CO_TRY_AS(std::optional<SigningSeed> seed, load_signing_key(config_path));
  // An empty optional means the key file does not exist. An unreadable or malformed file has
  // already left as an error above, so this advice is not given for it.
  if (!seed) co_return dorv::Error(std::string(kNoSigningKeyForUnlock));

  const auto public_key = pc::public_key_from_seed(seed->bytes);
  const std::string key_text = dorv_session::opkey::b64url(public_key.bytes.data(), public_key.bytes.size());
  const std::string fp = fingerprint(key_text);

  put(console.out, lock_off_explanation(fp));

  if (!yes) {
    // The question goes to the error stream, so it stays visible when standard output is
    // redirected. End of input gives no answer and aborts like a wrong one.
    put(console.err, "\nType the org key fingerprint to confirm (" + fp + "): ");
    DORV_CO_TRY_AS(std::optional<std::string> answer, read_line(console.in));
    if (!answer || trim_ascii(*answer) != fp) co_return dorv::Error(std::string(kWrongFingerprint));
  }

  const pc::Signature sig = pc::sign_text(seed->bytes, pc::unlock_message(key_text));
  std::string sig_text = dorv_session::opkey::b64url(sig.data(), sig.size());
  // Resetting runs the SigningSeed destructor, so the seed is zeroed before the coroutine suspends
  // on the network call.
  seed.reset();

  DORV_CO_TRY_AS(std::uint64_t reached,
                 co_await api::org_unlock(std::move(relay_url), std::move(api_token), std::move(sig_text)));
  put(console.out, lock_off_done_text(reached));
  co_return dorv::Ok{};
}

}  // namespace dorv_cli::org
