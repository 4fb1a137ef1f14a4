// The DNS responder as a local program meets it: the TUN adapter brought up in a network namespace
// of its own, the stack's accept loop over it with a connector that knows two devices, and
// queries from kernel sockets to the network's DNS address over UDP and TCP. Creating the adapter
// needs root, and must not touch this machine's own links: the program moves itself into a fresh
// network namespace before main (while it has a single thread, so every later thread shares it).
// Without root the test is skipped.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>

#include "dorv/net/dns.hpp"
#include "net/run_network.hpp"
#include "net/stack_loop.hpp"
#include "net/tun_setup.hpp"
#include "support/tun_network.hpp"

namespace {

namespace asio = boost::asio;
namespace dns = dorv_net::dns;
using dorv::platform::IpAddr;
using dorv::platform::Route;

const bool g_in_namespace = dorv_test::enter_private_namespaces(false);


std::vector<std::uint8_t> query(std::uint16_t id, const std::string& name, std::uint16_t type) {
  dns::Message q;
  q.header.id = id;
  q.header.rd = true;
  q.questions.push_back({*dns::parse_name(name), type, dns::kClassIn});
  return *dns::encode(q);
}

int bounded_socket(int family, int type) {
  const int s = socket(family, type, 0);
  timeval tv{.tv_sec = 5, .tv_usec = 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);  // bounds connect() too
  return s;
}

sockaddr_in dns_v4(const dorv_net::config::NetConfig& cfg) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(53);
  inet_pton(AF_INET, cfg.dns_addr.to_string().c_str(), &to.sin_addr);
  return to;
}

dorv::Result<dns::Message> ask_udp(const dorv_net::config::NetConfig& cfg, const std::vector<std::uint8_t>& q) {
  const int s = bounded_socket(AF_INET, SOCK_DGRAM);
  const sockaddr_in to = dns_v4(cfg);
  std::vector<std::uint8_t> buf(1500);
  ssize_t n = -1;
  if (sendto(s, q.data(), q.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) == ssize_t(q.size()))
    n = recv(s, buf.data(), buf.size(), 0);
  close(s);
  if (n <= 0) return dorv::Error("no UDP reply from the DNS address");
  return dns::decode({buf.data(), std::size_t(n)});
}

bool read_exact(int s, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t got = recv(s, p, n, 0);
    if (got <= 0) return false;
    p += got, n -= std::size_t(got);
  }
  return true;
}

// One length-framed query on a connected TCP socket and its reply.
dorv::Result<dns::Message> ask_tcp(int s, const std::vector<std::uint8_t>& q) {
  std::vector<std::uint8_t> framed{std::uint8_t(q.size() >> 8), std::uint8_t(q.size())};
  framed.insert(framed.end(), q.begin(), q.end());
  if (send(s, framed.data(), framed.size(), MSG_NOSIGNAL) != ssize_t(framed.size()))
    return dorv::Error("TCP query not sent");
  std::uint8_t len[2];
  if (!read_exact(s, len, 2)) return dorv::Error("no TCP reply length");
  std::vector<std::uint8_t> reply(std::size_t(len[0]) << 8 | len[1]);
  if (!read_exact(s, reply.data(), reply.size())) return dorv::Error("TCP reply cut short");
  return dns::decode(reply);
}

template <class Addr>
int connect_tcp(int family, const Addr& to) {
  const int s = bounded_socket(family, SOCK_STREAM);
  if (connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    close(s);
    return -1;
  }
  return s;
}

void expect_address(const dorv::Result<dns::Message>& m, std::uint16_t id, const dns::RecordData& want) {
  ASSERT_TRUE(m.ok()) << m.error().joined();
  EXPECT_EQ(m->header.id, id);
  EXPECT_TRUE(m->header.qr);
  EXPECT_TRUE(m->header.rd);
  EXPECT_EQ(m->header.rcode, dns::kRcodeNoError);
  ASSERT_EQ(m->answers.size(), 1u);
  EXPECT_EQ(m->answers[0].data, want);
  EXPECT_TRUE(m->additional.empty());  // no OPT record
}

void expect_nxdomain_in_zone(const dorv::Result<dns::Message>& m, std::uint16_t id) {
  ASSERT_TRUE(m.ok()) << m.error().joined();
  EXPECT_EQ(m->header.id, id);
  EXPECT_EQ(m->header.rcode, dns::kRcodeNxDomain);
  EXPECT_TRUE(m->answers.empty());
  ASSERT_EQ(m->authority.size(), 1u);
  EXPECT_EQ(m->authority[0].type, dns::kTypeSoa);
}

