// The machine's network interfaces with their addresses, one entry per interface address, in the
// order the system lists them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "dorv/common/error.hpp"

namespace dorv::platform {

struct InterfaceAddr {
  enum class Family : std::uint8_t { None, V4, V6 };
  std::string name;
  Family family = Family::None;       // None: the entry carries no IP address
  std::array<std::uint8_t, 16> ip{};  // IPv4 in the first 4 bytes
  bool has_netmask = false;
  std::array<std::uint8_t, 16> netmask{};  // same layout as `ip`, when the system gives one
};

dorv::Result<std::vector<InterfaceAddr>> interface_addrs();

}  // namespace dorv::platform
