// TURN over TLS: the stream framing against a stand-in TLS server (frames in, frames out, padding,
// a frame too big for the buffer, the stream ending inside a frame), the connect errors, and an
// allocation and the TLS-path gather against coturn's TLS listener with a test CA's certificate.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <string>
#include <vector>

#include "dorv/runtime/runtime.hpp"
#include "dorv/turn/gather.hpp"
#include "dorv/turn/turn_tls.hpp"
#include "support/coturn.hpp"
#include "support/test_ca.hpp"

namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace rt = dorv::rt;
using namespace dorv_turn;
using asio::awaitable;
using asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;

// Built on first use and shared by the tests here. The local probe address is set inside the same
// initializer, before the runtime exists, so no task can run ahead of it.
rt::Runtime& runtime() {
  static auto r = [] {
    set_local_probe_addr(SocketAddr(asio::ip::make_address("127.0.0.1"), 53));
    auto built = rt::Runtime::build({.worker_threads = 2});
    EXPECT_TRUE(built.ok());
    return std::move(built).value();
  }();
  return *r;
}

// Blocks the calling thread until the coroutine has finished. The closure lives in the parameter f
// for that whole time, which matters because a lambda coroutine reaches its captures through the
// closure object.
template <class F>
void run(F f) {
  runtime().block_on(rt::spawn("test", f()).join()).value();
}

dorv_test::TestCa& ca() {
  static dorv_test::TestCa c;
  return c;
}

// One TLS connection accepted on 127.0.0.1 and handed to `script`.
struct StandIn {
  tcp::acceptor acceptor;
  ssl::context ctx{ssl::context::tls_server};
  // The acceptor listens from construction on a port the system picks, so a client may connect
  // before serve() reaches its accept; the connection waits in the backlog.
  explicit StandIn(const asio::any_io_executor& ex) : acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    ctx.use_certificate_chain_file(ca().cert_file());
    ctx.use_private_key_file(ca().key_file(), ssl::context::pem);
  }
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }
  template <class Script>
  awaitable<void> serve(Script script) {
    auto sock = co_await acceptor.async_accept(asio::use_awaitable);
    ssl::stream<tcp::socket> tls(std::move(sock), ctx);
    // A failed handshake comes back as a code instead of an exception. ConnectErrors relies on
    // this: a throw here would cancel the client running beside it under the && operator.
    auto [ec] = co_await tls.async_handshake(ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // The TLS stream belongs to this frame, so it closes as soon as the script returns. A script
    // that needs the connection open longer has to keep waiting on something.
    co_await script(tls);
  }
};

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(TurnTls, FramesFromTheStream) {
  // The extra roots are process-wide and another test empties them, so each test that needs the CA
  // installs it for itself.
  turn_tls::set_extra_roots({ca().ca_pem()});
  run([]() -> awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    StandIn server(co_await asio::this_coro::executor);
    // The length field of 4 counts only the body; with the 20-byte header the whole message is 24
    // bytes.
    Bytes stun80 = cat({{0x80, 0x01, 0x00, 0x04}, Bytes(16, 0xAA), {1, 2, 3, 4}});
    // 4 header bytes and 36 of body make 40, one more than the 39-byte buffer used on it further
    // down.
    Bytes big = cat({{0x40, 0x02, 0x00, 36}, Bytes(36, 0x33)});
    // Five frames back to back. The first has 9 bytes and 3 of padding, which the reader must
    // drop, or the next frame would seem to start with a zero byte. The last announces 3 body
    // bytes and delivers 2.
    Bytes stream = cat({{0x40, 0x00, 0x00, 0x05, 'h', 'e', 'l', 'l', 'o', 0, 0, 0}, stun80, {0x40, 0x01, 0x00, 0x00}, big,
                        {0x40, 0x03, 0x00, 0x03, 'a', 'b'}});
    auto script = [&](ssl::stream<tcp::socket>& tls) -> awaitable<void> {
      co_await asio::async_write(tls, asio::buffer(stream), asio::use_awaitable);
      tls.next_layer().close();  // ends the stream inside the last frame's body
    };
    auto client = [&]() -> awaitable<void> {
      auto conn = co_await turn_tls::connect("localhost", server.port());
      EXPECT_TRUE(conn.ok());
      if (!conn.ok()) co_return;
      auto& c = **conn;
      EXPECT_EQ(c.remote_addr()->address().to_string(), "127.0.0.1");
      Bytes buf(64);
      auto r1 = co_await c.recv_from(buf);
      // The reported size is 9, without the 3 padding bytes that came with it on the stream.
      EXPECT_TRUE(r1.ok() && r1->size == 9);
      if (r1.ok()) { EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 9), Bytes({0x40, 0, 0, 5, 'h', 'e', 'l', 'l', 'o'})); }
      if (r1.ok()) { EXPECT_EQ(r1->from, *c.remote_addr()); }
      auto r2 = co_await c.recv(buf);  // first byte 0x80: STUN, 20 + length
      EXPECT_TRUE(r2.ok() && *r2 == 24);
      if (r2.ok()) { EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 24), stun80); }
      auto r3 = co_await c.recv(buf);  // length 0: the header alone, no padding read
      EXPECT_TRUE(r3.ok() && *r3 == 4);
      Bytes small(39);
      auto r4 = co_await c.recv(small);
      EXPECT_FALSE(r4.ok());
      if (!r4.ok()) { EXPECT_EQ(r4.error().message(), "TURN message exceeds buffer"); }
      Bytes exact(40);  // the frame stayed: a buffer of its size takes it whole
      auto r5 = co_await c.recv(exact);
      EXPECT_TRUE(r5.ok() && *r5 == 40);
      EXPECT_EQ(exact, big);
      // Two of three body bytes arrived, so the end is reported as an error and not as a shorter
      // frame.
      auto r6 = co_await c.recv(buf);
      EXPECT_FALSE(r6.ok());
      if (!r6.ok()) { EXPECT_NE(r6.error().message().find("unexpected end of stream"), std::string::npos); }
    };
    // Runs both ends at once and finishes when both have; if either throws, the other is cancelled
    // instead of hanging.
    co_await (server.serve(script) && client());
  });
}