TEST(TunDns, QueriesFromKernelSocketsAreAnsweredThroughTheAdapter) {
  if (!g_in_namespace) GTEST_SKIP() << "needs root for a network namespace of its own";
  // No resolver runs here: `status` fails, so no split-DNS rule is attempted.
  setenv("DORV_RESOLVECTL", "/bin/false", 1);
  auto cfg = dorv_net::config::default_config();
  cfg.ipv6 = true;
  const std::string domain = dorv_cli::net::trim_dots(cfg.domain);

  asio::io_context io;
  auto up = dorv_net::tun::create_tun(io.get_executor(), cfg);
  ASSERT_TRUE(up.ok()) << up.error().joined();
  const std::uint32_t idx = up->guard.interface_index;
  auto owned = dorv_cli::net::tun_packet_device(std::move(up->device));
  dorv_net::stack::PacketDevice* device = owned.get();

  // A connector that knows `box` and `web` and refuses every flow.
  auto devices = std::make_shared<dorv_test::NamedDevices>(
      std::map<std::string, std::string>{{"box", "198.18.1.1"}, {"web", "198.18.1.2"}});
  std::promise<dorv::Result<void>> ended;
  auto run = [&]() -> asio::awaitable<void> {
    ended.set_value(co_await dorv_net::stack::accept_loop(
        std::move(owned), cfg, devices,
        dorv_net::stack::dns_servers(cfg, devices, std::make_shared<dorv_net::stack::DnsUpstreams>())));
  };
  asio::co_spawn(io, run(), asio::detached);
  std::thread loop([&] { io.run(); });
  struct Joiner {
    asio::io_context& io;
    std::thread& t;
    ~Joiner() {
      io.stop();
      t.join();
    }
  } joiner{io, loop};

  // UDP: A and AAAA for a device, NXDOMAIN with the zone's SOA for an unknown name in the zone.
  expect_address(ask_udp(cfg, query(0x1111, "box." + domain, dns::kTypeA)), 0x1111, dns::Ipv4Bytes{198, 18, 1, 1});
  expect_address(ask_udp(cfg, query(0x2222, "BOX." + domain, dns::kTypeAaaa)), 0x2222,
                 dns::Ipv6Bytes{0xfd, 0x64, 0x6f, 0x72, 0x76, 0, 0, 0, 0, 0, 0, 0, 198, 18, 1, 1});
  expect_nxdomain_in_zone(ask_udp(cfg, query(0x3333, "nothere." + domain, dns::kTypeA)), 0x3333);

  // TCP: two queries in sequence on one connection, then a length of 0 ends it.
  {
    const int s = connect_tcp(AF_INET, dns_v4(cfg));
    ASSERT_GE(s, 0) << "no TCP connection to the DNS address: " << std::strerror(errno);
    expect_address(ask_tcp(s, query(0x4444, "web." + domain, dns::kTypeA)), 0x4444, dns::Ipv4Bytes{198, 18, 1, 2});
    expect_nxdomain_in_zone(ask_tcp(s, query(0x5555, "a.box." + domain, dns::kTypeA)), 0x5555);
    const std::uint8_t zero[2] = {0, 0};
    ASSERT_EQ(send(s, zero, 2, MSG_NOSIGNAL), 2);
    std::uint8_t b;
    errno = 0;
    const ssize_t n = recv(s, &b, 1, 0);
    EXPECT_TRUE(n == 0 || (n < 0 && errno == ECONNRESET)) << "n=" << n << " " << std::strerror(errno);
    close(s);
  }

  // TCP over IPv6 to the DNS address's IPv6 form.
  {
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(53);
    const auto v6 = dorv_net::config::v6_device_addr(cfg.dns_addr).to_bytes();
    std::memcpy(&to.sin6_addr, v6.data(), 16);
    const int s = connect_tcp(AF_INET6, to);
    ASSERT_GE(s, 0) << "no TCP connection over IPv6: " << std::strerror(errno);
    expect_address(ask_tcp(s, query(0x6666, "web." + domain, dns::kTypeA)), 0x6666, dns::Ipv4Bytes{198, 18, 1, 2});
    close(s);
  }

  // Teardown takes the block route away while the adapter is still there.
  const Route block{.destination = IpAddr::v4_of({198, 18, 0, 0}), .prefix = 15, .interface_index = idx};
  auto has_block = [&] {
    auto routes = dorv::platform::RouteTable::open()->list();
    return routes.ok() && std::any_of(routes->begin(), routes->end(), [&](const Route& r) {
      return r.destination == block.destination && r.prefix == block.prefix && r.interface_index == idx;
    });
  };
  EXPECT_TRUE(has_block());
  dorv_net::tun::teardown(up->guard);
  EXPECT_FALSE(has_block());

  asio::post(io, [device] { device->cancel(); });
  auto done = ended.get_future();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the accept loop did not end";
  auto r = done.get();
  EXPECT_TRUE(r.ok()) << r.error().joined();
  unsetenv("DORV_RESOLVECTL");
}

}  // namespace
