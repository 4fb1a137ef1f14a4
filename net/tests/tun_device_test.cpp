// The TUN device's writes, as the kernel takes them: a burst (which goes through the writer thread)
// and sparse packets (written at once) arrive in the order written, a packet the kernel refuses
// is reported by a later write, and closing writes what was queued first. Needs root for a TUN
// adapter; the program moves itself into a fresh network namespace before main.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "../src/stack/packet.hpp"
#include "dorv/net/tun_device.hpp"
#include "dorv/platform/netlink.hpp"

namespace {

namespace asio = boost::asio;
namespace pk = dorv_net::stack::packet;

const bool g_in_namespace = [] { return ::geteuid() == 0 && ::unshare(CLONE_NEWNET) == 0; }();

pk::IpAddr v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  pk::IpAddr x;
  x.bytes[0] = a, x.bytes[1] = b, x.bytes[2] = c, x.bytes[3] = d;
  return x;
}

struct TunWrites : ::testing::Test {
  asio::io_context io;
  std::unique_ptr<dorv_net::tun::TunDevice> dev;
  int sock = -1;
  std::uint16_t port = 0;

  void SetUp() override {
    if (!g_in_namespace) GTEST_SKIP() << "needs root for a TUN adapter in a namespace of its own";
    auto h = dorv::platform::open_tun("dorvtest%d");
    ASSERT_TRUE(h.ok()) << h.error().joined();
    auto idx = dorv::platform::link_index(h->name);
    ASSERT_TRUE(idx.ok());
    ASSERT_TRUE(dorv::platform::add_address(*idx, dorv::platform::IpAddr::v4_of({10, 88, 0, 1}), 24).ok());
    ASSERT_TRUE(dorv::platform::set_link_up(*idx).ok());
    dev = std::make_unique<dorv_net::tun::TunDevice>(io.get_executor(), *h);
    sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int big = 8 << 20;
    ::setsockopt(sock, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "10.88.0.1", &a.sin_addr);
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(sock, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  void TearDown() override {
    if (sock >= 0) ::close(sock);
  }

  std::vector<std::uint8_t> datagram(std::uint32_t n) {
    std::uint8_t b[4] = {std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n)};
    return pk::build_udp(v4(10, 88, 0, 2), 4000, v4(10, 88, 0, 1), port, b);
  }
  dorv::Result<std::size_t> write(const std::vector<std::uint8_t>& p) {
    std::optional<dorv::Result<std::size_t>> out;
    auto body = [&]() -> asio::awaitable<void> { out.emplace(co_await dev->write_packet(p)); };
    asio::co_spawn(io, body(), asio::detached);
    io.restart();
    while (!out) io.run_one();
    return std::move(*out);
  }
  // The sequence numbers received, until nothing comes for 500 ms.
  std::vector<std::uint32_t> received() {
    std::vector<std::uint32_t> got;
    std::uint8_t b[16];
    for (;;) {
      pollfd p{sock, POLLIN, 0};
      if (::poll(&p, 1, 500) <= 0) return got;
      if (::recv(sock, b, sizeof b, 0) == 4) got.push_back(std::uint32_t(b[0]) << 24 | b[1] << 16 | b[2] << 8 | b[3]);
    }
  }
};

TEST_F(TunWrites, BurstsAndSparsePacketsArriveInOrderAndCloseFlushesTheQueue) {
  std::vector<std::uint32_t> want;
  for (std::uint32_t i = 0; i < 3000; ++i) {
    ASSERT_TRUE(write(datagram(i)).ok());
    want.push_back(i);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(write(datagram(3000)).ok());  // sparse: written at once
  want.push_back(3000);
  for (std::uint32_t i = 3001; i < 3500; ++i) {
    ASSERT_TRUE(write(datagram(i)).ok());
    want.push_back(i);
  }
  dev->close();  // what is still queued goes out first
  EXPECT_EQ(received(), want);
}

TEST_F(TunWrites, APacketTheKernelRefusesIsReportedByALaterWrite) {
  // In the middle of a burst, no IP packet: its own write fails when it was made at once, a later
  // one when it was queued.
  for (std::uint32_t i = 0; i < 50; ++i) ASSERT_TRUE(write(datagram(i)).ok());
  bool reported = !write({0x00, 0x01, 0x02, 0x03}).ok();
  for (std::uint32_t i = 50; i < 5000 && !reported; ++i) reported = !write(datagram(i)).ok();
  EXPECT_TRUE(reported);
}

}  // namespace
