/*
 * Sends and receives runs of UDP datagrams of one size, of which the last may be shorter, laid end
 * to end in one buffer. For more than one datagram udp_send_segments asks the kernel to cut the
 * buffer up in a single sendmsg, and falls back to sendmmsg when that is refused; the refusal is
 * remembered for the whole process. udp_receive_segments is the counterpart and reports the size
 * to cut at. In a result, value counts datagrams after a send but bytes after a receive.
 */
#include "dorv/platform/udp_batch.hpp"

#include <errno.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace dorv::platform {

namespace {
// Cleared the first time the kernel refuses segmentation offload.
std::atomic<bool> g_gso_usable{true};
constexpr std::size_t kMaxSegments = 64;  // the kernel's own limit per send
constexpr std::size_t kMaxGsoBytes = 65507;  // the largest UDP payload over IPv4
}  // namespace

// Lets the kernel join datagrams into one receive. False means the option was refused, and each
// receive then returns a single datagram.
bool udp_enable_gro(int fd) {
  int on = 1;
  return ::setsockopt(fd, IPPROTO_UDP, UDP_GRO, &on, sizeof on) == 0;
}

UdpBatchResult udp_send_segments(int fd, const sockaddr* to, socklen_t to_len, std::span<const std::uint8_t> data,
                                 std::size_t segment) {
  // Rounds up: 3000 bytes in segments of 1200 give (3000 + 1199) / 1200 = 3 datagrams, of 1200,
  // 1200 and 600 bytes.
  const std::size_t count = segment == 0 ? 0 : (data.size() + segment - 1) / segment;
  if (count == 0) return {};
  // One offloaded send carries at most 64 segments and one UDP datagram's worth of bytes: split
  // anything larger, since the kernel refuses it whole.
  const std::size_t per_send = std::min(kMaxSegments, kMaxGsoBytes / segment);
  // With segment 1200, per_send is 65507 / 1200 = 54, so 100 segments go out as 54 and then 46.
  // Slices start at multiples of segment, which keeps the datagram boundaries where they were.
  if (count > per_send && per_send > 1) {
    long done = 0;
    for (std::size_t off = 0; off < data.size(); off += per_send * segment) {
      auto r = udp_send_segments(fd, to, to_len, data.subspan(off, std::min(per_send * segment, data.size() - off)),
                                 segment);
      // An error after some datagrams have gone is left out, and the caller gets the count alone.
      if (r.error) return done ? UdpBatchResult{done, 0} : r;
      done += r.value;
    }
    return {done, 0};
  }
  // Relaxed order is enough, as the flag guards no other data.
  if (count > 1 && count <= kMaxSegments && g_gso_usable.load(std::memory_order_relaxed)) {
    iovec iov{const_cast<std::uint8_t*>(data.data()), data.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
    msghdr msg{};
    msg.msg_name = const_cast<sockaddr*>(to);
    msg.msg_namelen = to_len;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    const auto seg = static_cast<std::uint16_t>(segment);
    std::memcpy(CMSG_DATA(cm), &seg, sizeof seg);
    const ssize_t n = ::sendmsg(fd, &msg, 0);
    if (n >= 0) return {static_cast<long>(count), 0};
    const int err = errno;
    // Other errors, such as EAGAIN, say nothing about offload and go to the caller at once.
    if (err != EIO && err != EINVAL && err != ENOPROTOOPT && err != EOPNOTSUPP) return {0, err};
    // The device or kernel cannot segment: one datagram at a time from now on.
    g_gso_usable.store(false, std::memory_order_relaxed);
  }
  // One sendmmsg for the whole batch.
  mmsghdr msgs[kMaxSegments];
  iovec iovs[kMaxSegments];
  std::size_t done = 0;
  while (done < count) {
    const std::size_t batch = std::min(count - done, kMaxSegments);
    for (std::size_t i = 0; i < batch; ++i) {
      const std::size_t off = (done + i) * segment;
      iovs[i] = {const_cast<std::uint8_t*>(data.data() + off), std::min(segment, data.size() - off)};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_name = const_cast<sockaddr*>(to);
      msgs[i].msg_hdr.msg_namelen = to_len;
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    const int n = ::sendmmsg(fd, msgs, static_cast<unsigned>(batch), 0);
    if (n < 0) return {static_cast<long>(done), done ? 0 : errno};
    done += static_cast<std::size_t>(n);
    if (static_cast<std::size_t>(n) < batch) break;
  }
  return {static_cast<long>(done), 0};
}

UdpBatchResult udp_receive_segments(int fd, std::span<std::uint8_t> buf, std::size_t* segment, sockaddr_storage* from,
                                    socklen_t* from_len) {
  iovec iov{buf.data(), buf.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_name = from;
  msg.msg_namelen = sizeof *from;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  const ssize_t n = ::recvmsg(fd, &msg, 0);
  if (n < 0) return {0, errno};
  *from_len = msg.msg_namelen;
  *segment = static_cast<std::size_t>(n);
  // Without a UDP_GRO message the whole read is one datagram. With one, 3000 bytes and seg 1200
  // mean datagrams of 1200, 1200 and 600.
  for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm)) {
    if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
      int seg = 0;
      std::memcpy(&seg, CMSG_DATA(cm), sizeof seg);
      if (seg > 0) *segment = static_cast<std::size_t>(seg);
    }
  }
  return {static_cast<long>(n), 0};
}

// The copy refers to the same socket, so options are shared, but each descriptor must be closed on
// its own.
int udp_dup(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }

void udp_close(int fd) {
  if (fd >= 0) ::close(fd);
}

bool udp_wait_writable(int fd, int timeout_ms) {
  pollfd p{fd, POLLOUT, 0};
  for (;;) {
    const int n = ::poll(&p, 1, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

}  // namespace dorv::platform
