// What the relay API client takes from the HTTP library: the request pattern and its replies.
#pragma once

#include "dorv/http/http_client.hpp"
#include "dorv/http/request.hpp"

namespace dorv_cli::api {

using dorv_http::ApiRequest;
using dorv_http::base_url;
using dorv_http::decode_error;
using dorv_http::decode_reply;
using dorv_http::HttpResponse;
using dorv_http::is_success;
using dorv_http::Method;
using dorv_http::path_segment;
using dorv_http::send_api_request;
using dorv_http::status_error;

}  // namespace dorv_cli::api
