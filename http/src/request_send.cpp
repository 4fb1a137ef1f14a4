// The coroutine half of the request pattern, kept apart from the pure helpers so that those build
// without any Asio code.
#include "dorv/http/request.hpp"

namespace dorv_http {

boost::asio::awaitable<dorv::Result<HttpResponse>> send_api_request(HttpClient& client,
                                                                    std::string_view relay_url,
                                                                    std::string_view api_token,
                                                                    ApiRequest request) {
  HttpRequest rq;
  rq.method = request.method == Method::Get ? "GET" : "POST";
  rq.url = base_url(relay_url) + request.path;
  rq.headers.emplace_back("Authorization", "Bearer " + std::string(api_token));
  if (request.body) {
    rq.headers.emplace_back("content-type", "application/json");
    rq.body = std::move(request.body);
  }
  rq.read_body = request.read_body;
  co_return co_await client.send(std::move(rq));
}

// Not a coroutine: it hands over the frame of the one below.
boost::asio::awaitable<dorv::Result<HttpResponse>> send_api_request(std::string_view relay_url,
                                                                    std::string_view api_token,
                                                                    ApiRequest request) {
  return send_api_request(http_client(), relay_url, api_token, std::move(request));
}

}  // namespace dorv_http
