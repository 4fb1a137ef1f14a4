/*
 * Reads, writes and removes the two files that tie this machine to an org, its public key and the
 * operator grant, and parses the JSON of the operator list and the org lock state. JSON lands
 * first in private record structs that carry the field names, and is then moved into the public
 * types. A missing trust file is a normal empty value, whereas an unreadable or malformed one is
 * an error. Signatures are not checked here: grants and retirements come out as plain text for the
 * caller to verify.
 */
#include "dorv/session/org_trust.hpp"

#include <cstdio>
#include <system_error>

#include "dorv/session/config.hpp"
#include "dorv/common/json.hpp"
#include "dorv/session/files.hpp"
#include "dorv/common/text.hpp"

namespace dorv_session::org {

namespace {

namespace pc = dorv_protocol::control;

// Applies to each trust file separately, through read_if_exists.
constexpr std::size_t kMaxTrustFile = 64 * 1024;

// Serves both load_org_trust and operator_grant_text, so changing a field name changes what is
// written and what is accepted at once.
struct GrantRecord {
  std::string label;
  std::string sig;
  static constexpr std::string_view json_name = "OperatorGrant";
  template <class F, class S>
  static void json_fields(F& f, S& s) {
    f("label", s.label);
    f("sig", s.sig);
  }
};

struct OrgOperatorRecord {
  std::string operator_key;
  std::string label;
  std::optional<std::string> grant_label;
  std::optional<std::string> grant_sig;
  static constexpr std::string_view json_name = "OrgOperator";
  template <class F, class S>
  static void json_fields(F& f, S& s) {
    f("operatorKey", s.operator_key);
    f("label", s.label);
    f("grantLabel", s.grant_label);
    f("grantSig", s.grant_sig);
  }
};

struct OrgOperatorListRecord {
  std::vector<OrgOperatorRecord> operators;
  static constexpr std::string_view json_name = "OrgOperatorList";
  template <class F, class S>
  static void json_fields(F& f, S& s) {
    f("operators", s.operators);
  }
};

struct RetirementRecord {
  std::string org_key;
  std::string unlock_sig;
  static constexpr std::string_view json_name = "Retirement";
  template <class F, class S>
  static void json_fields(F& f, S& s) {
    f("orgKey", s.org_key);
    f("unlockSig", s.unlock_sig);
  }
};

struct OrgLockStateRecord {
  std::optional<std::string> org_key;
  std::vector<RetirementRecord> retirements;
  static constexpr std::string_view json_name = "OrgLockState";
  template <class F, class S>
  static void json_fields(F& f, S& s) {
    f("orgKey", s.org_key);
    // A body without `retirements` gives an empty list, for which verify_retirements returns
    // false.
    f.or_default("retirements", s.retirements);
  }
};

// Reads a whole UTF-8 file; nullopt when it does not exist.
dorv::Result<std::optional<std::string>> read_if_exists(const std::filesystem::path& path) {
  auto text = dorv_session::util::read_text_file(path, kMaxTrustFile);
  if (text.ok()) return std::optional<std::string>(std::move(text).value());
  // Tell a missing file apart from one that is there but unreadable.
  std::error_code ec;
  // The link itself is examined, not its target, so a dangling link counts as present and its read
  // error is returned instead of an empty value.
  const auto st = std::filesystem::symlink_status(path, ec);
  if (!ec && st.type() == std::filesystem::file_type::not_found) return std::optional<std::string>();
  // An implementation may report a missing path through ec as well as through the type, so both
  // forms count as absent.
  if (ec && ec == std::errc::no_such_file_or_directory) return std::optional<std::string>();
  return std::move(text).error();
}

// A bare file name has no parent and lies in the current directory, so there is nothing to create.
dorv::Result<void> create_parent(const std::filesystem::path& file) {
  const auto folder = file.parent_path();
  if (folder.empty()) return {};
  auto made = dorv_session::util::create_folders(folder);
  if (!made.ok()) return std::move(made).error().context("creating " + folder.string());
  return {};
}

}  // namespace

// "conf/app.toml" with "org_key.pub" gives "conf/org_key.pub", and a bare "app.toml" gives just
// "org_key.pub".
std::filesystem::path config_sibling(const std::filesystem::path& config_path, std::string_view name) {
  const auto folder = config_path.parent_path();
  if (folder.empty()) return std::filesystem::path(name);
  return folder / name;
}
std::filesystem::path org_key_path(const std::filesystem::path& config_path) {
  return config_sibling(config_path, "org_key.pub");
}
std::filesystem::path operator_grant_path(const std::filesystem::path& config_path) {
  return config_sibling(config_path, "operator_grant.json");
}

// Loader and writer share these checks, so a key that write_org_key_file accepts is also one that
// load_org_trust can parse.
dorv::Result<VerifyingKey> parse_org_key(std::string_view text) {
  auto raw = pc::decode_b64url(text);
  if (!raw)
    return dorv::Error("not base64url without padding").context("the org key file is not base64url");
  if (raw->size() != 32) return dorv::Error("the org key is not 32 bytes");
  VerifyingKey key;
  std::copy(raw->begin(), raw->end(), key.bytes.begin());
  // The right length is not enough, since many 32-byte strings encode no point on the curve.
  if (!pc::is_point_encoding(key.bytes))
    return dorv::Error("not a valid encoding of an Edwards point")
        .context("the org key is not a valid Ed25519 key");
  return key;
}

// The two files are independent: a key without a grant, or a grant without a key, loads with the
// other half left empty. Whether the grant fits the key is decided later by has_valid_grant.
dorv::Result<OrgTrust> load_org_trust(const std::filesystem::path& config_path) {
  OrgTrust out;
  auto key_text = read_if_exists(org_key_path(config_path));
  if (!key_text.ok()) return std::move(key_text).error().context("reading the org key file");
  if (*key_text) {
    // write_org_key_file ends the file with a newline, which is not part of the base64url text and
    // has to be trimmed before decoding.
    DORV_TRY_AS(auto key, parse_org_key(dorv::text::trim_unicode(**key_text)));
    out.org_key = key;
  }
  auto grant_text = read_if_exists(operator_grant_path(config_path));
  if (!grant_text.ok()) return std::move(grant_text).error().context("reading the operator grant file");
  if (*grant_text) {
    auto g = dorv::json::from_str<GrantRecord>(**grant_text);
    if (!g.ok()) return std::move(g).error().context("parsing the operator grant file");
    out.grant = OperatorGrant{std::move(g->label), std::move(g->sig)};
  }
  return out;
}

dorv::Result<void> write_org_key_file(const std::filesystem::path& config_path, std::string_view key_text) {
  // Checked before any folder or file is touched, so a bad key leaves an existing org key file as
  // it was.
  DORV_TRY(parse_org_key(key_text));
  const auto path = org_key_path(config_path);
  DORV_TRY(create_parent(path));
  std::string body(key_text);
  body += '\n';
  // Through the private writer: the trust files decide which devices this machine accepts.
  auto w = dorv_session::config::write_private_file(path, body);
  if (!w.ok()) return std::move(w).error().context("writing the org key to " + path.string());
  return {};
}

std::string operator_grant_text(const OperatorGrant& grant) {
  return dorv::json::to_string_pretty(GrantRecord{grant.label, grant.sig});
}

// Stores the grant as given, without checking its signature; a grant that does not fit shows up
// later as false from has_valid_grant.
dorv::Result<void> write_operator_grant(const std::filesystem::path& config_path, const OperatorGrant& grant) {
  const auto path = operator_grant_path(config_path);
  DORV_TRY(create_parent(path));
  auto w = dorv_session::config::write_private_file(path, operator_grant_text(grant));
  if (!w.ok()) return std::move(w).error().context("writing the operator grant to " + path.string());
  return {};
}

// This is a prefix and not a hash: a 43-character key is cut to its first 16 characters, and a
// 5-character text comes back whole. next_char moves pos by one whole character, so a multi-byte
// one is not split.
std::string fingerprint(std::string_view key_text) {
  std::size_t pos = 0;
  for (int i = 0; i < 16 && pos < key_text.size(); ++i) dorv::text::next_char(key_text, pos);
  return std::string(key_text.substr(0, pos));
}

// The org key goes first and the first failure ends the loop. A repeated call picks up whatever is
// left, because files already gone do not count as errors.
dorv::Result<void> remove_org_trust_files(const std::filesystem::path& config_path) {
  for (const auto& path : {org_key_path(config_path), operator_grant_path(config_path)}) {
    std::error_code ec;
    std::filesystem::remove(path, ec);  // a file that is not there is no error
    if (ec) return dorv::os_error(ec.value()).context("removing " + path.string());
  }
  return {};
}

// Both halves are needed: a label without a signature, or the reverse, counts as no grant. A
// returned grant has not been verified.
std::optional<OperatorGrant> OrgOperator::grant() const {
  if (!grant_label || !grant_sig) return std::nullopt;
  return OperatorGrant{*grant_label, *grant_sig};
}

// The grant halves are carried over separately, so an incomplete pair stays visible in the fields
// even though grant() returns nullopt for it.
dorv::Result<std::vector<OrgOperator>> deserialize_operator_list(std::string_view body) {
  DORV_TRY_AS(auto list, dorv::json::from_str<OrgOperatorListRecord>(body));
  std::vector<OrgOperator> out;
  out.reserve(list.operators.size());
  for (auto& r : list.operators)
    out.push_back(OrgOperator{std::move(r.operator_key), std::move(r.label), std::move(r.grant_label),
                              std::move(r.grant_sig)});
  return out;
}

// The result is only what the body claims. A retirement counts for nothing until
// verify_retirements has checked its signature.
dorv::Result<OrgLockState> parse_org_lock_state(std::string_view body) {
  DORV_TRY_AS(auto rec, dorv::json::from_str<OrgLockStateRecord>(body));
  OrgLockState out;
  out.org_key = std::move(rec.org_key);
  for (auto& r : rec.retirements) out.retirements.push_back(Retirement{std::move(r.org_key), std::move(r.unlock_sig)});
  return out;
}

}  // namespace dorv_session::org
