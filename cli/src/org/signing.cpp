/*
 * Holds the shared steps around the org signing seed: storing it once, signing with it, printing
 * it as a recovery kit and talking to the operator on the console. Signing goes from seed to
 * base64url text through sign_b64, which sign_own_operator_key uses to grant this machine's own
 * key. Functions that return the seed as text leave the wiping to their caller, so each such
 * string needs a wipe once it has been used.
 */
#include "org/signing.hpp"

#include <sodium.h>

#include <cerrno>
#include <system_error>

#include "dorv/platform/small_file.hpp"
#include "dorv/protocol/control/signed.hpp"
#include "dorv/session/opkey.hpp"
#include "org/signing_key.hpp"
#include "org/trust_names.hpp"
#include "dorv/platform/sysutil.hpp"
#include "dorv/common/text.hpp"
#include "dorv/session/files.hpp"

namespace dorv_cli::org {

namespace pc = dorv_protocol::control;

namespace {

// Bytes kept of one typed line. read_line still consumes the rest of a longer line, so the surplus
// is not taken for the next answer.
constexpr std::size_t kMaxAnswer = 4096;

void wipe(std::string& s) {
  if (!s.empty()) sodium_memzero(s.data(), s.size());
}

std::string seed_b64(const SigningSeed& seed) { return dorv_session::opkey::b64url(seed.bytes.data(), seed.bytes.size()); }

}  // namespace

// Joined by hand because base64url has no character that JSON would have to escape. The result
// contains the seed, so the caller wipes it.
std::string stored_signing_key_text(const SigningSeed& seed) {
  std::string b64 = seed_b64(seed);
  std::string text = "{\n  \"seed\": \"" + b64 + "\"\n}";
  wipe(b64);
  return text;
}

dorv::Result<void> create_signing_key_file(const std::filesystem::path& config_path, const SigningSeed& seed) {
  const auto path = signing_key_path(config_path);
  std::error_code ec;
  // The link itself is examined, not its target, so a dangling link also counts as an existing
  // key. If the lookup fails for another reason, the exclusive create below decides.
  const auto st = std::filesystem::symlink_status(path, ec);
  if (!ec && st.type() != std::filesystem::file_type::not_found)
    return dorv::Error("an org signing key already exists at " + path.string() +
                       ". Refusing to overwrite it: there is no unlock and no rotation yet, so replacing this file "
                       "destroys that org's root of trust permanently. If you really mean to lock a DIFFERENT org "
                       "from this machine, use a separate --config directory.");
  if (path.has_parent_path()) {
    auto made = dorv_session::util::create_folders(path.parent_path());
    if (!made.ok()) return std::move(made).error().context("creating " + path.parent_path().string());
  }
  std::string text = stored_signing_key_text(seed);
  // Exclusive create: a file that appeared since the check above is never replaced.
  auto written = dorv::platform::create_private_file(path, text);
  // Wiped before the result is examined, so success and failure both clear it.
  wipe(text);
  if (!written.ok()) {
    // Something at the path now means the create may have lost to another writer, so it gets the
    // message about an existing key; otherwise the write error is passed on.
    if (std::filesystem::exists(std::filesystem::symlink_status(path, ec)))
      return dorv::Error("an org signing key already exists at " + path.string() +
                         ". Refusing to overwrite it: there is no unlock and no rotation yet, so replacing this file "
                         "destroys that org's root of trust permanently. If you really mean to lock a DIFFERENT org "
                         "from this machine, use a separate --config directory.");
    return std::move(written).error().context("writing the org signing key to " + path.string());
  }
  return {};
}

// 32 bytes are 256 bits, which need 43 characters of 6 bits and leave 2 bits over. Those spare
// bits are not checked here, so a text that passes can still be refused when decoded.
bool is_b64url_key(std::string_view text) {
  if (text.size() != 43) return false;
  for (char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Works on bytes, so the limit of 80 counts bytes and a character outside ASCII fails.
bool valid_grant_label(std::string_view label) {
  if (label.empty() || label.size() > 80) return false;
  for (char c : label) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' ||
                    c == '.' || c == '_' || c == '@' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Steps by whole characters, so a multi-byte one becomes a single "-". Trailing blanks and dashes
// are cut: "büro-" becomes "b-ro-" and then "b-ro", while "---" is cut to nothing and gives
// "operator".
std::string grant_label_for_host(std::string_view host) {
  std::string out;
  bool usable = false;
  for (std::size_t pos = 0; pos < host.size() && out.size() < 80;) {
    const std::size_t start = pos;
    dorv::text::next_char(host, pos);
    const std::string_view one = host.substr(start, pos - start);
    if (one.size() == 1 && valid_grant_label(one)) {
      out += one;
      usable = usable || one != " ";
    } else {
      out += '-';
    }
  }
  while (!out.empty() && (out.back() == ' ' || out.back() == '-')) out.pop_back();
  return usable && !out.empty() ? out : "operator";
}

std::string public_key_text(const SigningSeed& seed) {
  const auto pk = pc::public_key_from_seed(seed.bytes);
  return dorv_session::opkey::b64url(pk.bytes.data(), pk.bytes.size());
}

std::string sign_b64(const SigningSeed& seed, std::string_view text) {
  const pc::Signature sig = pc::sign_text(seed.bytes, text);
  return dorv_session::opkey::b64url(sig.data(), sig.size());
}

// load_or_create gives this machine an operator key if it has none yet, so the grant can be made
// right after the org key exists.
dorv::Result<void> sign_own_operator_key(const std::filesystem::path& config_path, const SigningSeed& seed) {
  auto op = dorv_session::opkey::load_or_create(config_path);
  if (!op.ok()) return std::move(op).error().context("loading this machine's operator key to sign it");
  const std::string key_text = dorv_session::opkey::public_key_b64(*op);
  // The grant must verify later: a host name outside the label rule would be signed in vain.
  const std::string label = grant_label_for_host(dorv::platform::hostname());
  // The label is part of the signed message, so the grant must store exactly the label that was
  // signed.
  OperatorGrant grant{label, sign_b64(seed, pc::operator_grant_message(key_text, label))};
  return write_operator_grant(config_path, grant);
}

// ---- recovery kit

std::string kit_check_value(const SigningSeed& seed) {
  // Two digest bytes are shown, high half first: 0x0A and 0xF3 print as "0af3". A mistyped secret
  // has about one chance in 65536 of matching.
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, seed.bytes.data(), seed.bytes.size());
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 2; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 0xf];
  }
  sodium_memzero(digest, sizeof digest);
  return out;
}

// 43 characters give ten groups of four and one of three; with ten blanks between them the text is
// 53 characters long.
std::string kit_secret_text(const SigningSeed& seed) {
  std::string b64 = seed_b64(seed);
  std::string out;
  for (std::size_t i = 0; i < b64.size(); i += 4) {
    if (i) out += ' ';
    out += b64.substr(i, 4);
  }
  wipe(b64);
  return out;
}

// The returned kit contains the whole seed, so its caller has to wipe it as print_recovery_kit
// does.
std::string recovery_kit_text(const SigningSeed& seed) {
  std::string rule;
  for (int i = 0; i < 63; ++i) rule += "\u2500";
  // These 22 characters and the 41 strokes added below make 63, the width of the closing rule.
  std::string title = "\u2500\u2500\u2500 dorv recovery kit ";
  for (int i = 0; i < 41; ++i) title += "\u2500";
  std::string secret = kit_secret_text(seed);
  std::string t = "\n" + title + "\n";
  t += "  org key   " + fingerprint(public_key_text(seed)) + "\n";
  t += "  secret    " + secret + "\n";
  t += "  check     " + kit_check_value(seed) + "\n";
  t += rule + "\n";
  t +=
      "PRINT THIS AND PUT IT SOMEWHERE PHYSICAL. It is the org signing key.\n"
      "Anyone holding it can grant access to your whole fleet, and without\n"
      "it \u2014 and without another custodian \u2014 nobody can ever grant anything\n"
      "again: existing access keeps working while the org quietly stops\n"
      "being able to add a device or a laptop. Restore with `dorv org recover`.\n";
  wipe(secret);
  return t;
}

void print_recovery_kit(const SigningSeed& seed) {
  std::string text = recovery_kit_text(seed);
  put(stdout, text);
  wipe(text);
}

// ---- console

void put(std::FILE* f, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), f);
  // A prompt has no line end, so it is flushed here to appear before the program waits for input.
  std::fflush(f);
}