// A server that dies resets the stream: that end is final (not the passing reset a datagram
// socket reports, which readers skip), and every later receive says so at once.
TEST(TurnTls, AResetStreamEndsForGood) {
  turn_tls::set_extra_roots({ca().ca_pem()});
  run([]() -> awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    StandIn server(co_await asio::this_coro::executor);
    const Bytes frame = {0x40, 0x00, 0x00, 0x04, 'p', 'i', 'n', 'g'};
    auto script = [&](ssl::stream<tcp::socket>& tls) -> awaitable<void> {
      co_await asio::async_write(tls, asio::buffer(frame), asio::use_awaitable);
      // Gives the client time to read the frame first, since a reset may discard data that is
      // still unread on the receiving side.
      co_await asio::steady_timer(tls.get_executor(), std::chrono::milliseconds(100)).async_wait(asio::use_awaitable);
      // With a linger time of zero, closing sends a reset instead of the usual orderly end.
      tls.next_layer().set_option(tcp::socket::linger(true, 0));
      tls.next_layer().close();  // RST
    };
    auto client = [&]() -> awaitable<void> {
      auto conn = co_await turn_tls::connect("localhost", server.port());
      EXPECT_TRUE(conn.ok());
      if (!conn.ok()) co_return;
      auto& c = **conn;
      const Bytes hello = {0x40, 0x00, 0x00, 0x01, 'x', 0, 0, 0};
      (void)co_await c.send_to(hello, *c.remote_addr());
      Bytes buf(64);
      auto r1 = co_await c.recv_from(buf);
      EXPECT_TRUE(r1.ok() && r1->size == frame.size());
      // The first pass meets the reset itself; the second shows that the state sticks and the
      // error stays the same kind.
      for (int i = 0; i < 2; ++i) {
        auto r = co_await c.recv_from(buf);
        EXPECT_FALSE(r.ok());
        if (r.ok()) continue;
        EXPECT_FALSE(is_transient_recv_error(r.error())) << r.error().joined();
        EXPECT_TRUE(r.error().has_kind(kConnClosed)) << r.error().joined();
      }
    };
    co_await (server.serve(script) && client());
  });
}

