// TUN adapters: /dev/net/tun in TUN mode without packet information, so every read and write is
// exactly one IP packet. Root (CAP_NET_ADMIN) only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "dorv/common/error.hpp"

namespace dorv::platform {

struct TunHandle {
  int fd = -1;       // non-blocking, close-on-exec; the adapter lives as long as it is open
  std::string name;  // the name the kernel gave it
};

// Creates an adapter named after `pattern` ("dorv%d" takes the first free number).
// Whether the kernel offers TUN devices at all (its device node is there).
bool tun_driver_present();

dorv::Result<TunHandle> open_tun(const std::string& pattern);

// One packet from the adapter into `buf`: its size, none while no packet waits, or an error (a
// packet larger than `buf` is one: "packet of more than {} bytes from the TUN adapter").
dorv::Result<std::optional<std::size_t>> tun_read(int fd, std::span<std::uint8_t> buf);
// One packet to the adapter, whole: done, none while the adapter cannot take it, or an error.
dorv::Result<std::optional<std::size_t>> tun_write(int fd, std::span<const std::uint8_t> packet);

}  // namespace dorv::platform