// Returns a view into the argument, valid only as long as that text; blank input gives an empty
// view.
std::string_view trim_ascii(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// End of input with nothing read gives none, a bare line feed gives an empty text, and a last line
// without a line feed is still returned.
dorv::Result<std::optional<std::string>> read_line(std::FILE* in) {
  std::string line;
  // Cleared so that an old error is not reported for this read; if a failed read leaves it at 0,
  // EIO is used.
  errno = 0;
  for (int c; (c = std::fgetc(in)) != EOF;) {
    if (c == '\n') return std::optional<std::string>(std::move(line));
    if (line.size() < kMaxAnswer) line.push_back(static_cast<char>(c));
  }
  if (std::ferror(in)) return dorv::os_error(errno ? errno : EIO).context("reading standard input");
  if (line.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(line));
}

// "Yes" and "YES" do not agree; only the single letter may be upper case.
bool is_yes(std::string_view answer) {
  const auto a = trim_ascii(answer);
  return a == "y" || a == "Y" || a == "yes";
}

// End of input counts as a refusal, like an empty line. Only a failed read becomes an error.
dorv::Result<bool> confirm(const Console& console, std::string_view question) {
  put(console.err, question);
  auto line = read_line(console.in);
  if (!line.ok()) return std::move(line).error();
  return line->has_value() && is_yes(**line);
}

}  // namespace dorv_cli::org