TEST(TurnTls, FramesToTheStream) {
  turn_tls::set_extra_roots({ca().ca_pem()});
  run([]() -> awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    StandIn server(co_await asio::this_coro::executor);
    Bytes seen;
    std::size_t extra = 0;
    auto script = [&](ssl::stream<tcp::socket>& tls) -> awaitable<void> {
      // Exactly what should arrive: 9 bytes padded to 12, then 21 with no padding, then a bare
      // 4-byte header, 37 in total.
      seen.resize(12 + 21 + 4);
      co_await asio::async_read(tls, asio::buffer(seen), asio::use_awaitable);
      Bytes more(16);
      // Waits for the client to close. Any byte read here would be surplus, such as padding after
      // the last frame or output from the empty send, and would make extra nonzero.
      auto [ec, n] = co_await tls.async_read_some(asio::buffer(more), asio::as_tuple(asio::use_awaitable));
      extra = ec ? 0 : n;
    };
    auto client = [&]() -> awaitable<void> {
      auto conn = co_await turn_tls::connect("127.0.0.1", server.port());
      EXPECT_TRUE(conn.ok());
      if (!conn.ok()) co_return;
      auto c = *conn;
      Bytes cd = {0x40, 0x00, 0x00, 0x05, 1, 2, 3, 4, 5};
      auto s1 = co_await c->send_to(cd, *c->remote_addr());
      // The result counts the caller's 9 bytes, not the 12 that go onto the stream.
      EXPECT_TRUE(s1.ok() && *s1 == 9);
      // 21 is deliberately not a multiple of four: the first byte marks this as STUN, which gets
      // no padding whatever its length.
      Bytes stun(21, 0x00);
      stun[0] = 0x01;
      auto s2 = co_await c->send(stun);
      EXPECT_TRUE(s2.ok() && *s2 == 21);
      Bytes empty;
      // An empty send succeeds with 0 and writes nothing, so the next frame follows the STUN
      // message directly.
      auto s3 = co_await c->send(empty);
      EXPECT_TRUE(s3.ok() && *s3 == 0);
      // Whatever the address, everything goes to the one server.
      Bytes cd0 = {0x40, 0x01, 0x00, 0x00};
      auto elsewhere = parse_socket_addr("192.0.2.9:9").value();
      auto s4 = co_await c->send_to(cd0, elsewhere);
      EXPECT_TRUE(s4.ok() && *s4 == 4);
      EXPECT_TRUE((co_await c->close()).ok());
      // Overwriting the result gives up its share of the connection, leaving c as the only holder.
      conn = dorv::Error("dropped");
      c.reset();  // the last holder: the stream closes
    };
    co_await (server.serve(script) && client());
    Bytes stun(21, 0x00);
    stun[0] = 0x01;
    EXPECT_EQ(seen, cat({{0x40, 0x00, 0x00, 0x05, 1, 2, 3, 4, 5, 0, 0, 0}, stun, {0x40, 0x01, 0x00, 0x00}}));
    EXPECT_EQ(extra, 0u);
  });
}

