// Link state, MTU and addresses of an adapter.
#include <arpa/inet.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "dorv/platform/netlink.hpp"
#include "netlink_socket.hpp"

namespace dorv::platform {
namespace {

// Opens a socket, runs one request, closes the socket.
dorv::Result<void> one_request(nl::Request& req) {
  DORV_TRY_AS(int fd, nl::open_socket());
  // The result is kept so that the socket is closed on success and failure alike.
  auto r = nl::transact(fd, req);
  ::close(fd);
  return r;
}

}  // namespace

IpAddr IpAddr::v4_of(std::array<std::uint8_t, 4> b) {
  IpAddr a;
  // IPv4 uses the first 4 bytes; to_string and add_address go by v6 to decide how many to read.
  std::memcpy(a.bytes.data(), b.data(), 4);
  return a;
}

std::string IpAddr::to_string() const {
  // The buffer fits the longest text of either family, and its zero fill yields an empty string if
  // the conversion fails.
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
  return buf;
}

dorv::Result<std::uint32_t> link_index(const std::string& name) {
  const unsigned idx = ::if_nametoindex(name.c_str());
  if (idx == 0) return dorv::Error(dorv::os_error(errno).context("no interface `" + name + "`"));
  return static_cast<std::uint32_t>(idx);
}

dorv::Result<void> set_link_mtu(std::uint32_t index, std::uint32_t mtu) {
  ifinfomsg ifi{};
  ifi.ifi_family = AF_UNSPEC;
  ifi.ifi_index = static_cast<int>(index);
  // Without NLM_F_CREATE the request changes the existing link with this index and cannot make a
  // new one.
  nl::Request req(RTM_NEWLINK, 0, &ifi, sizeof ifi);
  req.attr_u32(IFLA_MTU, mtu);
  return one_request(req);
}

dorv::Result<void> set_link_up(std::uint32_t index) {
  ifinfomsg ifi{};
  ifi.ifi_family = AF_UNSPEC;
  ifi.ifi_index = static_cast<int>(index);
  ifi.ifi_flags = IFF_UP;
  // ifi_change is the mask of flags to alter, so the link's other flags stay as they are.
  ifi.ifi_change = IFF_UP;
  nl::Request req(RTM_NEWLINK, 0, &ifi, sizeof ifi);
  return one_request(req);
}

dorv::Result<void> add_address(std::uint32_t index, const IpAddr& addr, std::uint8_t prefix) {
  ifaddrmsg ifa{};
  ifa.ifa_family = addr.v6 ? AF_INET6 : AF_INET;
  ifa.ifa_prefixlen = prefix;
  ifa.ifa_index = index;
  ifa.ifa_scope = RT_SCOPE_UNIVERSE;
  if (addr.v6) ifa.ifa_flags = IFA_F_NODAD;  // no duplicate detection on a point-to-point adapter
  // NLM_F_EXCL makes an address that is already present an error (EEXIST) instead of a silent
  // success.
  nl::Request req(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL, &ifa, sizeof ifa);
  const std::size_t len = addr.v6 ? 16 : 4;
  req.attr(IFA_LOCAL, addr.bytes.data(), len);
  // On a point-to-point link IFA_ADDRESS names the far end; repeating the local address means that
  // no separate peer is set.
  req.attr(IFA_ADDRESS, addr.bytes.data(), len);
  return one_request(req);
}

}  // namespace dorv::platform
