// Who am I, sign out and enrollment tokens against the lab relay.
#include <gtest/gtest.h>

#include <sodium.h>

#include "api/account.hpp"
#include "dorv/protocol/control/signed.hpp"
#include "dorv/common/json.hpp"
#include "support/lab_relay.hpp"

namespace api = dorv_cli::api;
namespace control = dorv_protocol::control;
using dorv_test::LabRelay;
using dorv_test::LabRelayOptions;
using dorv_test::run_sync;

namespace {

// The token the lab relay accepts until a logout revokes it.
const std::string kToken = "lab-token";

// Success gives "", so one EXPECT_EQ checks both that a call failed and with which text. Only the
// outermost message is returned, not the causes below it.
std::string error_of(const dorv::Result<void>& r) { return r ? "" : r.error().message(); }
template <class T>
std::string error_of(const dorv::Result<T>& r) {
  return r ? "" : r.error().message();
}

// Accepts the URL form of base64 without "=" padding. An empty string passes, so callers check the
// length separately.
bool is_b64url(std::string_view s) {
  for (char c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) return false;
  return true;
}

// Reads one top-level string of a JSON body. A missing member gives "<absent>", which cannot be
// mistaken for an empty value.
std::string member(const std::string& body, std::string_view name) {
  auto doc = dorv::json::parse(body);
  EXPECT_TRUE(doc.ok()) << body;
  const auto* m = doc->root.find(name);
  return m ? m->str : "<absent>";
}

}  // namespace

TEST(ApiAccount, WhoAmIAndSignOut) {
  LabRelay relay;
  // The trailing slash must not end up doubled in the request path.
  auto me = run_sync(api::whoami(relay.url() + "/", kToken));
  ASSERT_TRUE(me.ok()) << me.error().joined();
  EXPECT_EQ(me->email, "operator@lab.test");
  EXPECT_EQ(me->role, "admin");
  EXPECT_EQ(me->org.id, "org_lab");

  EXPECT_TRUE(run_sync(api::logout(relay.url(), kToken)).ok());
  // The token is gone: who am I now gets the unauthorized text, and signing out again still counts
  // as done.
  EXPECT_EQ(error_of(run_sync(api::whoami(relay.url(), kToken))),
            "who am I: unauthorized (401) \u2014 your API token is missing, invalid, or expired. Re-run "
            "`dorv login` (it opens your browser to sign this machine in).");
  // A 401 on logout is taken as success: the token is already invalid, which is what signing out
  // is for.
  EXPECT_TRUE(run_sync(api::logout(relay.url(), kToken)).ok());
  auto reqs = relay.requests();
  // Two rounds of whoami and logout, one request each, so index 1 is the first logout.
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[1].method + " " + reqs[1].path, "POST /api/me/logout");
  EXPECT_EQ(reqs[1].body, "");
}