// Bulk traffic: a batch of frames leaves in one write, padded where it needs to be, and frames
// that came together are handed out together, in order, up to the end of the stream and then the
// end itself.
TEST(TurnTls, BatchesBothWays) {
  turn_tls::set_extra_roots({ca().ca_pem()});
  run([]() -> awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    StandIn server(co_await asio::this_coro::executor);
    // Out: three frames, the middle one needing three bytes of padding.
    const Bytes a = cat({{0x40, 0x00, 0x04, 0xB0}, Bytes(1200, 0x11)});
    const Bytes b = cat({{0x40, 0x00, 0x00, 0x05}, {1, 2, 3, 4, 5}});
    const Bytes c = cat({{0x40, 0x00, 0x00, 0x08}, Bytes(8, 0x22)});
    // Joined without padding; sizes carries the boundaries 1204, 9 and 12, and the connection has
    // to insert the 3 bytes after the second frame.
    const Bytes sent = cat({a, b, c});
    const std::vector<std::size_t> sizes{a.size(), b.size(), c.size()};
    // In: 40 frames of mixed sizes and padding in one write, then the end of the stream.
    std::vector<Bytes> frames;
    Bytes stream;
    for (int i = 0; i < 40; ++i) {
      // Payloads run from 1 to 1200 bytes: i = 0 gives 1, i = 32 gives 1185, and i = 33 wraps
      // round to 22. Lengths of every remainder modulo four occur.
      const std::size_t n = 1 + (i * 37) % 1200;
      Bytes f = cat({{0x40, 0x00, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)}, Bytes(n, std::uint8_t(i))});
      stream.insert(stream.end(), f.begin(), f.end());
      // The outer modulo keeps aligned frames unpadded: 5 bytes get 3 more, while 8 bytes get 0
      // rather than 4. The unpadded frame is what goes into the expected list.
      stream.resize(stream.size() + (4 - f.size() % 4) % 4, 0);
      frames.push_back(std::move(f));
    }
    Bytes seen(a.size() + b.size() + 3 + c.size());
    auto script = [&](ssl::stream<tcp::socket>& tls) -> awaitable<void> {
      co_await asio::async_read(tls, asio::buffer(seen), asio::use_awaitable);
      co_await asio::async_write(tls, asio::buffer(stream), asio::use_awaitable);
      // Ends only the sending direction, after the queued frames. The read that follows keeps the
      // socket open until the client closes, so the frames are not cut short by its destruction.
      tls.next_layer().shutdown(tcp::socket::shutdown_send);
      Bytes rest(16);
      (void)co_await tls.async_read_some(asio::buffer(rest), asio::as_tuple(asio::use_awaitable));
    };
    std::vector<Bytes> got;
    std::optional<dorv::Error> end;
    auto client = [&]() -> awaitable<void> {
      auto conn = co_await turn_tls::connect("localhost", server.port());
      EXPECT_TRUE(conn.ok());
      if (!conn.ok()) co_return;
      auto& cn = **conn;
      co_await cn.send_batch_to(sent, sizes, *cn.remote_addr());
      for (;;) {
        std::vector<Datagram> burst;
        // At most 16 frames a call, so the 40 need at least three calls. A burst is collected only
        // on success; an end reported together with frames would lose them and fail the comparison
        // below.
        auto r = co_await cn.recv_batch(burst, 16);
        if (!r.ok()) {
          end = r.error();
          break;
        }
        EXPECT_FALSE(burst.empty());
        EXPECT_LE(burst.size(), 16u);
        for (auto& d : burst) {
          EXPECT_EQ(d.from, *cn.remote_addr());
          got.push_back(std::move(d.payload));
        }
      }
      (void)co_await cn.close();
      (*conn).reset();
    };
    co_await (server.serve(script) && client());
    EXPECT_EQ(seen, cat({a, b, {0, 0, 0}, c}));
    EXPECT_EQ(got, frames);
    EXPECT_TRUE(end.has_value());
    if (end) { EXPECT_TRUE(end->has_kind(kConnClosed)) << end->joined(); }
  });
}

TEST(TurnTls, ConnectErrors) {
  run([]() -> awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    // An IPv6 literal has no IPv4 address to offer, so this fails at name lookup and needs no
    // listener on the port.
    auto v6only = co_await turn_tls::connect("::1", 443);
    EXPECT_FALSE(v6only.ok());
    if (!v6only.ok()) { EXPECT_EQ(v6only.error().message(), "no A record for ::1"); }

    // A certificate from an authority that is not trusted.
    turn_tls::set_extra_roots({});
    StandIn server(co_await asio::this_coro::executor);
    // Nothing to do: when the client rejects the certificate, the server's handshake fails too and
    // serve() returns before calling this.
    auto script = [](ssl::stream<tcp::socket>&) -> awaitable<void> { co_return; };
    auto client = [&]() -> awaitable<void> {
      auto conn = co_await turn_tls::connect("localhost", server.port());
      EXPECT_FALSE(conn.ok());
      if (!conn.ok()) { EXPECT_NE(conn.error().message().find("TLS handshake"), std::string::npos) << conn.error().message(); }
    };
    co_await (server.serve(script) && client());
    // Puts the CA back, as the setting outlives this test.
    turn_tls::set_extra_roots({ca().ca_pem()});
  });
}

// The top two bits of the first byte decide. With 01 (0x40 to 0x7F) the total is 4 + length,
// padded to a multiple of four: length 6 gives 10 and 2. Otherwise it is 20 + length without
// padding. The case 20 + 65535 = 65555 shows the total must not be held in 16 bits.
TEST(TurnTls, FrameSizes) {
  struct Case {
    std::array<std::uint8_t, 4> header;
    std::size_t total, padding;
  } cases[] = {
      {{0x40, 0x00, 0x00, 0x05}, 9, 3},  {{0x7F, 0xFF, 0x00, 0x00}, 4, 0}, {{0x40, 0x00, 0x00, 0x04}, 8, 0},
      {{0x00, 0x01, 0x00, 0x08}, 28, 0}, {{0x80, 0x00, 0x00, 0x00}, 20, 0}, {{0x3F, 0x00, 0xFF, 0xFF}, 65555, 0},
      {{0xC0, 0x00, 0x00, 0x01}, 21, 0}, {{0x40, 0x00, 0x00, 0x06}, 10, 2},
  };
  for (const auto& c : cases) {
    auto total = turn_tls::frame_total(c.header);
    EXPECT_EQ(total, c.total) << int(c.header[0]);
    EXPECT_EQ(turn_tls::frame_padding(c.header[0], total), c.padding) << int(c.header[0]);
  }
}

