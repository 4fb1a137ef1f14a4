/*
 * Takes TCP connections, UDP flows and other packets from the userspace stack and gives each one
 * it serves a detached coroutine of its own. The destination decides the path: the DNS address
 * goes to the DNS responder on port 53, and other addresses of the range go to the backend, which
 * supplies a stream or a datagram flow to copy to and from. An IPv6 destination is first turned
 * into the IPv4 address it carries. The accept loop ends when the stack has nothing more to hand
 * out, and it returns the stack's failure if there is one.
 */
#include "net/stack_loop.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <array>
#include <vector>

#include "dorv/common/log.hpp"

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace dorv_net::stack {
namespace {

constexpr const char* kTarget = "dorv_net::stack";
using dorv_cli::net::ConnectError;
using dorv_cli::net::Ipv4;
using dorv_cli::net::NetBackend;
using Backend = std::shared_ptr<NetBackend>;
using dorv_net::config::NetConfig;

bool in_range(const NetConfig& cfg, Ipv4 a) {
  // Handled apart because shifting a 32-bit value by 32 is undefined.
  if (cfg.prefix == 0) return true;
  // For prefix 24, 1 << 8 is 256, less 1 is 0xff, and inverted gives the mask 0xffffff00.
  std::uint32_t mask = cfg.prefix >= 32 ? 0xffffffffu : ~((1u << (32 - cfg.prefix)) - 1);
  return (a.to_uint() & mask) == (cfg.network.to_uint() & mask);
}

// The IPv4 address a destination stands for: itself, or the device address inside an IPv6 one.
std::optional<Ipv4> mapped(const NetConfig& cfg, const asio::ip::address& a) {
  if (a.is_v4()) return a.to_v4();
  return dorv_net::config::v6_in_range(cfg, a.to_v6());
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  // The error goes into `ec` and is ignored, so a cancelled timer ends the sleep early instead of
  // throwing.
  boost::system::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// One direction of a TCP copy; on its end it half-closes the other side, on a failure it ends both.
asio::awaitable<void> stack_to_tunnel(TcpConn& conn, dorv_turn::LocalStream& stream) {
  std::vector<std::uint8_t> buf(8192);
  for (;;) {
    auto n = co_await conn.read_some(buf);
    if (!n.ok()) break;
    if (*n == 0) {
      if (!(co_await stream.shutdown_write()).ok()) break;
      // Leaves without cancelling: the other direction may still have data to deliver after this
      // half-close.
      co_return;
    }
    if (!(co_await stream.write_all({buf.data(), *n})).ok()) break;
  }
  // Ending both sides wakes the opposite copy if it is waiting, so pump_tcp, which waits for both,
  // can return.
  stream.cancel();
  conn.abort();
}

asio::awaitable<void> tunnel_to_stack(TcpConn& conn, dorv_turn::LocalStream& stream) {
  std::vector<std::uint8_t> buf(8192);
  for (;;) {
    auto n = co_await stream.read_some(buf);
    if (!n.ok()) break;
    if (*n == 0) {
      // The FIN waits for room in the stack's send queue, like the data before it.
      for (int i = 0; i < 200; ++i) {
        auto r = conn.shutdown_write();
        if (r.ok()) co_return;
        if (r.error().kind() != kWouldBlock) break;
        co_await sleep_for(std::chrono::milliseconds(25));
      }
      break;
    }
    if (!(co_await conn.write_all({buf.data(), *n})).ok()) break;
  }
  stream.cancel();
  conn.abort();
}

asio::awaitable<void> pump_tcp(TcpConn& conn, dorv_turn::LocalStream& stream) {
  co_await (stack_to_tunnel(conn, stream) && tunnel_to_stack(conn, stream));
}

asio::awaitable<void> serve_tcp(TcpConnPtr conn, Backend backend, Ipv4 address, std::uint16_t port) {
  auto r = co_await backend->connect_tcp(address, port);
  if (auto* stream = std::get_if<dorv_turn::LocalStreamPtr>(&r)) {
    // Both objects are passed by reference and are owned by this frame, so they live until both
    // copies are done.
    co_await pump_tcp(*conn, **stream);
    co_return;
  }
  DORV_LOG_INFO(kTarget, "dial {}:{} failed: {}", address.to_string(), port, std::get<ConnectError>(r).display());
  co_await reject_tcp(*conn);
}

asio::awaitable<void> reject_tcp_task(TcpConnPtr conn) { co_await reject_tcp(*conn); }

asio::awaitable<void> pump_udp(UdpFlow& local, dorv_cli::net::UdpFlowHandle& remote, std::size_t max_reply) {
  auto up = [&]() -> asio::awaitable<void> {
    for (;;) {
      auto d = co_await local.recv();
      // An empty datagram ends the flow just as the end of the local side does.
      if (!d || d->empty()) co_return;
      if (!remote.send(*d).ok()) co_return;
    }
  };
  auto down = [&]() -> asio::awaitable<void> {
    for (;;) {
      auto d = co_await remote.recv();
      if (!d) co_return;
      // A reply that doesn't fit in one packet is dropped and the flow goes on.
      if (d->size() > max_reply) {
        DORV_LOG_DEBUG(kTarget, "udp: {}-byte reply exceeds the TUN MTU; dropped", d->size());
        continue;
      }
      if (!local.send(*d).ok()) co_return;
    }
  };
  // Each side waits on its own; whichever ends first ends the flow.
  co_await (up() || down());
}

class StackStream final : public dorv_turn::LocalStream {
 public:
  explicit StackStream(TcpConnPtr conn) : conn_(std::move(conn)) {}
  asio::awaitable<dorv::Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    return conn_->read_some(buf);
  }
  asio::awaitable<dorv::Result<void>> write_all(std::span<const std::uint8_t> data) override {
    return conn_->write_all(data);
  }
  asio::awaitable<dorv::Result<void>> shutdown_write() override {
    for (int i = 0; i < 200; ++i) {
      auto r = conn_->shutdown_write();
      // Returns on success and on a real error alike; only a full send queue is tried again, for
      // about 5 s.
      if (r.ok() || r.error().kind() != kWouldBlock) co_return r;
      co_await sleep_for(std::chrono::milliseconds(25));
    }
    co_return dorv::Error("the stack had no room for the FIN");
  }
  void abort_on_close() override { abort_ = true; }
  void cancel() override { conn_->abort(); }
  ~StackStream() override {
    // The abort mark takes effect here, before the connection is released.
    if (abort_) conn_->abort();
  }

 private:
  TcpConnPtr conn_;
  bool abort_ = false;
};

// A UDP flow of the stack as the DNS responder reads it.
class StackDatagrams final : public DnsDatagramFlow {
 public:
  explicit StackDatagrams(UdpFlowPtr flow) : flow_(std::move(flow)) {}
  asio::awaitable<dorv::Result<std::size_t>> recv(std::span<std::uint8_t> buf) override {
    auto d = co_await flow_->recv();
    if (!d) co_return std::size_t{0};
    // A datagram longer than the buffer is cut to its size and the rest is lost. A result of 0
    // stands for the end of the flow as well as for an empty datagram.
    std::size_t n = std::min(d->size(), buf.size());
    std::copy_n(d->begin(), n, buf.begin());
    co_return n;
  }
  asio::awaitable<dorv::Result<void>> send(std::span<const std::uint8_t> datagram) override {
    co_return flow_->send(datagram);
  }
  void cancel() override { flow_->cancel(); }

 private:
  UdpFlowPtr flow_;
};

asio::awaitable<void> dns_udp_task(UdpFlowPtr flow, NetConfig cfg, Backend backend, DnsUpstreamsPtr upstreams) {
  // Lives in this coroutine's frame because the responder works on it by reference.
  StackDatagrams datagrams(std::move(flow));
  co_await serve_dns_udp(datagrams, std::move(cfg), std::move(backend), std::move(upstreams));
}

template <class F, class... A>
void start(asio::any_io_executor ex, F f, A&&... args) {
  // The call moves the arguments into the coroutine's own parameters. Nothing awaits a detached
  // task, so what is started here must take them by value.
  asio::co_spawn(ex, f(std::forward<A>(args)...), asio::detached);
}

}  // namespace

DnsServers dns_servers(NetConfig config, Backend backend, DnsUpstreamsPtr upstreams) {
  DnsServers d;
  // The handlers hold their own copies of the settings and share one upstreams object, so UDP and
  // TCP queries use the same upstream state.
  d.udp = [config, backend, upstreams](UdpFlowPtr flow) {
    return dns_udp_task(std::move(flow), config, backend, upstreams);
  };
  d.tcp = [config, backend, upstreams](dorv_turn::LocalStreamPtr stream) {
    return serve_dns_tcp(std::move(stream), config, backend, upstreams);
  };
  return d;
}

dorv_turn::LocalStreamPtr as_local_stream(TcpConnPtr conn) { return std::make_unique<StackStream>(std::move(conn)); }

asio::awaitable<void> reject_tcp(TcpConn& conn) {
  // Closes with a FIN rather than a reset, trying for up to 24 × 25 ms, or 600 ms; the caller then
  // drops the connection.
  for (int attempt = 0; attempt < 24; ++attempt) {
    auto r = conn.shutdown_write();
    if (r.ok() || r.error().kind() != kWouldBlock) break;
    co_await sleep_for(std::chrono::milliseconds(25));
  }
}

asio::awaitable<void> serve_udp(UdpFlowPtr flow, Backend backend, Ipv4 address, std::uint16_t port,
                                std::size_t max_reply) {
  auto r = co_await backend->connect_udp(address, port);
  if (auto* remote = std::get_if<dorv_cli::net::UdpFlowPtr>(&r)) {
    co_await pump_udp(*flow, **remote, max_reply);
    co_return;
  }
  // Nothing is sent back to the sender; the failure shows only in the log.
  DORV_LOG_INFO(kTarget, "udp dial {}:{} failed: {}", address.to_string(), port,
                std::get<ConnectError>(r).display());
}

asio::awaitable<void> serve_ping(OtherPacket packet, Backend backend, Ipv4 address) {
  const auto& p = packet.payload;
  // Only an ICMP echo request, type 8 with its full 8-byte header, is answered, and only once the
  // backend has confirmed the address.
  if (p.size() < 8 || p[0] != 8) co_return;
  if (!co_await backend->ping(address)) co_return;
  std::vector<std::uint8_t> reply(p.begin(), p.end());
  reply[0] = 0;  // echo reply, same code 0, identifier, sequence and data
  reply[1] = 0;
  // The checksum field must be zero while the sum is taken.
  reply[2] = reply[3] = 0;
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < reply.size(); i += 2) sum += std::uint32_t(reply[i]) << 8 | reply[i + 1];
  // An odd last byte counts as the high half of a word. For a header with identifier 0x1234 and
  // sequence 1, the words add up to 0x1235 and the inverted checksum is 0xedca.
  if (reply.size() % 2) sum += std::uint32_t(reply.back()) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  std::uint16_t c = static_cast<std::uint16_t>(~sum);
  reply[2] = static_cast<std::uint8_t>(c >> 8);
  reply[3] = static_cast<std::uint8_t>(c);
  (void)packet.reply(reply);
}

