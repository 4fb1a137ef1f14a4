/*
 * Calls the relay's HTTP API for devices: each public call builds its path and, where needed, a
 * JSON body, awaits send_api_request and turns the reply into a value or an error. The three
 * reading calls share get_record, while those that return no value check only the status and leave
 * the reply body alone. A failed send is passed on before a status is looked at, and a bad status
 * is mapped by the call's own error function before a body is decoded. request_updates works in
 * batches and reports partial progress instead of a plain result.
 */
#include "api/devices.hpp"

#include "dorv/http/request.hpp"

namespace dorv_cli::api {
namespace {

namespace json = dorv::json;

// Puts the id into the path through path_segment but appends `rest` unchanged, so a caller with a
// variable part in `rest` must pass that part through path_segment first, as set_service_enabled
// does with the service name.
std::string device_path(const std::string& device_id, std::string_view rest = {}) {
  return "/api/devices/" + path_segment(device_id) + std::string(rest);
}

// The strings are taken by value because they must live in the coroutine's frame: the caller's own
// may be gone by the time the request resumes.
template <class T>
boost::asio::awaitable<dorv::Result<T>> get_record(std::string relay_url, std::string api_token,
                                                   std::string path, dorv::Error (*on_status)(std::uint16_t)) {
  DORV_CO_TRY_AS(HttpResponse reply,
                 co_await send_api_request(relay_url, api_token, {Method::Get, std::move(path), std::nullopt, true}));
  if (!is_success(reply.status)) co_return on_status(reply.status);
  // `if constexpr` compiles only the branch that fits T, so the device list goes to its own
  // decoder and the other records go to decode_reply.
  if constexpr (std::is_same_v<T, DeviceList>) {
    co_return decode_device_list(reply.body);
  } else {
    co_return decode_reply<T>(reply.body);
  }
}

}  // namespace

// The three readers below are plain functions that hand over the frame of get_record.
boost::asio::awaitable<dorv::Result<DeviceList>> list_devices(std::string relay_url, std::string api_token) {
  return get_record<DeviceList>(std::move(relay_url), std::move(api_token), "/api/devices",
                                            &list_devices_status_error);
}

boost::asio::awaitable<dorv::Result<DeviceDetail>> get_device(std::string relay_url, std::string api_token,
                                                              std::string device_id) {
  return get_record<DeviceDetail>(std::move(relay_url), std::move(api_token), device_path(device_id),
                                              &get_device_status_error);
}

boost::asio::awaitable<dorv::Result<DeviceServices>> device_services(std::string relay_url,
                                                                     std::string api_token,
                                                                     std::string device_id) {
  return get_record<DeviceServices>(std::move(relay_url), std::move(api_token),
                                                device_path(device_id, "/services"),
                                                &device_services_status_error);
}

boost::asio::awaitable<dorv::Result<void>> set_service_enabled(std::string relay_url, std::string api_token,
                                                               std::string device_id,
                                                               std::string service_name,
                                                               std::string service_type, bool enabled) {
  auto body = json::Value::object();
  body.set("enabled", json::Value::boolean(enabled));
  body.set("type", json::Value::string(std::move(service_type)));
  std::string path = device_path(device_id, "/services/" + path_segment(service_name) + "/enabled");
  DORV_CO_TRY_AS(HttpResponse reply, co_await send_api_request(relay_url, api_token,
                                                               {Method::Post, std::move(path),
                                                                json::to_string(body), false}));
  // service_name was only read for the path above, so it is still intact for this error;
  // service_type was moved from and must not be used again.
  if (!is_success(reply.status)) co_return set_service_enabled_status_error(reply.status, service_name);
  co_return dorv::Ok{};
}

boost::asio::awaitable<dorv::Result<void>> vouch_device(std::string relay_url, std::string api_token,
                                                        std::string device_id, std::string signature) {
  auto body = json::Value::object();
  body.set("sig", json::Value::string(std::move(signature)));
  DORV_CO_TRY_AS(HttpResponse reply,
                 co_await send_api_request(relay_url, api_token,
                                           {Method::Post, device_path(device_id, "/vouch"), json::to_string(body), false}));
  if (!is_success(reply.status)) co_return vouch_device_status_error(reply.status);
  co_return dorv::Ok{};
}

boost::asio::awaitable<dorv::Result<void>> revoke_device(std::string relay_url, std::string api_token,
                                                         std::string device_id) {
  DORV_CO_TRY_AS(HttpResponse reply,
                 co_await send_api_request(relay_url, api_token,
                                           {Method::Post, device_path(device_id, "/revoke"), std::nullopt, false}));
  if (!is_success(reply.status)) co_return revoke_device_status_error(reply.status);
  co_return dorv::Ok{};
}

// Sends the ids in order, at most kUpdateBatchSize to a request. With a batch size of 2, five ids
// would go as [0, 2), [2, 4) and [4, 5). An empty list sends nothing and returns the outcome as
// constructed. The batch size must be above zero, or the loop would not advance.
boost::asio::awaitable<UpdateRequestOutcome> request_updates(std::string relay_url, std::string api_token,
                                                             std::vector<std::string> device_ids) {
  UpdateRequestOutcome out;
  for (std::size_t start = 0; start < device_ids.size(); start += kUpdateBatchSize) {
    std::size_t end = std::min(device_ids.size(), start + kUpdateBatchSize);
    auto ids = json::Value::array();
    for (std::size_t i = start; i < end; ++i) ids.push(json::Value::string(device_ids[i]));
    auto body = json::Value::object();
    body.set("deviceIds", std::move(ids));
    auto reply = co_await send_api_request(relay_url, api_token,
                                           {Method::Post, "/api/devices/update", json::to_string(body), true});
    // The first failure of whatever sort ends the loop: results of earlier batches stay in `out`
    // beside the failure, and the ids of later batches are not sent.
    if (!reply) {
      out.failure = std::move(reply).error();
      co_return out;
    }
    if (!is_success(reply->status)) {
      out.failure = request_updates_status_error(reply->status);
      co_return out;
    }
    auto decoded = decode_reply<UpdateRequestResponse>(reply->body);
    if (!decoded) {
      out.failure = std::move(decoded).error();
      co_return out;
    }
    for (auto& r : decoded->results) out.results.push_back(std::move(r));
  }
  co_return out;
}

}  // namespace dorv_cli::api