// One row per status with the text each call must give. There is no 401 row because logout treats
// that status as done, unlike the other calls. 302 stands for redirects, which are reported as a
// failed status and not followed.
TEST(ApiAccount, StatusTexts) {
  struct Row {
    int status;
    std::string logout, whoami, create, list, revoke;
  } rows[] = {
      {404, "sign out: request failed with status 404", "who am I: request failed with status 404",
       "create enrollment token: request failed with status 404", "list enrollment tokens: request failed with status 404",
       "revoke enrollment token: request failed with status 404"},
      {403, "sign out: forbidden (403) \u2014 your token lacks permission (check your role).",
       "who am I: forbidden (403) \u2014 your token lacks permission (check your role).",
       "create enrollment token: forbidden (403) \u2014 your token lacks permission (check your role).",
       "list enrollment tokens: forbidden (403) \u2014 your token lacks permission (check your role).",
       "revoke enrollment token: forbidden (403) \u2014 your token lacks permission (check your role)."},
      {302, "sign out: request failed with status 302", "who am I: request failed with status 302",
       "create enrollment token: request failed with status 302", "list enrollment tokens: request failed with status 302",
       "revoke enrollment token: request failed with status 302"},
  };
  const control::KeySeed org{};
  for (const auto& row : rows) {
    LabRelayOptions o;
    // The pattern covers every path under /api/, so one scripted route answers all six calls of a
    // row.
    o.script_json = R"({"routes":[{"pathRegex":"^/api/","status":)" + std::to_string(row.status) + "}]}";
    LabRelay relay(o);
    EXPECT_EQ(error_of(run_sync(api::logout(relay.url(), kToken))), row.logout);
    EXPECT_EQ(error_of(run_sync(api::whoami(relay.url(), kToken))), row.whoami);
    EXPECT_EQ(error_of(run_sync(api::create_enroll_token(relay.url(), kToken, std::nullopt, false, {}))), row.create);
    // Chained and plain creation must fail with the same words, so both are held to the same
    // column.
    EXPECT_EQ(error_of(run_sync(api::create_chained_enroll_token(relay.url(), kToken, std::nullopt, false, {}, org))),
              row.create);
    EXPECT_EQ(error_of(run_sync(api::list_enroll_tokens(relay.url(), kToken))), row.list);
    EXPECT_EQ(error_of(run_sync(api::revoke_enroll_token(relay.url(), kToken, "etk_1"))), row.revoke);
  }
}

TEST(ApiAccount, PlainTokensListAndRevoke) {
  LabRelay relay;
  // At most five uses, bulk, two tags: every optional part is set. The second creation below
  // leaves all of them out.
  auto secret = run_sync(api::create_enroll_token(relay.url(), kToken, 5, true, {"lab", "x"}));
  ASSERT_TRUE(secret.ok()) << secret.error().joined();
  EXPECT_EQ(secret->rfind("enr_", 0), 0u);
  ASSERT_TRUE(run_sync(api::create_enroll_token(relay.url(), kToken, std::nullopt, false, {})).ok());

  auto list = run_sync(api::list_enroll_tokens(relay.url(), kToken));
  ASSERT_TRUE(list.ok()) << list.error().joined();
  ASSERT_EQ(list->tokens.size(), 2u);
  EXPECT_EQ(list->tokens[0].max_uses, 5u);
  EXPECT_FALSE(list->tokens[0].revoked_at);
  ASSERT_TRUE(run_sync(api::revoke_enroll_token(relay.url(), kToken, list->tokens[0].id)).ok());
  // Listed again rather than reusing the earlier result, which was fetched before the revocation.
  EXPECT_TRUE(run_sync(api::list_enroll_tokens(relay.url(), kToken))->tokens[0].revoked_at);

  auto reqs = relay.requests();
  ASSERT_GE(reqs.size(), 2u);
  // Together these fix how options are sent: those given appear under their JSON names, and those
  // left out are omitted instead of being sent as null, false or an empty list, which leaves "{}".
  EXPECT_EQ(reqs[0].body, R"({"kind":"bulk","maxUses":5,"defaultTags":["lab","x"]})");
  EXPECT_EQ(reqs[0].headers["content-type"], "application/json");
  EXPECT_EQ(reqs[1].body, "{}");
  // Two creations and one listing come first, so the revocation is at index 3, with the id from
  // the listing in its path.
  EXPECT_EQ(reqs[3].path, "/api/enrollment-tokens/" + list->tokens[0].id + "/revoke");
}

// A 2xx status is not enough for a plain token, since the relay makes the secret and the reply is
// the only place to get it. A missing member and a null count the same.
TEST(ApiAccount, APlainTokenWithoutASecretFails) {
  for (const char* body : {"{}", R"({"token":null})"}) {
    LabRelayOptions o;
    o.script_json = std::string(R"({"routes":[{"path":"/api/enrollment-tokens","status":201,"body":)") +
                    dorv::json::to_string(std::string(body)) + "}]}";
    LabRelay relay(o);
    EXPECT_EQ(error_of(run_sync(api::create_enroll_token(relay.url(), kToken, std::nullopt, false, {}))),
              "the relay created a token but returned no secret");
  }
}

