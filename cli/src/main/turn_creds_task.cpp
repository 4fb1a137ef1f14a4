/*
 * Gets relay credentials in a spawned task, from the cache if it can and otherwise by one request.
 * The caller gets the task at once and awaits it later.
 */
#include "main/turn_creds_task.hpp"

namespace dorv::main {
namespace {

// Parameters are taken by value so that they live in the coroutine frame while the request is
// suspended.
boost::asio::awaitable<std::optional<dorv_turn::TurnSettings>> fetch(dorv_cli::turn_creds::TurnCredsCache cache,
                                                                     std::string relay_url, std::string api_token) {
  if (auto cached = dorv_cli::turn_creds::cached_for(cache)) co_return cached;
  auto fetched = co_await dorv_cli::api::turn_credentials(std::move(relay_url), std::move(api_token));
  if (!fetched) co_return std::nullopt;
  // Storing comes first because the next line moves the value out.
  dorv_cli::turn_creds::store(cache, *fetched);
  co_return std::move(fetched).value();
}

}  // namespace

dorv::rt::Task<std::optional<dorv_turn::TurnSettings>> fetch_turn_creds_task(
    dorv_cli::turn_creds::TurnCredsCache cache, std::string relay_url, std::string api_token) {
  return dorv::rt::spawn("turn credentials task", fetch(std::move(cache), std::move(relay_url), std::move(api_token)));
}

}  // namespace dorv::main