// ---- against coturn's TLS listener

struct TlsCoturn {
  dorv_test::Coturn coturn{dorv_test::CoturnOptions{.tls_cert = ca().cert_file(), .tls_key = ca().key_file()}};
  // Must stay below coturn: members are initialized in declaration order, and this one asks the
  // running server for its port.
  std::uint16_t tls_port = coturn.tls_port();
};

// Started on first use and kept until the process ends, since its listener must outlast every
// allocation made on it.
TlsCoturn& tls_coturn() {
  static TlsCoturn c;
  return c;
}

// Names only the UDP address. The TLS endpoint is separate, process-wide state set through
// set_tls_turn_server.
TurnSettings settings_for(const std::string& host) {
  return turn_config_from_urls({"turn:" + host + "?transport=udp"}, dorv_test::Coturn::kUser,
                               dorv_test::Coturn::kPassword);
}

TEST(TurnTlsCoturn, AllocationAndTheTlsPathGather) {
  auto& server = tls_coturn();
  turn_tls::set_extra_roots({ca().ca_pem()});
  set_tls_turn_server({"localhost", server.tls_port});
  run([&]() -> awaitable<void> {
    auto s = settings_for(server.coturn.v4());
    // Held through the gather below, which makes its own allocation, until gather_result_tls takes
    // this one over.
    auto alloc = co_await turn_tls_allocate(s);
    EXPECT_TRUE(alloc.ok()) << (alloc.ok() ? "" : alloc.error().message()) << server.coturn.log();
    if (!alloc.ok()) co_return;
    EXPECT_EQ(alloc->relayed_addr.address().to_string(), "127.0.0.1");
    EXPECT_NE(alloc->client, nullptr);

    auto g = co_await gather_tls(s);
    EXPECT_TRUE(g.ok()) << (g.ok() ? "" : g.error().message());
    if (!g.ok()) co_return;
    EXPECT_TRUE(g->relay_tls);
    EXPECT_EQ(g->transport, RelayTransport::Tls);
    // On the TLS path UDP counts as blocked, so there is no server-reflexive address and the NAT
    // slot stays unwritten. The sockets are still there to supply direct candidates.
    EXPECT_EQ(g->udp, UdpReach::Blocked);
    EXPECT_FALSE(g->srflx4.has_value());
    EXPECT_FALSE(g->nat_slot->read().written);
    EXPECT_FALSE(g->sockets.empty());
    auto env = peer_env(*g);
    EXPECT_EQ(env.udp, UdpReach::Blocked);
    EXPECT_EQ(env.nat, NatClass::Unknown);
    auto cands = local_candidates(*g);
    // The relay candidate comes last and is the only one over TLS; the loop checks that those
    // before it are UDP and that none is server-reflexive.
    EXPECT_EQ(cands.back().k, dorv_protocol::control::CandidateKind::Relay);
    EXPECT_EQ(cands.back().tp, dorv_protocol::control::CandidateTransport::Tls);
    for (std::size_t i = 0; i + 1 < cands.size(); ++i) {
      EXPECT_EQ(cands[i].tp, dorv_protocol::control::CandidateTransport::Udp);
      EXPECT_NE(cands[i].k, dorv_protocol::control::CandidateKind::Srflx);
    }

    // Following the agent onto TLS: only the relay changes; the UDP allocation lives on inside it.
    auto q = DriverQueue::bounded(1);
    // The driver is awaited to its end before the queue is read, so its result waits in the single
    // slot.
    co_await gather_driver(server.coturn.v4(), false, GatherMode::V4, s, q);
    auto item = co_await q->recv();
    EXPECT_TRUE(item && item->gather.ok());
    if (!item || !item->gather.ok()) co_return;
    auto udp = gather_result_udp(std::move(item->gather).value(), false);
    // Copies taken before udp is moved away, so the moved result can be compared with what it was
    // made from.
    auto udp_sockets = udp.sockets;
    auto udp_direct = udp.direct_addrs;
    auto udp_srflx = udp.srflx4;
    auto udp_conn = udp.direct_conn;
    auto udp_relayed = udp.relayed_addr;
    auto moved = gather_result_tls(std::move(udp), std::move(alloc).value());
    EXPECT_EQ(moved.sockets, udp_sockets);
    EXPECT_EQ(moved.direct_addrs, udp_direct);
    EXPECT_EQ(moved.srflx4, udp_srflx);
    EXPECT_EQ(moved.direct_conn, udp_conn);
    // Unlike the result of gather_tls, this one keeps UDP as reachable: only the relay went over
    // to TLS.
    EXPECT_EQ(moved.udp, UdpReach::Ok);
    EXPECT_TRUE(moved.relay_tls);
    EXPECT_EQ(moved.transport, RelayTransport::Tls);
    EXPECT_EQ(moved.relayed_addr, moved.relay.relayed_addr);
    // The old allocation hangs off the new one as previous, with its client still set; the
    // exchange below sends through it.
    EXPECT_TRUE(moved.relay.previous && moved.relay.previous->relayed_addr == udp_relayed);
    EXPECT_TRUE(moved.relay.previous && moved.relay.previous->client != nullptr);
    if (!moved.relay.previous) co_return;

    // Datagrams both ways between the UDP relay and the relay over TLS (the first sends of each
    // side make the permissions; odd lengths exercise the ChannelData padding on the stream).
    using namespace asio::experimental::awaitable_operators;
    auto& tls_relay = *moved.relay.relay_conn;
    auto& udp_relay = *moved.relay.previous->relay_conn;
    bool tls_heard = false, udp_heard = false;
    Bytes buf(2048);
    // Early datagrams may be dropped until both sides have their permissions, hence the repeats.
    // Each round waits at most 100 ms per side, so the loop gives up after about four seconds.
    for (int i = 0; i < 20 && !(tls_heard && udp_heard); ++i) {
      Bytes to_tls = {'t', 'o', '-', 't', 'l', 's', static_cast<std::uint8_t>(i)};
      Bytes to_udp = {'t', 'o', '-', 'u', 'd', 'p', '!', static_cast<std::uint8_t>(i)};
      (void)co_await udp_relay.send_to(to_tls, moved.relayed_addr);
      (void)co_await tls_relay.send_to(to_udp, udp_relayed);
      asio::steady_timer t1(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
      // Whichever finishes first cancels the other, so index 0 means a datagram arrived and not
      // that the timer ran out.
      auto r1 = co_await (tls_relay.recv_from(buf) || t1.async_wait(asio::use_awaitable));
      // The two messages differ in length, 7 against 8 bytes, and in the fourth letter, so neither
      // side can mistake its own message for the other's.
      if (r1.index() == 0 && std::get<0>(r1).ok() && std::get<0>(r1)->size == 7) tls_heard = buf[0] == 't' && buf[3] == 't';
      asio::steady_timer t2(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
      auto r2 = co_await (udp_relay.recv_from(buf) || t2.async_wait(asio::use_awaitable));
      if (r2.index() == 0 && std::get<0>(r2).ok() && std::get<0>(r2)->size == 8) udp_heard = buf[3] == 'u';
    }
    EXPECT_TRUE(tls_heard);
    EXPECT_TRUE(udp_heard);
  });
}

TEST(TurnTlsCoturn, TlsGatherFailsWithTheAllocationError) {
  // Replaces the process-wide TLS endpoint with one that fails at lookup; the test above sets its
  // own, so their order does not matter.
  set_tls_turn_server({"::1", 443});
  run([&]() -> awaitable<void> {
    auto g = co_await gather_tls(settings_for("127.0.0.1:3478"));
    EXPECT_FALSE(g.ok());
    // The allocation's error comes through the gather unchanged, with the same message connect()
    // gives.
    if (!g.ok()) { EXPECT_EQ(g.error().message(), "no A record for ::1"); }
  });
}

TEST(TurnTlsCoturn, RelayOnlyWhenNoUdpSocket) {
  run([&]() -> awaitable<void> {
    // An empty allocation and a ready-made bind error exercise the assembly without a server. The
    // bind error does not fail the gather: the result simply has no sockets, direct addresses or
    // direct connection, and still counts as a TLS relay.
    auto g = co_await tls_path_result(TurnAllocation{}, dorv::Error("bind refused"));
    EXPECT_TRUE(g.sockets.empty());
    EXPECT_TRUE(g.direct_addrs.empty());
    EXPECT_EQ(g.direct_conn, nullptr);
    EXPECT_TRUE(g.relay_tls);
    EXPECT_EQ(g.udp, UdpReach::Blocked);
  });
}

}  // namespace
