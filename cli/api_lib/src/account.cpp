/*
 * Sends the account and enrollment-token requests to the relay and turns the replies into records
 * or errors. The status is checked before a body is decoded, so a failed request is reported by
 * its status. A plain token's secret comes out of the relay's reply, while a chained token's
 * secret is built here from a random seed. For the latter, an ordinary function makes and signs
 * the key first, then moves the seed into a coroutine that posts the request and forms the secret
 * only once the relay has accepted it.
 */
#include "api/account.hpp"

#include <sodium.h>

#include "dorv/http/request.hpp"

namespace dorv_cli::api {
namespace {

namespace control = dorv_protocol::control;

// The encoded length includes a terminating NUL, which libsodium writes and the resize then drops:
// 32 bytes need a buffer of 44 and give 43 characters.
std::string b64url(const unsigned char* data, std::size_t len) {
  std::string out(sodium_base64_ENCODED_LEN(len, sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), data, len, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// An enrollment key's seed, overwritten with zeros when it goes out of scope, whatever the path.
struct WipedSeed {
  control::KeySeed bytes{};
  WipedSeed() = default;
  // Moving copies the bytes, so the source is wiped at once and a single holder of the seed
  // remains.
  WipedSeed(WipedSeed&& other) noexcept : bytes(other.bytes) { other.wipe(); }
  WipedSeed& operator=(WipedSeed&&) = delete;
  ~WipedSeed() { wipe(); }
  // Unlike a plain memset, sodium_memzero is not optimized away when the memory is about to go out
  // of use.
  void wipe() { sodium_memzero(bytes.data(), bytes.size()); }
};

// A POST whose reply body is ignored on success. The strings are taken by value because the
// coroutine starts only when awaited, perhaps after the caller has returned. `op` is just a view,
// so it must refer to text that lives that long; the callers here pass literals.
boost::asio::awaitable<dorv::Result<void>> post_without_record(std::string relay_url, std::string api_token,
                                                               std::string path, std::optional<std::string> body,
                                                               std::string_view op) {
  DORV_CO_TRY_AS(HttpResponse reply, co_await send_api_request(relay_url, api_token,
                                                               {Method::Post, std::move(path), std::move(body), false}));
  if (!is_success(reply.status)) co_return status_error(op, reply.status);
  co_return dorv::Ok{};
}

// Takes the seed by value, so the coroutine frame owns it while the request is under way.
boost::asio::awaitable<dorv::Result<std::string>> send_chained(std::string relay_url, std::string api_token,
                                                               std::string body, WipedSeed seed) {
  auto sent = co_await post_without_record(relay_url, api_token, "/api/enrollment-tokens", body,
                                           "create enrollment token");
  if (!sent) co_return std::move(sent).error();  // `seed` is wiped as the frame ends
  // Encoded straight into the secret, so no other copy of the seed's text is left behind.
  constexpr auto variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  std::string secret(kEnrollSecretPrefix);
  // Sized once, before any secret text is written, so encoding never reallocates the string. With
  // a 32-byte seed that is 4 + 44 = 48 characters, and 47 after the NUL is removed.
  secret.resize(kEnrollSecretPrefix.size() + sodium_base64_ENCODED_LEN(seed.bytes.size(), variant));
  sodium_bin2base64(secret.data() + kEnrollSecretPrefix.size(), secret.size() - kEnrollSecretPrefix.size(),
                    seed.bytes.data(), seed.bytes.size(), variant);
  secret.pop_back();  // the terminating NUL
  // The seed has served its purpose once the secret exists, so it is cleared now and not only when
  // the frame is destroyed.
  seed.wipe();
  co_return secret;
}

}  // namespace

boost::asio::awaitable<dorv::Result<Me>> whoami(std::string relay_url, std::string api_token) {
  DORV_CO_TRY_AS(HttpResponse reply,
                 co_await send_api_request(relay_url, api_token, {Method::Get, "/api/me", std::nullopt, true}));
  if (!is_success(reply.status)) co_return status_error("who am I", reply.status);
  co_return decode_reply<Me>(reply.body);
}

boost::asio::awaitable<dorv::Result<void>> logout(std::string relay_url, std::string api_token) {
  DORV_CO_TRY_AS(HttpResponse reply, co_await send_api_request(relay_url, api_token,
                                                               {Method::Post, "/api/me/logout", std::nullopt, false}));
  // With this test 204 and 401 both end in success, while 403 or 500 becomes an error.
  if (!is_success(reply.status) && reply.status != 401) co_return status_error("sign out", reply.status);
  co_return dorv::Ok{};
}

boost::asio::awaitable<dorv::Result<std::string>> create_enroll_token(std::string relay_url, std::string api_token,
                                                                      std::optional<std::uint32_t> max_uses,
                                                                      bool bulk, std::vector<std::string> tags) {
  // The key and signature members stay unset, so the body leaves them out and asks for a token
  // that is not chained.
  EnrollTokenRequest rq;
  rq.bulk = bulk;
  rq.max_uses = max_uses;
  rq.default_tags = std::move(tags);
  DORV_CO_TRY_AS(HttpResponse reply,
                 co_await send_api_request(relay_url, api_token,
                                           {Method::Post, "/api/enrollment-tokens",
                                            serialize_enroll_token_request(rq), true}));
  if (!is_success(reply.status)) co_return status_error("create enrollment token", reply.status);
  DORV_CO_TRY_AS(EnrollTokenResponse created, decode_reply<EnrollTokenResponse>(reply.body));
  // The token is optional in the record, so its absence has to be caught before the dereference
  // below.
  if (!created.token) co_return dorv::Error("the relay created a token but returned no secret");
  co_return std::move(*created.token);
}

// Not a coroutine itself: the org key is used before this returns, so the caller's key need not
// outlive the call, and only the enrollment seed travels into the request's frame.
boost::asio::awaitable<dorv::Result<std::string>> create_chained_enroll_token(
    std::string relay_url, std::string api_token, std::optional<std::uint32_t> max_uses, bool bulk,
    std::vector<std::string> tags, const control::KeySeed& org_key) {
  // Must come before the random bytes are drawn. It returns 1 when the library is already
  // initialized, so repeated calls pass and only a real failure aborts.
  if (sodium_init() < 0) std::abort();
  WipedSeed seed;
  randombytes_buf(seed.bytes.data(), seed.bytes.size());
  control::VerifyingKey pub = control::public_key_from_seed(seed.bytes);
  EnrollTokenRequest rq;
  rq.enroll_pub = b64url(pub.bytes.data(), pub.bytes.size());
  // The signed message is built from the encoded public key, the very text sent as enrollPub. It
  // must therefore be set first, and both uses must keep the same encoding.
  control::Signature sig = control::sign_text(org_key, control::enroll_message(*rq.enroll_pub));
  rq.enroll_sig = b64url(sig.data(), sig.size());
  rq.bulk = bulk;
  rq.max_uses = max_uses;
  rq.default_tags = std::move(tags);
  // The body is complete before the coroutine is created, so `org_key` is not referred to
  // afterwards. Moving the seed also wipes the local copy.
  return send_chained(std::move(relay_url), std::move(api_token), serialize_enroll_token_request(rq),
                      std::move(seed));
}

boost::asio::awaitable<dorv::Result<EnrollTokenList>> list_enroll_tokens(std::string relay_url,
                                                                         std::string api_token) {
  DORV_CO_TRY_AS(HttpResponse reply, co_await send_api_request(relay_url, api_token,
                                                               {Method::Get, "/api/enrollment-tokens", std::nullopt, true}));
  if (!is_success(reply.status)) co_return status_error("list enrollment tokens", reply.status);
  co_return decode_reply<EnrollTokenList>(reply.body);
}

boost::asio::awaitable<dorv::Result<void>> revoke_enroll_token(std::string relay_url, std::string api_token,
                                                               std::string token_id) {
  // Not a coroutine: the path is built right away and handed over by value. Only the id goes
  // through path_segment, so the slashes around it remain separators.
  return post_without_record(std::move(relay_url), std::move(api_token),
                             "/api/enrollment-tokens/" + path_segment(token_id) + "/revoke", std::nullopt,
                             "revoke enrollment token");
}

}  // namespace dorv_cli::api