TEST(ApiAccount, ChainedTokensSendOnlyThePublicKeyAndTheOrgSignature) {
  // sodium_init gives 0 the first time and 1 when the library is already set up; only a negative
  // result is a failure.
  ASSERT_GE(sodium_init(), 0);
  control::KeySeed org_seed;
  randombytes_buf(org_seed.data(), org_seed.size());
  const control::VerifyingKey org_pub = control::public_key_from_seed(org_seed);

  LabRelayOptions o;
  // A chained create succeeds whatever the 2xx reply holds, even nothing.
  o.script_json = R"({"routes":[{"path":"/api/enrollment-tokens","times":1,"status":200,"body":""}]})";
  LabRelay relay(o);
  for (int round = 0; round < 2; ++round) {
    auto secret = run_sync(api::create_chained_enroll_token(relay.url(), kToken, 3, false, {"t"}, org_seed));
    ASSERT_TRUE(secret.ok()) << secret.error().joined();
    // The prefix "enr_" plus a 32-byte seed in unpadded base64url: 256 bits at 6 bits a character
    // need 43 characters.
    ASSERT_EQ(secret->size(), 4u + 43u);
    EXPECT_EQ(secret->rfind("enr_", 0), 0u);
    EXPECT_TRUE(is_b64url(secret->substr(4)));

    // Each round sends exactly one request, so the round number is also its index in the log.
    const auto rq = relay.requests().at(static_cast<std::size_t>(round));
    const std::string pub = member(rq.body, "enrollPub"), sig = member(rq.body, "enrollSig");
    EXPECT_EQ(pub.size(), 43u);
    // An Ed25519 signature has 64 bytes, so 512 bits at 6 a character give 86.
    EXPECT_EQ(sig.size(), 86u);
    EXPECT_EQ(rq.body.find(secret->substr(4)), std::string::npos);  // the seed never leaves
    // The whole body is compared, so an extra member, one that carried the secret for instance,
    // would fail here too.
    EXPECT_EQ(rq.body, R"({"enrollPub":")" + pub + R"(","enrollSig":")" + sig + R"(","maxUses":3,"defaultTags":["t"]})");

    // The secret's seed is the enrollment key, and the org signed that key's enrollment text.
    auto seed_bytes = control::decode_b64url(secret->substr(4));
    // The length must be settled before the copy below, which writes as many bytes as were decoded
    // into a fixed-size seed.
    ASSERT_TRUE(seed_bytes && seed_bytes->size() == 32);
    control::KeySeed seed;
    std::copy(seed_bytes->begin(), seed_bytes->end(), seed.begin());
    auto key = control::decode_verifying_key(pub, "enrollment key");
    ASSERT_TRUE(key.ok());
    // Ties the two halves together: the key sent to the relay is the one that belongs to the
    // secret handed to the user.
    EXPECT_EQ(control::public_key_from_seed(seed), key.value());
    auto signature = control::decode_signature(sig, "enrollment signature");
    ASSERT_TRUE(signature.ok());
    // The signed text is built from the encoded key exactly as sent, so a signature over any other
    // key would not verify.
    EXPECT_TRUE(control::verify_signature(org_pub, control::enroll_message(pub), signature.value()));
  }
  EXPECT_EQ(relay.requests().at(0).scripted, true);
  EXPECT_EQ(relay.requests().at(1).scripted, false);  // the stateful relay kept the chained token
  auto list = run_sync(api::list_enroll_tokens(relay.url(), kToken));
  ASSERT_TRUE(list.ok());
  // Only the second round's token is listed; the first was answered by the script and never
  // stored.
  ASSERT_EQ(list->tokens.size(), 1u);
  EXPECT_EQ(list->tokens[0].enroll_pub->size(), 43u);
}
