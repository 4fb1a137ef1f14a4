// TUN adapters: /dev/net/tun in TUN mode without packet information, so every read and write is
// exactly one IP packet. Root (CAP_NET_ADMIN) only.
#pragma once

#include <string>

#include "dorv/common/error.hpp"

namespace dorv::platform {

struct TunHandle {
  int fd = -1;       // non-blocking, close-on-exec; the adapter lives as long as it is open
  std::string name;  // the name the kernel gave it
};

// Creates an adapter named after `pattern` ("dorv%d" takes the first free number).
dorv::Result<TunHandle> open_tun(const std::string& pattern);

}  // namespace dorv::platform
