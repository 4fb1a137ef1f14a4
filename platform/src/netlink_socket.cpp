/*
 * Builds rtnetlink messages in a byte buffer and exchanges them with the kernel. A Request starts
 * with its headers and grows by attributes; transact or dump then completes the header, sends the
 * buffer and reads until a reply with the same sequence number ends the exchange. The sequence
 * counter is shared by all sockets of the process. A socket from open_socket belongs to the
 * caller, who must close it.
 */
#include "netlink_socket.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace dorv::platform::nl {
namespace {
std::atomic<std::uint32_t> g_seq{1};

dorv::Result<void> send_all(int fd, std::span<const std::uint8_t> b) {
  sockaddr_nl to{};
  // The port id stays 0, which addresses the kernel.
  to.nl_family = AF_NETLINK;
  const ssize_t n = ::sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  if (n < 0) return dorv::Error(dorv::os_error(errno).context("sending a netlink request"));
  return {};
}

// Reads replies for `seq`; `each` sees the data messages; an error message ends it.
dorv::Result<void> read_replies(int fd, std::uint32_t seq, bool multi, const std::function<void(const nlmsghdr*)>& each) {
  std::vector<std::uint8_t> buf(1 << 16);
  for (;;) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return dorv::Error(dorv::os_error(errno).context("reading a netlink reply"));
    }
    std::size_t off = 0;
    const auto got = static_cast<std::size_t>(n);
    while (off + sizeof(nlmsghdr) <= got) {
      const auto* h = reinterpret_cast<const nlmsghdr*>(buf.data() + off);
      // A length below the header size could keep the walk from moving on, and one above the
      // remaining bytes would lead reads past the received data.
      if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > got - off) return dorv::Error("malformed netlink reply");
      off += NLMSG_ALIGN(h->nlmsg_len);
      // Replies to an earlier request on the same socket are passed over.
      if (h->nlmsg_seq != seq) continue;
      if (h->nlmsg_type == NLMSG_ERROR) {
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return dorv::Error("short netlink error reply");
        const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        // An error message with code 0 is the acknowledgement; real errors arrive as negated errno
        // values.
        if (e->error == 0) return {};
        return dorv::os_error(-e->error);
      }
      if (h->nlmsg_type == NLMSG_DONE) return {};
      each(h);
      if (!multi) return {};
    }
  }
}
}  // namespace

Request::Request(std::uint16_t type, std::uint16_t flags, const void* family_hdr, std::size_t family_len) {
  buf_.resize(NLMSG_LENGTH(family_len));
  auto* h = reinterpret_cast<nlmsghdr*>(buf_.data());
  h->nlmsg_type = type;
  h->nlmsg_flags = static_cast<std::uint16_t>(flags | NLM_F_REQUEST);
  std::memcpy(buf_.data() + NLMSG_HDRLEN, family_hdr, family_len);
  buf_.resize(NLMSG_ALIGN(buf_.size()));
}

void Request::attr(std::uint16_t type, const void* data, std::size_t len) {
  const std::size_t at = buf_.size();
  // The buffer grows by the padded size, while nla_len leaves the padding out: a 5-byte value
  // gives nla_len 9 and takes 12 bytes.
  buf_.resize(at + NLA_ALIGN(NLA_HDRLEN + len));
  auto* a = reinterpret_cast<nlattr*>(buf_.data() + at);
  a->nla_type = type;
  a->nla_len = static_cast<std::uint16_t>(NLA_HDRLEN + len);
  std::memcpy(buf_.data() + at + NLA_HDRLEN, data, len);
}

std::span<const std::uint8_t> Request::bytes() {
  // The length is known only after the last attribute. The span points into buf_, so adding an
  // attribute later may leave it dangling.
  reinterpret_cast<nlmsghdr*>(buf_.data())->nlmsg_len = static_cast<std::uint32_t>(buf_.size());
  return buf_;
}

dorv::Result<int> open_socket() {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return dorv::Error(dorv::os_error(errno).context("opening a netlink socket"));
  sockaddr_nl me{};
  me.nl_family = AF_NETLINK;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me) < 0) {
    // close may overwrite errno, so it is saved first.
    const int e = errno;
    ::close(fd);
    return dorv::Error(dorv::os_error(e).context("binding a netlink socket"));
  }
  return fd;
}

dorv::Result<void> transact(int fd, Request& req) {
  auto b = req.bytes();
  // The span is a view of the request's own buffer, so these header changes are part of what is
  // sent.
  auto* h = reinterpret_cast<nlmsghdr*>(const_cast<std::uint8_t*>(b.data()));
  h->nlmsg_flags |= NLM_F_ACK;
  h->nlmsg_seq = g_seq++;
  DORV_TRY(send_all(fd, b));
  return read_replies(fd, h->nlmsg_seq, false, [](const nlmsghdr*) {});
}

dorv::Result<void> dump(int fd, Request& req, const std::function<void(const nlmsghdr*)>& each) {
  auto b = req.bytes();
  auto* h = reinterpret_cast<nlmsghdr*>(const_cast<std::uint8_t*>(b.data()));
  h->nlmsg_flags |= NLM_F_DUMP;
  h->nlmsg_seq = g_seq++;
  DORV_TRY(send_all(fd, b));
  // With multi set, data messages do not end the reading; NLMSG_DONE or an error does.
  return read_replies(fd, h->nlmsg_seq, true, each);
}

}  // namespace dorv::platform::nl
