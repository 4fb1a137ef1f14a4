// Account and enrollment-token records (no Asio here).
#include "api/account.hpp"
#include "dorv/http/request.hpp"

namespace dorv_cli::api {

// Writes members in a fixed order and skips those without a value. A bulk request limited to 5
// uses gives {"kind":"bulk","maxUses":5}, and a default request gives {}.
std::string serialize_enroll_token_request(const EnrollTokenRequest& request) {
  std::string out;
  dorv::json::Writer w(out);
  w.begin_object();
  if (request.enroll_pub) {
    w.key("enrollPub");
    w.string(*request.enroll_pub);
  }
  if (request.enroll_sig) {
    w.key("enrollSig");
    w.string(*request.enroll_sig);
  }
  if (request.bulk) {
    w.key("kind");
    w.string("bulk");
  }
  // Tests for presence, not for the number, so a limit of 0 is still written.
  if (request.max_uses) {
    w.key("maxUses");
    w.u64(*request.max_uses);
  }
  if (!request.default_tags.empty()) {
    w.key("defaultTags");
    w.begin_array();
    for (const auto& t : request.default_tags) w.string(t);
    w.end_array();
  }
  w.end_object();
  return out;
}

dorv::Result<MeOrg> deserialize_me_org(std::string_view text) { return decode_reply<MeOrg>(text); }

dorv::Result<EnrollTokenSummary> deserialize_enroll_token_summary(std::string_view text) {
  return decode_reply<EnrollTokenSummary>(text);
}

// With a limit of 5, a token used 4 times passes and one used 5 times does not. A token whose
// expiry equals `now_ms` has already expired.
bool enroll_token_usable(const EnrollTokenSummary& token, std::int64_t now_ms) {
  return !token.revoked_at && token.used_count < token.max_uses &&
         (!token.expires_at || *token.expires_at > now_ms);
}

}  // namespace dorv_cli::api
