// The main routing table through rtnetlink.
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "dorv/platform/netlink.hpp"
#include "netlink_socket.hpp"

namespace dorv::platform {
namespace {

IpAddr addr_from(const rtattr* a, bool v6) {
  IpAddr out;
  out.v6 = v6;
  const std::size_t want = v6 ? 16 : 4;
  // A payload too short for the family leaves the address at its initial bytes instead of reading
  // past the attribute.
  if (RTA_PAYLOAD(a) >= want) std::memcpy(out.bytes.data(), RTA_DATA(a), want);
  return out;
}

nl::Request route_request(std::uint16_t type, std::uint16_t flags, const Route& r, bool wildcard = false) {
  rtmsg rtm{};
  rtm.rtm_family = r.destination.v6 ? AF_INET6 : AF_INET;
  rtm.rtm_dst_len = r.prefix;
  rtm.rtm_table = RT_TABLE_MAIN;
  rtm.rtm_protocol = RTPROT_BOOT;
  // A route without a gateway reaches its destination directly on the link, which is what the link
  // scope says.
  rtm.rtm_scope = r.gateway ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK;
  rtm.rtm_type = RTN_UNICAST;
  // In a delete request these two values make the kernel leave protocol and scope out of the
  // comparison.
  if (wildcard) {
    rtm.rtm_protocol = RTPROT_UNSPEC;
    rtm.rtm_scope = RT_SCOPE_NOWHERE;
  }
  nl::Request req(type, flags, &rtm, sizeof rtm);
  const std::size_t len = r.destination.v6 ? 16 : 4;
  req.attr(RTA_DST, r.destination.bytes.data(), len);
  if (r.gateway) req.attr(RTA_GATEWAY, r.gateway->bytes.data(), len);
  // Interface and metric are sent only when set, so a removal without them is not narrowed by
  // them.
  if (r.interface_index) req.attr_u32(RTA_OIF, *r.interface_index);
  if (r.metric) req.attr_u32(RTA_PRIORITY, *r.metric);
  return req;
}

}  // namespace

dorv::Result<RouteTable> RouteTable::open() {
  DORV_TRY_AS(int fd, nl::open_socket());
  // The RouteTable takes over the socket, and its destructor closes it.
  return RouteTable(fd);
}

RouteTable::~RouteTable() {
  if (fd_ >= 0) ::close(fd_);
}

dorv::Result<std::vector<Route>> RouteTable::list() {
  std::vector<Route> out;
  // Each family needs its own dump; IPv4 routes come first, and a failure in either drops the
  // whole list.
  for (int family : {AF_INET, AF_INET6}) {
    rtmsg rtm{};
    rtm.rtm_family = static_cast<unsigned char>(family);
    nl::Request req(RTM_GETROUTE, 0, &rtm, sizeof rtm);
    DORV_TRY(nl::dump(fd_, req, [&](const nlmsghdr* h) {
      if (h->nlmsg_type != RTM_NEWROUTE || h->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return;
      const auto* m = static_cast<const rtmsg*>(NLMSG_DATA(h));
      // The dump may also bring other tables and local or broadcast entries, which are filtered
      // out here.
      if (m->rtm_table != RT_TABLE_MAIN || m->rtm_type != RTN_UNICAST) return;
      const bool v6 = m->rtm_family == AF_INET6;
      Route r;
      // A default route carries no RTA_DST, so the family is set beforehand; the route then keeps
      // prefix 0 and the initial address.
      r.destination.v6 = v6;
      r.prefix = m->rtm_dst_len;
      int len = static_cast<int>(RTM_PAYLOAD(h));
      // RTA_NEXT also lowers len by the aligned size of the attribute, and RTA_OK ends the loop
      // when too little is left.
      for (auto* a = RTM_RTA(m); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
        switch (a->rta_type) {
          case RTA_DST: r.destination = addr_from(a, v6); break;
          case RTA_GATEWAY: r.gateway = addr_from(a, v6); break;
          case RTA_OIF:
            if (RTA_PAYLOAD(a) >= 4) r.interface_index = *static_cast<const std::uint32_t*>(RTA_DATA(a));
            break;
          case RTA_PRIORITY:
            if (RTA_PAYLOAD(a) >= 4) r.metric = *static_cast<const std::uint32_t*>(RTA_DATA(a));
            break;
          default: break;
        }
      }
      out.push_back(r);
    }));
  }
  return out;
}

dorv::Result<void> RouteTable::add(const Route& route) {
  // A route that already exists makes this fail with EEXIST; it is not replaced.
  auto req = route_request(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, route);
  return nl::transact(fd_, req);
}

dorv::Result<void> RouteTable::remove(const Route& route) {
  // Any protocol and scope, as the kernel's own connected route must match too.
  auto req = route_request(RTM_DELROUTE, 0, route, /*wildcard=*/true);
  return nl::transact(fd_, req);
}

}  // namespace dorv::platform
