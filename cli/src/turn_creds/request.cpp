/*
 * Asks the relay's API for TURN credentials and turns the JSON reply into settings.
 * turn_credentials checks the HTTP status before the body is decoded, so an error page is reported
 * by its status and not as malformed JSON.
 */
#include "api/http.hpp"
#include "turn_creds/turn_creds.hpp"

namespace dorv_cli::api {

void turn_urls_only(std::vector<std::string>& urls) {
  std::erase_if(urls, [](const std::string& u) { return !u.starts_with("turn:") && !u.starts_with("turns:"); });
}

dorv::Result<dorv_turn::TurnSettings> turn_settings_from_reply(std::string_view body) {
  DORV_TRY_AS(TurnCredsResponse reply, decode_reply<TurnCredsResponse>(body));
  for (IceServer& server : reply.ice_servers) {
    // Entries lacking either value are passed over. The first complete entry decides the result,
    // even if no TURN URL remains in it; later entries are not tried.
    if (!server.username || !server.credential) continue;
    turn_urls_only(server.urls);
    return dorv_turn::turn_config_from_urls(std::move(server.urls), std::move(*server.username),
                                            std::move(*server.credential));
  }
  return dorv::Error("no TURN credentials in response");
}

boost::asio::awaitable<dorv::Result<dorv_turn::TurnSettings>> turn_credentials(std::string relay_url,
                                                                              std::string api_token) {
  // The cache computes expiry from this same constant, so request and stored lifetime must change
  // together.
  std::string path = "/api/turn-credentials?ttl=" + std::to_string(kTurnCredsTtlSecs);
  ApiRequest request(Method::Get, std::move(path), std::nullopt, true);
  DORV_CO_TRY_AS(HttpResponse reply, co_await send_api_request(relay_url, api_token, std::move(request)));
  if (!is_success(reply.status)) co_return status_error("turn credentials", reply.status);
  co_return turn_settings_from_reply(reply.body);
}

}  // namespace dorv_cli::api