asio::awaitable<dorv::Result<void>> accept_loop(PacketDevicePtr device, NetConfig config, Backend backend,
                                                DnsServers dns) {
  // 1280 is the smallest MTU IPv6 allows on a link. The check comes before the stack exists, so a
  // refused device is simply dropped.
  if (config.mtu < 1280) co_return dorv::Error("invalid MTU " + std::to_string(config.mtu) + " (at least 1280)");
  auto ex = co_await asio::this_coro::executor;
  // Only the range is answered: traffic to any other address gets nothing back, not even a reset.
  auto accepts = [config](const asio::ip::address& a) {
    auto m = mapped(config, a);
    return m && in_range(config, *m);
  };
  auto created = Stack::create(ex, std::move(device), {.mtu = config.mtu, .accepts = accepts});
  if (!created.ok()) co_return std::move(created).error();
  auto stack = std::move(*created);
  const std::size_t mtu = config.mtu;
  for (;;) {
    auto next = co_await stack->accept();
    if (!next) break;
    if (auto* c = std::get_if<TcpConnPtr>(&*next)) {
      auto& conn = *c;
      // The address and port are copied out before the connection is moved into its task.
      auto addr = conn->local().address;
      auto port = conn->local().port;
      auto dest = mapped(config, addr);
      // Only IPv4 is tested against the range again here; an IPv6 destination needs just a mapped
      // address.
      if (!dest || (addr.is_v4() && !in_range(config, *dest))) {
        conn->abort();
      } else if (*dest != config.dns_addr) {
        start(ex, serve_tcp, std::move(conn), backend, *dest, port);
      } else if (port == 53 && dns.tcp) {
        asio::co_spawn(ex, dns.tcp(as_local_stream(std::move(conn))), asio::detached);
      } else if (port == 53) {
        conn->abort();
      } else {
        // The DNS address serves nothing but port 53, so other ports are closed without asking the
        // backend.
        start(ex, reject_tcp_task, std::move(conn));
      }
    } else if (auto* u = std::get_if<UdpFlowPtr>(&*next)) {
      auto& flow = *u;
      auto addr = flow->local().address;
      auto port = flow->local().port;
      if (addr.is_v4()) {
        auto a = addr.to_v4();
        if (a == config.dns_addr && port == 53) {
          if (dns.udp) asio::co_spawn(ex, dns.udp(std::move(flow)), asio::detached);
        } else if (in_range(config, a)) {
          // 28 bytes are the 20-byte IPv4 header and the 8-byte UDP header: an MTU of 1280 leaves
          // 1252 for a reply.
          start(ex, serve_udp, std::move(flow), backend, a, port, mtu >= 28 ? mtu - 28 : 0);
        }
      } else if (auto a = mapped(config, addr)) {
        // The IPv6 header takes 40 bytes, so the same MTU leaves 1232.
        start(ex, serve_udp, std::move(flow), backend, *a, port, mtu >= 48 ? mtu - 48 : 0);
      }
    } else if (auto* o = std::get_if<OtherPacket>(&*next)) {
      if (o->protocol == 1 && o->destination.is_v4() && in_range(config, o->destination.to_v4())) {
        // Copied first, since the packet is moved in the call below and the order of its arguments
        // isn't fixed.
        auto a = o->destination.to_v4();
        start(ex, serve_ping, std::move(*o), backend, a);
      }
    }
    // Anything else (other protocols, IPv6 pings, what is no IP packet) is dropped.
  }
  // accept() ends the same way for a failure and a normal stop; this tells them apart.
  if (auto f = stack->failure()) co_return *f;
  co_return dorv::Ok{};
}

}  // namespace dorv_net::stack
