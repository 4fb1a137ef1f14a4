#include "main/prepare_session.hpp"

#include <cstdio>

#include "device_cache/device_cache.hpp"
#include "main/resolve_device.hpp"
#include "main/turn_creds_task.hpp"
#include "dorv/session/relay.hpp"

namespace dorv::main {

namespace op = dorv_session;

boost::asio::awaitable<dorv::Result<PreparedSession>> prepare_operator_session(std::filesystem::path config_path,
                                                                               dorv_session::config::Config cfg,
                                                                               std::string device) {
  using Out = dorv::Result<PreparedSession>;
  auto turn_cache = dorv_cli::turn_creds::for_relay(config_path, cfg.relay_url);
  // Started first so its request runs while the device is resolved and the relay reached. When
  // the preparation fails early the task is left to finish and store what it fetched.
  auto turn_task = fetch_turn_creds_task(turn_cache, cfg.relay_url, cfg.api_token);

  auto resolved = co_await resolve_device(config_path, cfg, device);
  if (!resolved.ok()) co_return Out(std::move(resolved).error());
  std::string device_id = resolved->id;

  auto socket = co_await op::connect_relay(cfg.relay_url, cfg.api_token, device_id);
  if (!socket.ok()) {
    if (!resolved->from_cache) co_return Out(std::move(socket).error());
    // The cached id may be stale (the device was enrolled again): one repair attempt.
    dorv::Error first = std::move(socket).error();
    dorv_cli::device_cache::forget(dorv_cli::device_cache::path(config_path), cfg.relay_url, device);
    auto again = co_await resolve_device(config_path, cfg, device);
    if (!again.ok()) co_return Out(std::move(again).error());
    if (again->id == device_id) co_return Out(std::move(first));
    std::fprintf(stderr, "device '%s' has a new id on the relay; reconnecting\n", device.c_str());
    device_id = again->id;
    socket = co_await op::connect_relay(cfg.relay_url, cfg.api_token, device_id);
    if (!socket.ok()) co_return Out(std::move(socket).error());
  }

  auto context = op::session_context(cfg.relay_url, device_id, cfg.api_token, config_path);
  if (!context.ok()) co_return Out(std::move(context).error());

  PreparedSession out{std::move(*socket), std::move(device_id), std::move(*context), std::move(turn_cache),
                      std::move(turn_task)};
  co_return Out(std::move(out));
}

}  // namespace dorv::main
