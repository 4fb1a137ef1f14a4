/*
 * Keeps one small text file per device that records which local port a tunnel listens on and which
 * process owns it. The writer stores its own port and process id, and a later process reads them
 * back, parses them strictly and then tests the listener itself. The file is only a hint: a
 * missing, oversized or malformed one counts as no tunnel.
 */
#include "main/tunnel_ports.hpp"

#include <charconv>
#include <fstream>
#include <string>

#include "dorv/platform/loopback_listener.hpp"
#include "main/rdp_file.hpp"

namespace dorv::main {

namespace fs = std::filesystem;

namespace {

std::string_view trim(std::string_view s) {
  const char* ws = " \t\r\n\f\v";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// The whole text must be the number: "80x" stops before the end and "65536" overflows a 16-bit
// port, so both give none.
template <class T>
std::optional<T> parse_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<std::string> read_text(const fs::path& p, std::size_t limit) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  // One byte more than the limit is asked for, so a file that is too long shows itself instead of
  // being cut to a plausible prefix.
  std::string out(limit + 1, '\0');
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  out.resize(static_cast<std::size_t>(in.gcount()));
  if (out.size() > limit) return std::nullopt;
  return out;
}

}  // namespace

fs::path tunnel_port_file(const fs::path& config_path, std::string_view device_id) {
  return tunnels_dir(config_path) / std::string(device_id);
}

std::optional<PortFile> parse_port_file(std::string_view text) {
  text = trim(text);
  size_t nl = text.find_first_of(" \t\r\n");
  std::string_view port_text = text.substr(0, nl);
  // std::from_chars accepts no leading plus, so one is removed here: "+8022\n41" gives port 8022
  // and pid 41.
  if (!port_text.empty() && port_text[0] == '+') port_text.remove_prefix(1);
  if (!port_text.empty() && port_text[0] == '+') return std::nullopt;
  auto port = parse_number<std::uint16_t>(port_text);
  if (!port) return std::nullopt;
  PortFile out{*port, std::nullopt};
  if (nl != std::string_view::npos) {
    auto pid = parse_number<int>(trim(text.substr(nl)));
    if (!pid || *pid <= 0) return std::nullopt;
    out.pid = *pid;
  }
  return out;
}

void write_port_file(const fs::path& config_path, std::string_view device_id, std::uint16_t port) {
  std::error_code ec;
  fs::create_directories(tunnels_dir(config_path), ec);
  std::ofstream out(tunnel_port_file(config_path, device_id), std::ios::binary | std::ios::trunc);
  if (out) out << port << '\n' << dorv::platform::this_process_id();
}

void remove_port_file(const fs::path& config_path, std::string_view device_id) {
  std::error_code ec;
  fs::remove(tunnel_port_file(config_path, device_id), ec);
}

bool listener_is_own_dorv(std::uint16_t port, int pid) {
  return dorv::platform::loopback_listener_held_by_this_program(port, pid);
}

std::optional<std::uint16_t> existing_tunnel_port(const fs::path& config_path, std::string_view device_id) {
  auto text = read_text(tunnel_port_file(config_path, device_id), 64);
  if (!text) return std::nullopt;
  auto file = parse_port_file(*text);
  // A file without the owner's process id cannot be checked, so it is not trusted.
  if (!file || !file->pid) return std::nullopt;
  // Ownership is checked before the connect below, so no connection is made to another program's
  // listener.
  if (!listener_is_own_dorv(file->port, *file->pid)) return std::nullopt;
  if (!dorv::platform::loopback_port_answers(file->port, std::chrono::seconds(1))) return std::nullopt;
  return file->port;
}

}  // namespace dorv::main
