// The coroutine half of the org requests, apart from their pure parts.
#include "api/org.hpp"
#include "api/http.hpp"

namespace dorv_cli::api {
namespace {

using StatusText = dorv::Error (*)(std::uint16_t);

// Packs the parts into one ApiRequest and awaits the shared sender. relay_url and api_token are
// views, so the strings behind them must stay alive until the reply arrives. The callers here
// satisfy that by owning both strings in their own coroutine frames and awaiting this call at
// once.
boost::asio::awaitable<dorv::Result<HttpResponse>> send(std::string_view relay_url, std::string_view api_token,
                                                        Method method, std::string path,
                                                        std::optional<std::string> body, bool read_body) {
  ApiRequest request(method, std::move(path), std::move(body), read_body);
  co_return co_await send_api_request(relay_url, api_token, std::move(request));
}

// A request whose reply is not read: success on 2xx, otherwise the endpoint's status text.
boost::asio::awaitable<dorv::Result<void>> post_unread(std::string relay_url, std::string api_token, std::string path,
                                                       std::optional<std::string> body, StatusText on_status) {
  // Only the status matters here, so the last argument asks for the body not to be read. A request
  // that fails without giving a reply ends the coroutine at this line, before on_status is
  // consulted.
  DORV_CO_TRY_AS(HttpResponse reply,
                 co_await send(relay_url, api_token, Method::Post, std::move(path), std::move(body), false));
  // on_status is a plain function pointer, so it can carry no state: a caller passes either a
  // named function or a lambda without captures.
  if (!is_success(reply.status)) co_return on_status(reply.status);
  co_return dorv::Ok{};
}

// Error text for the three GET requests below, which have no status function of their own; op
// names the request in the message.
dorv::Error plain_status(std::string_view op, std::uint16_t status) { return status_error(op, status); }

}  // namespace

// The strings are taken by value, here and in the requests below, because a coroutine's frame
// keeps its value parameters across suspension while send holds only views of them.
boost::asio::awaitable<dorv::Result<OrgLockState>> org_lock_state(std::string relay_url, std::string api_token) {
  DORV_CO_TRY_AS(HttpResponse reply, co_await send(relay_url, api_token, Method::Get, "/api/org/lock", std::nullopt, true));
  if (!is_success(reply.status)) co_return plain_status("org lock state", reply.status);
  // This reply has its own parser instead of decode_reply, so its failure is passed through
  // decode_error here before it is returned.
  auto state = org::parse_org_lock_state(reply.body);
  if (!state) co_return decode_error(std::move(state).error());
  co_return std::move(state).value();
}

boost::asio::awaitable<dorv::Result<OrgLockResult>> org_lock(std::string relay_url, std::string api_token,
                                                             std::vector<Adoption> adoptions, std::string org_key) {
  // Locking and reading the lock state share one path and differ in method: POST with the
  // adoptions and org key in the body here, GET without a body in org_lock_state.
  DORV_CO_TRY_AS(HttpResponse reply, co_await send(relay_url, api_token, Method::Post, "/api/org/lock",
                                                   org_lock_body(adoptions, org_key), true));
  if (!is_success(reply.status)) co_return org_lock_status_error(reply.status);
  co_return decode_reply<OrgLockResult>(reply.body);
}

boost::asio::awaitable<dorv::Result<std::uint64_t>> org_unlock(std::string relay_url, std::string api_token,
                                                               std::string sig) {
  // Switching the lock off is a POST to a path of its own, with the signature in the body. The
  // reply body is read because the returned number is parsed from it.
  DORV_CO_TRY_AS(HttpResponse reply, co_await send(relay_url, api_token, Method::Post, "/api/org/lock/off",
                                                   org_unlock_body(sig), true));
  if (!is_success(reply.status)) co_return org_unlock_status_error(reply.status);
  co_return parse_unlock_reply(reply.body);
}

boost::asio::awaitable<dorv::Result<std::optional<lock_query::Body>>> org_lock_query(
    std::string relay_url, std::string api_token, std::vector<lock_query::Query> queries) {
  DORV_CO_TRY_AS(HttpResponse reply, co_await send(relay_url, api_token, Method::Post, "/api/org/lock/query",
                                                   lock_query::serialize_query_body(queries), true));
  // This test must come before is_success, which would turn a 404 into an error. The caller gets a
  // successful result holding an empty optional and can tell it apart from both a failed request
  // and a real answer.
  if (reply.status == 404) co_return std::optional<lock_query::Body>{};
  if (!is_success(reply.status)) co_return org_lock_query_status_error(reply.status);
  // A body that cannot be decoded is an error, not an empty optional; the empty case stands for
  // 404 alone.
  DORV_CO_TRY_AS(lock_query::Body body, decode_reply<lock_query::Body>(reply.body));
  co_return std::optional<lock_query::Body>(std::move(body));
}

boost::asio::awaitable<dorv::Result<CustodianList>> list_custodians(std::string relay_url, std::string api_token) {
  DORV_CO_TRY_AS(HttpResponse reply,
                 co_await send(relay_url, api_token, Method::Get, "/api/org/custodians", std::nullopt, true));
  if (!is_success(reply.status)) co_return plain_status("list custodians", reply.status);
  co_return decode_reply<CustodianList>(reply.body);
}

boost::asio::awaitable<dorv::Result<void>> add_custodian(std::string relay_url, std::string api_token,
                                                         std::string operator_key, std::string label,
                                                         std::string envelope) {
  // post_unread takes its strings by value, so the URL and token are moved into its frame. The
  // body is built from the other three parameters, so the order in which the arguments are
  // evaluated does not matter.
  co_return co_await post_unread(std::move(relay_url), std::move(api_token), "/api/org/custodians",
                                 add_custodian_body(operator_key, label, envelope), add_custodian_status_error);
}

boost::asio::awaitable<dorv::Result<void>> remove_custodian(std::string relay_url, std::string api_token,
                                                            std::string operator_key) {
  // The key travels in the path and not in a body, hence std::nullopt. It goes through
  // path_segment first because it sits between fixed parts of the path, where a raw slash would
  // change which endpoint is addressed.
  co_return co_await post_unread(std::move(relay_url), std::move(api_token),
                                 "/api/org/custodians/" + path_segment(operator_key) + "/remove", std::nullopt,
                                 remove_custodian_status_error);
}

boost::asio::awaitable<dorv::Result<OrgOperatorList>> list_operators(std::string relay_url, std::string api_token) {
  DORV_CO_TRY_AS(HttpResponse reply,
                 co_await send(relay_url, api_token, Method::Get, "/api/org/operators", std::nullopt, true));
  if (!is_success(reply.status)) co_return plain_status("list operators", reply.status);
  // As with the lock state, a dedicated parser reads the body and its error is wrapped by
  // decode_error.
  auto list = parse_operator_list(reply.body);
  if (!list) co_return decode_error(std::move(list).error());
  co_return std::move(list).value();
}

boost::asio::awaitable<dorv::Result<void>> announce_operator(std::string relay_url, std::string api_token,
                                                             std::string operator_key, std::string label) {
  // The lambda captures nothing and so converts to StatusText; it only adds the operation's name
  // to the general status error.
  co_return co_await post_unread(std::move(relay_url), std::move(api_token), "/api/org/operators",
                                 announce_operator_body(operator_key, label),
                                 [](std::uint16_t s) { return status_error("announce operator", s); });
}

boost::asio::awaitable<dorv::Result<void>> grant_operator(std::string relay_url, std::string api_token,
                                                          std::string operator_key, std::string label,
                                                          std::string sig) {
  // The key selects the operator through the path, while the label and signature go in the body. A
  // refusal is reported under the name "sign operator".
  co_return co_await post_unread(std::move(relay_url), std::move(api_token),
                                 "/api/org/operators/" + path_segment(operator_key) + "/grant",
                                 grant_operator_body(label, sig),
                                 [](std::uint16_t s) { return status_error("sign operator", s); });
}

boost::asio::awaitable<dorv::Result<void>> remove_operator(std::string relay_url, std::string api_token,
                                                           std::string operator_key) {
  co_return co_await post_unread(std::move(relay_url), std::move(api_token),
                                 "/api/org/operators/" + path_segment(operator_key) + "/remove", std::nullopt,
                                 remove_operator_status_error);
}

}  // namespace dorv_cli::api
