// Batched UDP system calls on a non-blocking datagram socket: one send of many equal-sized
// datagrams with segmentation offload (UDP_SEGMENT), and one receive of many coalesced by the
// kernel (UDP_GRO). Where the kernel lacks either, the calls fall back to one datagram each.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <span>

namespace dorv::platform {

// Switches receive coalescing on; false when the kernel does not offer it.
bool udp_enable_gro(int fd);

// Result of a batched call: bytes (or datagrams) done, or a negative errno.
struct UdpBatchResult {
  long value = 0;
  int error = 0;  // errno; EAGAIN/EWOULDBLOCK when the socket is full or empty
};

// Sends `count` datagrams laid out back to back in `data`, each `segment` bytes except perhaps the
// last, to `to`. Returns how many datagrams went out (all of them, or none with an error).
UdpBatchResult udp_send_segments(int fd, const sockaddr* to, socklen_t to_len, std::span<const std::uint8_t> data,
                                 std::size_t segment);

// Receives into `buf`: one datagram, or several of `*segment` bytes each (the last perhaps
// shorter) when the kernel coalesced them. `*segment` is the datagram size for a single one.
UdpBatchResult udp_receive_segments(int fd, std::span<std::uint8_t> buf, std::size_t* segment, sockaddr_storage* from,
                                    socklen_t* from_len);

// A second descriptor for the socket `fd` (-1 on failure): the socket stays open while either is.
int udp_dup(int fd);
void udp_close(int fd);
// Waits up to `timeout_ms` for room to send on `fd`; false when there is none yet.
bool udp_wait_writable(int fd, int timeout_ms);

}  // namespace dorv::platform
