// The rtnetlink request and reply exchange shared by the link, address and route calls.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include <linux/netlink.h>

#include "dorv/common/error.hpp"

namespace dorv::platform::nl {

// A request under construction: the netlink header, the family header, then attributes.
class Request {
 public:
  Request(std::uint16_t type, std::uint16_t flags, const void* family_hdr, std::size_t family_len);
  void attr(std::uint16_t type, const void* data, std::size_t len);
  void attr_u32(std::uint16_t type, std::uint32_t v) { attr(type, &v, sizeof v); }
  std::span<const std::uint8_t> bytes();

 private:
  std::vector<std::uint8_t> buf_;
};

// A fresh NETLINK_ROUTE socket (close-on-exec), or the error.
dorv::Result<int> open_socket();
// Sends the request with an acknowledgement asked for and waits for it: the kernel's errno
// becomes the error.
dorv::Result<void> transact(int fd, Request& req);
// Sends a dump request and hands every reply message to `each` until the dump ends.
dorv::Result<void> dump(int fd, Request& req, const std::function<void(const nlmsghdr*)>& each);

}  // namespace dorv::platform::nl
