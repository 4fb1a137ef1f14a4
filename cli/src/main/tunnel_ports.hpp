// The port file of a running `connect` to a device's ssh service, and the check that lets `ssh`
// and `scp` reuse that tunnel: only a listener that belongs to this user's own dorv process (the
// one the port file names) is trusted, never whatever happens to listen on a stale port.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace dorv::main {

// The tunnels folder joined with the device id.
std::filesystem::path tunnel_port_file(const std::filesystem::path& config_path, std::string_view device_id);

struct PortFile {
  std::uint16_t port = 0;
  std::optional<int> pid;  // the dorv process that listens on it
};
// "PORT" or "PORT\nPID" with white space trimmed; "+" may lead the port. None when malformed.
std::optional<PortFile> parse_port_file(std::string_view text);
// Writes "PORT\nPID" for this process (creating the folder); failures are ignored.
void write_port_file(const std::filesystem::path& config_path, std::string_view device_id, std::uint16_t port);
void remove_port_file(const std::filesystem::path& config_path, std::string_view device_id);

// True when a socket listening on 127.0.0.1:port belongs to this user, is held open by `pid`, and
// `pid` runs the same program as this process.
bool listener_is_own_dorv(std::uint16_t port, int pid);

// The port of a running tunnel to the device that answers a connect within 1 s and passes the
// ownership check, or none.
std::optional<std::uint16_t> existing_tunnel_port(const std::filesystem::path& config_path, std::string_view device_id);

}  // namespace dorv::main
