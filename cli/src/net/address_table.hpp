// The virtual address table: which IPv4 address of the virtual block each device name has, kept
// across runs in `net-ips.json` ({"names": {NAME: address as u32}}). Names are matched with their
// ASCII letters in either case; names read from the file are written back as they were spelled.
//
// Several processes (`net up`, `net ip`, `proxy`) may share the file. A new address is therefore
// handed out only under an exclusive lock on `net-ips.lock` beside it, after the file has been read
// again, so no two processes give one address to two names; the file is replaced whole through a
// temporary file.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dorv/runtime/clock.hpp"
#include "dorv/net/netconfig.hpp"

namespace dorv_cli::net {

using Ipv4 = boost::asio::ip::address_v4;

// The name with its ASCII letters lower-cased, everything else unchanged.
std::string name_key(std::string_view name);

// The pairs of a `net-ips.json` text in file order (a name given twice: the last one counts), or
// none when the text is not such a file (not JSON, "names" missing or not an object, a value that
// is not an integer from 0 to 4294967295).
std::optional<std::vector<std::pair<std::string, std::uint32_t>>> parse_table_file(std::string_view text);

struct TableState {
  dorv_net::config::NetConfig config;
  std::filesystem::path path;                  // net-ips.json
  std::map<std::string, Ipv4> by_name;         // spelling as stored
  std::map<std::uint32_t, std::string> by_ip;  // address to spelling
  std::map<std::string, std::string> by_key;   // name_key(spelling) to spelling
  std::uint32_t next = 0;                      // next candidate; starts at the first device address
};

// An empty table for `config` whose file is `path`.
TableState empty_table(const dorv_net::config::NetConfig& config, std::filesystem::path path);

// Adds a pair read from a file unless its address lies outside the block or is reserved, or the
// name or the address is taken already. True when added.
bool add_loaded_pair(TableState& table, const std::string& name, std::uint32_t addr);

// The table's address for the name, its ASCII letters in either case.
std::optional<Ipv4> lookup_address(const TableState& table, std::string_view name);

// Hands the next free address of the block to `key`, or none once the block is exhausted.
std::optional<Ipv4> allocate_address(TableState& table, const std::string& key);

// The file text: pretty JSON with two-space indentation, no final line break.
std::string table_file_text(const TableState& table);

// Reads `path` into a fresh table; a missing or unreadable file gives an empty one.
TableState load_table(const dorv_net::config::NetConfig& config, std::filesystem::path path);

// The address of `key` after a new look at the file: another process may have given it one
// already; otherwise a new address, which is saved. None when the block is exhausted. A save that
// fails leaves the address in memory.
boost::asio::awaitable<std::optional<Ipv4>> assign_address(TableState& table, std::string key, dorv::rt::Clock& clock);

}  // namespace dorv_cli::net
