// The account behind the API token and the enrollment tokens with which devices join the org.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dorv/protocol/control/signed.hpp"
#include "dorv/common/error.hpp"
#include "dorv/common/json.hpp"

namespace dorv_cli::api {

struct MeOrg {
  std::string id;
  std::string name;
  std::string plan;
  static constexpr std::string_view json_name = "MeOrg";
  template <class F, class S> static void json_fields(F& f, S& s) {
    f("id", s.id);
    f("name", s.name);
    f("plan", s.plan);
  }
};

struct Me {
  std::optional<std::string> email;
  std::string role;
  MeOrg org;
  static constexpr std::string_view json_name = "Me";
  template <class F, class S> static void json_fields(F& f, S& s) {
    f("email", s.email);
    f("role", s.role);
    f("org", s.org);
  }
};

// The body of create enrollment token. Members without a value are left out.
struct EnrollTokenRequest {
  std::optional<std::string> enroll_pub;  // chained tokens only
  std::optional<std::string> enroll_sig;  // chained tokens only
  bool bulk = false;                      // written as "kind": "bulk"
  std::optional<std::uint32_t> max_uses;
  std::vector<std::string> default_tags;  // written only when not empty
};
std::string serialize_enroll_token_request(const EnrollTokenRequest& request);

struct EnrollTokenResponse {
  std::optional<std::string> token;
  static constexpr std::string_view json_name = "EnrollTokenResponse";
  template <class F, class S> static void json_fields(F& f, S& s) { f.secret("token", s.token); }
};

struct EnrollTokenSummary {
  std::string id;
  std::optional<std::string> label;
  std::uint32_t max_uses = 0;
  std::uint32_t used_count = 0;
  std::optional<std::int64_t> expires_at;  // Unix time in milliseconds
  std::optional<std::int64_t> revoked_at;
  std::optional<std::string> enroll_pub;
  static constexpr std::string_view json_name = "EnrollTokenSummary";
  template <class F, class S> static void json_fields(F& f, S& s) {
    f("id", s.id);
    f("label", s.label);
    f.or_default("maxUses", s.max_uses);
    f.or_default("usedCount", s.used_count);
    f("expiresAt", s.expires_at);
    f("revokedAt", s.revoked_at);
    f("enrollPub", s.enroll_pub);
  }
};

struct EnrollTokenList {
  std::vector<EnrollTokenSummary> tokens;
  static constexpr std::string_view json_name = "EnrollTokenList";
  template <class F, class S> static void json_fields(F& f, S& s) { f.or_default("tokens", s.tokens); }
};

// Readers of single records, for callers that hold one element's text.
dorv::Result<MeOrg> deserialize_me_org(std::string_view text);
dorv::Result<EnrollTokenSummary> deserialize_enroll_token_summary(std::string_view text);

// A token can still enroll a device: not revoked, uses left (a limit of 0 counts as used up), and
// not expired at `now_ms`.
bool enroll_token_usable(const EnrollTokenSummary& token, std::int64_t now_ms);

// The word in front of every chained enrollment secret; the device agent and the relay expect it.
inline constexpr std::string_view kEnrollSecretPrefix = "enr_";

// ---- requests (relay URL and API token of the configuration first)

boost::asio::awaitable<dorv::Result<Me>> whoami(std::string relay_url, std::string api_token);
// Succeeds on 2xx and on 401 (the relay no longer accepts the token).
boost::asio::awaitable<dorv::Result<void>> logout(std::string relay_url, std::string api_token);
// A token the relay makes; its secret as the relay returned it.
boost::asio::awaitable<dorv::Result<std::string>> create_enroll_token(std::string relay_url, std::string api_token,
                                                                      std::optional<std::uint32_t> max_uses,
                                                                      bool bulk, std::vector<std::string> tags);
// A token chained to the org key: a fresh enrollment key is signed with `org_key` (here, before
// the call returns); the relay sees only its public key and the signature, and the secret is
// formed locally from the enrollment key's seed, which is wiped on every path.
boost::asio::awaitable<dorv::Result<std::string>> create_chained_enroll_token(
    std::string relay_url, std::string api_token, std::optional<std::uint32_t> max_uses, bool bulk,
    std::vector<std::string> tags, const dorv_protocol::control::KeySeed& org_key);
boost::asio::awaitable<dorv::Result<EnrollTokenList>> list_enroll_tokens(std::string relay_url,
                                                                         std::string api_token);
boost::asio::awaitable<dorv::Result<void>> revoke_enroll_token(std::string relay_url, std::string api_token,
                                                               std::string token_id);

}  // namespace dorv_cli::api
