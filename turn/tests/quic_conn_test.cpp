// Two QUIC connections wired back to back in memory on a manual clock: every datagram one writes
// is fed to the other; time moves only when the test says so.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sodium.h>

#include <cstring>
#include <functional>

#include "dorv/turn/quic_conn.hpp"
#include "dorv/turn/quic_protect.hpp"

namespace {

using namespace dorv_turn;
using namespace dorv_turn::quic;

Address v4(std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return Address::from(reinterpret_cast<sockaddr*>(&sa), sizeof sa);
}

std::array<std::uint8_t, 32> seed(std::uint8_t v) {
  std::array<std::uint8_t, 32> s{};
  s.fill(v);
  return s;
}

std::shared_ptr<const RawKeyIdentity> identity(std::uint8_t v) {
  auto s = seed(v);
  return RawKeyIdentity::from_ed25519_seed(s).value();
}

// Opens each batch of a side's received datagrams before that side takes them, with the keys it
// had when the batch began, as the endpoint's opening thread does.
struct OpenAhead {
  std::function<bool(std::size_t)> choose = [](std::size_t) { return true; };  // by datagram number
  std::size_t seen = 0, opened = 0, refused = 0;  // short-header datagrams chosen, opened, not
  std::vector<std::uint8_t> plain;
  OpenedPacket record;

  // The record to feed `d` with, or null.
  const OpenedPacket* open(std::span<const std::uint8_t> d, const OpenKeys& keys) {
    record = {};
    if (d.empty() || (d[0] & 0x80) || !choose(seen++)) return nullptr;
    plain.resize(d.size());
    (open_packet(d, 16, keys, plain.data(), record) ? opened : refused)++;
    return &record;
  }
};

struct Pair {
  Timestamp now = 1'000'000'000;
  std::unique_ptr<QuicConn> client, server;
  std::vector<std::size_t> client_sizes, server_sizes;  // every datagram size seen, per sender
  bool drop_server_to_client = false;
  bool drop_client_to_server = false;
  // Where the client's datagrams come from as the server sees them, and where it listens: a
  // client that moves to another path shows up from another address and hears only there.
  Address client_addr = v4(40000);
  std::vector<Address> server_dests;  // the address of every datagram the server sent
  std::shared_ptr<const RawKeyIdentity> device = identity(7), operator_id = identity(9);
  // Sees each datagram from the client before the server gets it (and may feed the server more).
  std::function<void(std::span<const std::uint8_t>)> before_server;
  OpenAhead* open_ahead = nullptr;  // for what both sides receive, when set

  void start(std::span<const std::uint8_t, 32> pinned, TransportOptions opts = {},
             bool pin_operator = true) {
    auto tls = device_spki(pinned, operator_id).value();
    client = QuicConn::client(std::move(tls), v4(40000), v4(40001), now, opts).value();
    server_opts = opts;
    server_cfg = std::make_shared<ServerTlsConfig>();
    server_cfg->provider = CryptoProvider::create().value();
    server_cfg->identity = device;
    if (pin_operator) server_cfg->client_pin = std::make_shared<PinnedDeviceKey>(operator_id->spki(), server_cfg->provider);
  }
  void start_ok(TransportOptions opts = {}) {
    auto k = device->public_key();
    start(k, opts);
  }

  std::shared_ptr<ServerTlsConfig> server_cfg;
  TransportOptions server_opts;

  // Moves datagrams both ways until neither side has anything to send.
  void pump(int rounds = 200) {
    for (int i = 0; i < rounds; ++i) {
      bool any = false;
      any |= flush(*client, false);
      if (server) any |= flush(*server, true);
      if (!any) return;
    }
  }
  // Batches written with their application packets left in the clear, sealed and delivered only
  // at that side's next flush (after the peer's answer may have made the library let go of the
  // key they were written under), as a sealing thread apart would.
  bool seal_late = false;
  struct Held {
    DatagramBuf buf;
    std::vector<std::size_t> sizes;
    std::vector<SealJob> jobs;
    Address to;
  };
  std::vector<Held> held[2];  // the client's, the server's
  // Runs after a batch with packets in the clear is held (the sender may update its keys then).
  std::function<void(QuicConn&)> after_held;

  bool flush(QuicConn& from, bool from_server) {
    bool any = false;
    auto deliver = [&](std::span<const std::uint8_t> buf, std::span<const std::size_t> sizes, const Address& to) {
      QuicConn* receiver = from_server ? client.get() : server.get();
      const OpenKeys keys = receiver && receiver->open_keys() ? *receiver->open_keys() : OpenKeys{};
      auto ahead = [&](std::span<const std::uint8_t> d) { return open_ahead ? open_ahead->open(d, keys) : nullptr; };
      std::size_t off = 0;
      for (auto sz : sizes) {
        std::span<const std::uint8_t> d(buf.data() + off, sz);
        off += sz;
        any = true;
        (from_server ? server_sizes : client_sizes).push_back(sz);
        if (from_server) {
          server_dests.push_back(to);
          if (!drop_server_to_client && to == client_addr) client->on_datagram(d, client->remote(), now, ahead(d));
        } else if (!drop_client_to_server) {
          if (!server) {
            auto s = QuicConn::accept(server_cfg, d, v4(40001), v4(40000), now, server_opts);
            EXPECT_TRUE(s.ok()) << s.error().joined();
            if (!s.ok()) return false;
            server = std::move(*s);
          } else {
            if (before_server) before_server(d);
            server->on_datagram(d, client_addr, now, ahead(d));
          }
        }
      }
      return true;
    };
    auto& mine = held[from_server ? 1 : 0];
    for (auto& h : std::exchange(mine, {})) {
      EXPECT_TRUE(seal_packets(h.buf, h.jobs));
      if (!deliver(h.buf, h.sizes, h.to)) return any;
    }
    for (;;) {
      Held h;
      const auto n = from.write_datagrams(now, h.buf, h.sizes, 64, &h.to, seal_late ? &h.jobs : nullptr);
      if (seal_late) {
        any |= n > 0;
        const bool clear = !h.jobs.empty();
        if (n) mine.push_back(std::move(h));
        if (clear && after_held) after_held(from);
      } else if (!deliver(h.buf, h.sizes, h.to)) {
        return any;
      }
      if (n < 64) break;
    }
    return any;
  }
  // Advances the clock to the earlier expiry (bounded by `limit`) and handles it on both sides.
  void advance_to_next(Timestamp limit) {
    Timestamp e = std::min(client->expiry(), server ? server->expiry() : kNever);
    now = std::max(now, std::min(e, limit));
    client->handle_expiry(now);
    if (server) server->handle_expiry(now);
  }
  // Runs the pair in simulated time for `ms` milliseconds.
  void run_for(std::uint64_t ms) {
    const Timestamp end = now + ms * kMillis;
    while (now < end) {
      pump();
      advance_to_next(end);
    }
    pump();
  }
};

std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t salt) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>((i * 131 + salt) ^ (i >> 9));
  return v;
}

// Reads everything `conn` has for `id`.
std::vector<std::uint8_t> drain(QuicConn& conn, std::int64_t id, ReadStatus* last = nullptr) {
  std::vector<std::uint8_t> out;
  std::uint8_t buf[16384];
  for (;;) {
    auto r = conn.stream_read(id, buf);
    if (r.status != ReadStatus::data) {
      if (last) *last = r.status;
      return out;
    }
    out.insert(out.end(), buf, buf + r.n);
  }
}

// The compare that decides whether a packet opened ahead is the one the library asks about: a
// difference in any byte, in the word part or the tail, must tell them apart.
TEST(QuicConn, SameBytesSeesADifferenceAtEveryPosition) {
  for (std::size_t n : {0u, 1u, 7u, 8u, 12u, 16u, 25u}) {
    std::uint8_t a[32], b[32];
    for (std::size_t i = 0; i < sizeof a; ++i) a[i] = b[i] = static_cast<std::uint8_t>(i * 37 + 1);
    EXPECT_TRUE(same_bytes(a, b, n)) << n;
    for (std::size_t i = 0; i < n; ++i) {
      b[i] ^= 0x80;
      EXPECT_FALSE(same_bytes(a, b, n)) << n << " at " << i;
      b[i] ^= 0x80;
    }
    b[n] ^= 0xff;  // past the end: not looked at
    EXPECT_TRUE(same_bytes(a, b, n)) << n;
  }
}

TEST(QuicConn, HandshakeWithThePinnedKeyConfirmsAndPadsTheFirstFlight) {
  Pair p;
  p.start_ok();
  p.run_for(5);
  ASSERT_TRUE(p.server);
  EXPECT_EQ(p.client->state(), ConnState::established);
  EXPECT_TRUE(p.client->handshake_confirmed());
  EXPECT_EQ(p.server->state(), ConnState::established);
  ASSERT_FALSE(p.client_sizes.empty());
  EXPECT_EQ(p.client_sizes.front(), kDatagramSize);
  for (auto s : p.client_sizes) EXPECT_LE(s, kDatagramSize);
  for (auto s : p.server_sizes) EXPECT_LE(s, kDatagramSize);
  // Both sides count whole datagrams.
  EXPECT_EQ(p.client->udp_bytes_sent(), p.server->udp_bytes_received());
  EXPECT_EQ(p.server->udp_bytes_sent(), p.client->udp_bytes_received());
  EXPECT_GT(p.client->udp_bytes_sent(), kDatagramSize);
}

TEST(QuicConn, RefusesAKeyOtherThanThePinnedOne) {
  struct Case {
    const char* name;
    bool wrong_device;     // the client pins a key the device does not hold
    bool wrong_operator;   // the device expects another operator key
  };
  for (const Case& c : {Case{"device", true, false}, Case{"operator", false, true}}) {
    SCOPED_TRACE(c.name);
    Pair p;
    auto other = identity(42)->public_key();
    auto right = p.device->public_key();
    p.start(c.wrong_device ? other : right);
    if (c.wrong_operator)
      p.server_cfg->client_pin = std::make_shared<PinnedDeviceKey>(identity(43)->spki(), p.server_cfg->provider);
    p.run_for(2000);
    EXPECT_NE(p.client->state(), ConnState::established);
    EXPECT_FALSE(p.client->handshake_confirmed());
    ASSERT_TRUE(p.client->close_error().has_value());
    const std::string text = p.client->close_error()->joined();
    EXPECT_NE(text.find("the cryptographic handshake failed"), std::string::npos) << text;
    if (c.wrong_device) {
      EXPECT_NE(text.find("invalid peer certificate: application verification failure"), std::string::npos) << text;
    }
    // Neither side opens a stream on a refused connection.
    EXPECT_FALSE(p.client->open_bidi().has_value());
    if (p.server) {
      EXPECT_FALSE(p.server->accept_stream().has_value());
    }
    p.run_for(5000);
    EXPECT_TRUE(p.client->is_dead());
  }
}

TEST(QuicConn, StreamCarriesBytesBothWaysWithHalfClose) {
  Pair p;
  p.start_ok();
  p.run_for(5);
  auto id = p.client->open_bidi();
  ASSERT_TRUE(id);
  const auto up = pattern(300'000, 1);
  std::size_t off = 0;
  std::vector<std::uint8_t> got_up, got_down;
  std::optional<std::int64_t> sid;
  // The client sends all it has and finishes; the server keeps sending after that.
  const auto down = pattern(200'000, 2);
  std::size_t down_off = 0;
  ReadStatus up_end = ReadStatus::would_block, down_end = ReadStatus::would_block;
  for (int i = 0; i < 5000 && (up_end != ReadStatus::end || down_end != ReadStatus::end); ++i) {
    while (off < up.size()) {
      auto w = p.client->stream_write(*id, std::span(up).subspan(off, std::min<std::size_t>(16384, up.size() - off)));
      if (w.status != WriteStatus::accepted || w.n == 0) break;
      off += w.n;
    }
    if (off == up.size()) p.client->stream_finish(*id);
    p.pump();
    if (!sid) sid = p.server->accept_stream();
    if (sid) {
      auto chunk = drain(*p.server, *sid, &up_end);
      got_up.insert(got_up.end(), chunk.begin(), chunk.end());
      if (up_end == ReadStatus::end) {
        while (down_off < down.size()) {
          auto w = p.server->stream_write(*sid, std::span(down).subspan(down_off));
          if (w.status != WriteStatus::accepted || w.n == 0) break;
          down_off += w.n;
        }
        if (down_off == down.size()) p.server->stream_finish(*sid);
      }
    }
    auto chunk = drain(*p.client, *id, &down_end);
    got_down.insert(got_down.end(), chunk.begin(), chunk.end());
    p.advance_to_next(p.now + 5 * kMillis);
  }
  EXPECT_EQ(up_end, ReadStatus::end);
  EXPECT_EQ(down_end, ReadStatus::end);
  EXPECT_TRUE(got_up == up);
  EXPECT_TRUE(got_down == down);
}

// A connected pair whose streams have a 64 KiB window and a sender that may buffer far more, and
// a stream the client opened on it.
constexpr std::uint64_t kSmallWindow = 64 * 1024;
std::optional<std::int64_t> open_on_small_window(Pair& p) {
  TransportOptions o;
  o.stream_window = kSmallWindow;
  o.stream_send_buffer = 1 << 20;
  p.start_ok(o);
  p.run_for(5);
  return p.client->open_bidi();
}

TEST(QuicConn, UnreadDataHoldsBackTheSenderAtTheStreamWindow) {
  Pair p;
  auto id = open_on_small_window(p);
  ASSERT_TRUE(id);
  const auto data = pattern(500'000, 3);
  auto w = p.client->stream_write(*id, data);
  ASSERT_EQ(w.status, WriteStatus::accepted);
  p.run_for(200);
  auto sid = p.server->accept_stream();
  ASSERT_TRUE(sid);
  // Nothing read yet: no more than the window crossed.
  auto first = drain(*p.server, *sid);
  EXPECT_LE(first.size(), kSmallWindow);
  EXPECT_GT(first.size(), 0u);
  // Reading returns the credit and the rest follows.
  std::vector<std::uint8_t> all = first;
  for (int i = 0; i < 400 && all.size() < w.n; ++i) {
    p.run_for(2);
    auto more = drain(*p.server, *sid);
    all.insert(all.end(), more.begin(), more.end());
  }
  EXPECT_EQ(all.size(), w.n);
  EXPECT_TRUE(std::equal(all.begin(), all.end(), data.begin()));
}

// Buffers handed over whole: a write that does not fit the send buffer is refused and left as it
// was (nothing lost, nothing sent twice), one that fits is taken; reads hand out what arrived,
// and together the bytes arrive exact and in order, interleaved with ordinary writes.
TEST(QuicConn, WholeBufferWritesAndReadsKeepTheBytesExact) {
  Pair p;
  TransportOptions o;
  o.stream_send_buffer = 300'000;
  p.start_ok(o);
  p.run_for(5);
  auto id = p.client->open_bidi();
  ASSERT_TRUE(id);
  const auto data = pattern(1'000'000, 9);
  Bytes big(data.begin(), data.begin() + 400'000);
  EXPECT_EQ(p.client->stream_write_whole(*id, big).status, WriteStatus::would_block);
  EXPECT_EQ(big.size(), 400'000u);
  EXPECT_TRUE(std::equal(big.begin(), big.end(), data.begin()));
  std::size_t off = 0;
  std::vector<std::uint8_t> got;
  std::optional<std::int64_t> sid;
  for (int round = 0; round < 2000 && got.size() < data.size(); ++round) {
    if (off < data.size()) {
      // Whole buffers of 100 kB, every third one written by parts.
      const std::size_t n = std::min<std::size_t>(100'000, data.size() - off);
      if (round % 3 == 2) {
        auto w = p.client->stream_write(*id, std::span(data).subspan(off, n));
        off += w.n;
      } else {
        Bytes chunk(data.begin() + static_cast<std::ptrdiff_t>(off), data.begin() + static_cast<std::ptrdiff_t>(off + n));
        auto w = p.client->stream_write_whole(*id, chunk);
        if (w.status == WriteStatus::accepted) {
          EXPECT_EQ(w.n, n);
          off += n;
        } else {
          EXPECT_EQ(w.status, WriteStatus::would_block);
          EXPECT_EQ(chunk.size(), n);
        }
      }
      if (off == data.size()) p.client->stream_finish(*id);
    }
    p.run_for(2);
    if (!sid) sid = p.server->accept_stream();
    if (!sid) continue;
    for (;;) {
      Bytes out;
      auto r = p.server->stream_read_whole(*sid, out);
      if (r.status != ReadStatus::data) break;
      EXPECT_EQ(r.n, out.size());
      got.insert(got.end(), out.begin(), out.end());
    }
  }
  ASSERT_EQ(got.size(), data.size());
  EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin()));
  Bytes out;
  EXPECT_EQ(p.server->stream_read_whole(*sid, out).status, ReadStatus::end);
}

TEST(QuicConn, OpenWaitsForTheStreamLimitUntilAStreamEnds) {
  Pair p;
  TransportOptions o;
  o.max_streams_bidi = 2;
  p.start_ok(o);
  p.run_for(5);
  auto a = p.client->open_bidi();
  auto b = p.client->open_bidi();
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(p.client->open_bidi().has_value());
  (void)p.client->take_changes();
  // Stream a ends both ways: the device replenishes the limit.
  p.client->stream_finish(*a);
  p.run_for(5);
  auto sa = p.server->accept_stream();
  ASSERT_TRUE(sa);
  ReadStatus st;
  drain(*p.server, *sa, &st);
  EXPECT_EQ(st, ReadStatus::end);
  p.server->stream_finish(*sa);
  p.run_for(50);
  drain(*p.client, *a, &st);
  EXPECT_EQ(st, ReadStatus::end);
  p.server->stream_release(*sa);
  p.client->stream_release(*a);
  p.run_for(50);
  EXPECT_TRUE(p.client->take_changes().credit);
  EXPECT_TRUE(p.client->open_bidi().has_value());
}

TEST(QuicConn, StopSendingAndResetReachThePeer) {
  Pair p;
  p.start_ok();
  p.run_for(5);
  auto id = p.client->open_bidi();
  const std::uint8_t hello[5] = {'h', 'e', 'l', 'l', 'o'};
  (void)p.client->stream_write(*id, hello);
  p.run_for(5);
  auto sid = p.server->accept_stream();
  ASSERT_TRUE(sid);
  // The device stops reading: once the client has learnt it (at its next send), its writes are refused.
  p.server->stream_stop_sending(*sid, 7);
  p.run_for(50);
  (void)p.client->stream_write(*id, hello);
  p.run_for(50);
  EXPECT_EQ(p.client->stream_write(*id, hello).status, WriteStatus::stopped);
  // The device resets its sending side: the client's read reports it with the code.
  p.server->stream_reset(*sid, 9);
  p.run_for(50);
  auto r = p.client->stream_read(*id, std::span<std::uint8_t>());
  EXPECT_EQ(r.status, ReadStatus::reset);
  EXPECT_EQ(r.error_code, 9u);
}

// A writer the peer's stream window holds back is out of the send queue; a STOP_SENDING must
// still reach it, or it waits for credit that a peer no longer reading never gives.
TEST(QuicConn, StopSendingReachesAWriterHeldBackByTheWindow) {
  Pair p;
  auto id = open_on_small_window(p);
  ASSERT_TRUE(id);
  const auto data = pattern(300'000, 5);
  ASSERT_EQ(p.client->stream_write(*id, data).status, WriteStatus::accepted);
  p.run_for(200);
  auto sid = p.server->accept_stream();
  ASSERT_TRUE(sid);
  p.server->stream_stop_sending(*sid, 7);
  p.run_for(50);
  const std::uint8_t more[3] = {1, 2, 3};
  EXPECT_EQ(p.client->stream_write(*id, more).status, WriteStatus::stopped);
}

TEST(QuicConn, CloseReachesThePeerAndBothSidesEnd) {
  Pair p;
  p.start_ok();
  p.run_for(5);
  auto id = p.client->open_bidi();
  const std::uint8_t x[1] = {1};
  (void)p.client->stream_write(*id, x);
  p.run_for(5);
  p.client->close(0, "", p.now);
  EXPECT_EQ(p.client->state(), ConnState::closing);
  p.pump();
  EXPECT_EQ(p.server->state(), ConnState::draining);
  ASSERT_TRUE(p.server->close_error());
  EXPECT_NE(p.server->close_error()->joined().find("closed by peer: 0"), std::string::npos);
  // Streams on both sides end with a reset.
  EXPECT_EQ(p.client->stream_read(*id, std::span<std::uint8_t>()).status, ReadStatus::reset);
  EXPECT_EQ(p.client->stream_write(*id, x).status, WriteStatus::closed);
  p.run_for(3000);
  EXPECT_TRUE(p.client->is_dead());
  EXPECT_TRUE(p.server->is_dead());
  EXPECT_EQ(p.client->expiry(), kNever);
}

TEST(QuicConn, KeepAliveWhileIdleAndIdleTimeoutOnPeerSilence) {
  Pair p;
  p.start_ok();
  p.run_for(5);
  const auto sent = p.client->udp_datagrams_sent();
  // 12 s without application traffic: keep-alives flow, the connection stays up.
  p.run_for(12'000);
  EXPECT_EQ(p.client->state(), ConnState::established);
  EXPECT_GE(p.client->udp_datagrams_sent(), sent + 2);
  // The device goes silent: the client gives up after the 30 s idle timeout, not before.
  p.drop_server_to_client = true;
  p.drop_client_to_server = true;
  p.run_for(29'000);
  EXPECT_EQ(p.client->state(), ConnState::established);
  // The timer restarts with the first keep-alive sent into the silence, at most 5 s in.
  p.run_for(7'000);
  EXPECT_TRUE(p.client->is_dead());
  ASSERT_TRUE(p.client->close_error());
  EXPECT_NE(p.client->close_error()->joined().find("timed out"), std::string::npos);
}

// After a move to another path the client must be heard there at once, even with nothing to send:
// the device answers on the path it last heard the client on. The probe is ack-eliciting (the
// device answers it) and only one: the keep-alive time it borrowed is back afterwards.
TEST(QuicConn, AProbedIdleClientSendsOneAckElicitingDatagramAtOnce) {
  for (std::uint64_t keep_alive_ms : {0, 5'000}) {
    SCOPED_TRACE(keep_alive_ms);
    Pair p;
    p.start_ok({.keep_alive_ms = keep_alive_ms});
    p.run_for(1'000);
    ASSERT_EQ(p.client->state(), ConnState::established);
    DatagramBuf buf;
    std::vector<std::size_t> sizes;
    EXPECT_EQ(p.client->write_datagrams(p.now, buf, sizes, 64), 0u);  // idle: nothing pending
    const auto heard = p.client->udp_datagrams_received();
    p.client->probe_path(p.now);
    ASSERT_EQ(p.client->write_datagrams(p.now, buf, sizes, 64), 1u);
    p.server->on_datagram(std::span(buf.data(), sizes[0]), p.client_addr, p.now);
    p.run_for(100);
    EXPECT_GT(p.client->udp_datagrams_received(), heard);
    const auto sent = p.client->udp_datagrams_sent();
    p.run_for(3'000);
    EXPECT_EQ(p.client->udp_datagrams_sent(), sent);
  }
}

}  // namespace

// The client moves to another path mid-stream and back (as a rebind of its endpoint does): it
// keeps its own idea of the path, the server sees it arrive from a new address, follows it, and
// the bytes of both directions arrive exact.
TEST(QuicConn, ServerFollowsAClientThatMovesToANewAddressAndBack) {
  Pair p;
  p.start_ok();
  p.run_for(5);
  ASSERT_TRUE(p.server);
  auto id = p.client->open_bidi();
  ASSERT_TRUE(id);
  const auto up = pattern(900'000, 3), down = pattern(900'000, 4);
  std::size_t up_off = 0, down_off = 0;
  std::vector<std::uint8_t> got_up, got_down;
  std::optional<std::int64_t> sid;
  const Address home = v4(40000), away = v4(40100);
  bool seen_away = false, moved_back = false;
  for (int i = 0; i < 20000 && (got_up.size() < up.size() || got_down.size() < down.size()); ++i) {
    // A third of the way: the client is elsewhere; two thirds: back where it started.
    if (!seen_away && got_up.size() > up.size() / 3) p.client_addr = away;
    if (p.server->remote() == away) seen_away = true;
    if (seen_away && !moved_back && got_up.size() > 2 * up.size() / 3) {
      p.client_addr = home;
      moved_back = true;
    }
    while (up_off < up.size()) {
      auto w = p.client->stream_write(*id, std::span(up).subspan(up_off, std::min<std::size_t>(16384, up.size() - up_off)));
      if (w.status != WriteStatus::accepted || w.n == 0) break;
      up_off += w.n;
    }
    p.pump();
    if (!sid) sid = p.server->accept_stream();
    if (sid) {
      while (down_off < down.size()) {
        auto w = p.server->stream_write(*sid, std::span(down).subspan(down_off, std::min<std::size_t>(16384, down.size() - down_off)));
        if (w.status != WriteStatus::accepted || w.n == 0) break;
        down_off += w.n;
      }
      auto chunk = drain(*p.server, *sid);
      got_up.insert(got_up.end(), chunk.begin(), chunk.end());
    }
    auto chunk = drain(*p.client, *id);
    got_down.insert(got_down.end(), chunk.begin(), chunk.end());
    p.advance_to_next(p.now + 5 * kMillis);
  }
  EXPECT_TRUE(seen_away);
  EXPECT_TRUE(moved_back);
  EXPECT_TRUE(got_up == up);
  EXPECT_TRUE(got_down == down);
  EXPECT_EQ(p.server->remote(), home);
  EXPECT_EQ(p.client->remote(), v4(40001));
  EXPECT_EQ(p.client->state(), ConnState::established);
  EXPECT_EQ(p.server->state(), ConnState::established);
  EXPECT_NE(std::find(p.server_dests.begin(), p.server_dests.end(), away), p.server_dests.end());
}

namespace {

struct Exchanged {
  std::vector<std::uint8_t> up, down;
  ReadStatus up_end = ReadStatus::would_block, down_end = ReadStatus::would_block;
};

// Sends `up` from the client and `down` from the server on one stream, both at once, calling
// `step` with the bytes the server has received so far after every round.
Exchanged exchange(Pair& p, const std::vector<std::uint8_t>& up, const std::vector<std::uint8_t>& down,
                   const std::function<void(std::size_t)>& step = {}) {
  Exchanged got;
  auto id = p.client->open_bidi();
  EXPECT_TRUE(id);
  if (!id) return got;
  std::optional<std::int64_t> sid;
  std::size_t up_off = 0, down_off = 0;
  auto push = [](QuicConn& c, std::int64_t s, const std::vector<std::uint8_t>& data, std::size_t& off) {
    while (off < data.size()) {
      auto w = c.stream_write(s, std::span(data).subspan(off, std::min<std::size_t>(65536, data.size() - off)));
      if (w.status != WriteStatus::accepted || w.n == 0) break;
      off += w.n;
    }
    if (off == data.size()) c.stream_finish(s);
  };
  for (int i = 0; i < 20000 && (got.up_end != ReadStatus::end || got.down_end != ReadStatus::end); ++i) {
    push(*p.client, *id, up, up_off);
    p.pump();
    if (!sid) sid = p.server->accept_stream();
    if (sid) {
      push(*p.server, *sid, down, down_off);
      auto chunk = drain(*p.server, *sid, &got.up_end);
      got.up.insert(got.up.end(), chunk.begin(), chunk.end());
    }
    auto chunk = drain(*p.client, *id, &got.down_end);
    got.down.insert(got.down.end(), chunk.begin(), chunk.end());
    if (step) step(got.up.size());
    p.advance_to_next(p.now + 2 * kMillis);
  }
  return got;
}

std::string only_suite(const char* cipher) {
  return std::string("NORMAL:-VERS-ALL:+VERS-TLS1.3:-CTYPE-ALL:+CTYPE-CLI-RAWPK:+CTYPE-SRV-RAWPK:"
                     "-SIGN-ALL:+SIGN-EDDSA-ED25519:-CIPHER-ALL:+") +
         cipher + ":%DISABLE_TLS13_COMPAT_MODE";
}

}  // namespace

// Packets sealed with this side's own application contexts open through the TLS library's
// callbacks on the other side and the reverse, for each suite either side offers, and both keep
// doing so across a key update started by each side in turn, mid-transfer.
TEST(QuicConn, OwnPacketProtectionMatchesTheLibrarysForEachSuiteAcrossKeyUpdates) {
  struct Case {
    const char* cipher;
    gnutls_cipher_algorithm_t expect;
    bool own_client;
    bool seal_late = false;
  };
  const Case cases[] = {
      {"AES-128-GCM", GNUTLS_CIPHER_AES_128_GCM, true},
      {"AES-128-GCM", GNUTLS_CIPHER_AES_128_GCM, false},
      {"AES-128-GCM", GNUTLS_CIPHER_AES_128_GCM, true, true},
      {"AES-256-GCM", GNUTLS_CIPHER_AES_256_GCM, true},
      {"AES-256-GCM", GNUTLS_CIPHER_AES_256_GCM, false},
      {"CHACHA20-POLY1305", GNUTLS_CIPHER_CHACHA20_POLY1305, true},
      {"CHACHA20-POLY1305", GNUTLS_CIPHER_CHACHA20_POLY1305, false},
      {"CHACHA20-POLY1305", GNUTLS_CIPHER_CHACHA20_POLY1305, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cipher) + (c.own_client ? " sealed by the client's own" : " sealed by the server's own") +
                 (c.seal_late ? ", sealed late" : ""));
    Pair p;
    p.seal_late = c.seal_late;
    TransportOptions client_opts;
    const std::string priorities = only_suite(c.cipher);
    client_opts.tls_priorities = priorities.c_str();  // the server's list takes what the client offers
    client_opts.own_packet_protection = c.own_client;
    p.start_ok(client_opts);
    p.server_opts = {};
    p.server_opts.own_packet_protection = !c.own_client;
    p.run_for(5);
    ASSERT_EQ(p.client->state(), ConnState::established);
    ASSERT_TRUE(p.server);
    EXPECT_EQ(gnutls_cipher_get(p.client->tls_session()), c.expect);
    EXPECT_EQ(p.client->own_packet_protection(), c.own_client);
    EXPECT_EQ(p.server->own_packet_protection(), !c.own_client);

    const auto up = pattern(1'500'000, 11), down = pattern(1'200'000, 12);
    bool client_updated = false, server_updated = false, client_update_wanted = false;
    // Sealed late, the client updates its keys while it holds packets written under the old key
    // (the library lets go of that key at once): they are still sealed with it, and still open.
    p.after_held = [&](QuicConn& from) {
      if (client_update_wanted && !client_updated && &from == p.client.get()) client_updated = from.initiate_key_update(p.now);
    };
    auto got = exchange(p, up, down, [&](std::size_t received) {
      if (!client_updated && received > up.size() / 4) {
        if (c.seal_late)
          client_update_wanted = true;
        else
          client_updated = p.client->initiate_key_update(p.now);
      }
      // The library refuses a second update until a few probe timeouts after the first one was
      // confirmed: let the clock run ahead while it is asked again.
      if (client_updated && !server_updated && received > up.size() / 2) {
        server_updated = p.server->initiate_key_update(p.now);
        p.now += 5 * kMillis;
      }
    });
    EXPECT_TRUE(client_updated);
    EXPECT_TRUE(server_updated);
    EXPECT_EQ(got.up_end, ReadStatus::end);
    EXPECT_EQ(got.down_end, ReadStatus::end);
    EXPECT_TRUE(got.up == up);
    EXPECT_TRUE(got.down == down);
    EXPECT_EQ(p.server->state(), ConnState::established);
  }
}

// A short-header packet with a flipped bit (in its header, payload or tag) fails to open and is
// dropped, and one replayed is dropped as a duplicate; the connection and its bytes carry on.
// Also with packets opened ahead: a corrupted one is handed over unopened, and a record of other
// bytes given with a packet (the one it was copied from, an earlier packet's) is not taken for it.
TEST(QuicConn, ACorruptedOrReplayedApplicationPacketIsDroppedAndTheConnectionCarriesOn) {
  for (const bool ahead : {false, true}) {
    SCOPED_TRACE(ahead ? "opened ahead" : "opened by the connection");
    Pair p;
    OpenAhead opener;
    p.start_ok();
    p.run_for(5);
    ASSERT_EQ(p.client->state(), ConnState::established);
    ASSERT_TRUE(p.client->own_packet_protection());
    ASSERT_TRUE(p.server->own_packet_protection());
    if (ahead) p.open_ahead = &opener;
    std::size_t seen = 0, tampered = 0, refused = 0;
    OpenAhead earlier, now;  // records of the packet before and of this one
    p.before_server = [&](std::span<const std::uint8_t> d) {
      if (d.empty() || (d[0] & 0x80) || ++seen % 7) return;  // every seventh short-header packet
      std::vector<std::uint8_t> bad(d.begin(), d.end());
      const std::size_t at[] = {0, 1, bad.size() / 2, bad.size() - 1};
      bad[at[tampered % 4]] ^= 0x10;
      ++tampered;
      const OpenedPacket *mine = nullptr, *other = nullptr;
      if (ahead) {
        const OpenKeys keys = *p.server->open_keys();
        if (!now.open(bad, keys)->opened) ++refused;
        other = earlier.seen ? &earlier.record : nullptr;
        mine = now.open(d, keys);
      }
      p.server->on_datagram(bad, p.client_addr, p.now, mine);
      p.server->on_datagram(d, p.client_addr, p.now, other);  // the pump then feeds it again: a replay
      std::swap(earlier, now);
    };
    const auto up = pattern(800'000, 21), down = pattern(300'000, 22);
    auto got = exchange(p, up, down);
    EXPECT_GT(tampered, 20u);
    if (ahead) {
      EXPECT_EQ(refused, tampered);
      EXPECT_GT(opener.opened, 500u);
    }
    EXPECT_TRUE(got.up == up);
    EXPECT_TRUE(got.down == down);
    EXPECT_EQ(p.server->state(), ConnState::established);
    EXPECT_EQ(p.client->state(), ConnState::established);
  }
}

// Packets opened ahead of their connection, all of them or every other one, for each suite and
// across key updates started by each side mid-transfer: each side follows the other's new keys
// (packets of a batch sent after an update are left to the connection, which opens them itself),
// goes on opening ahead with them, and every byte arrives as sent.
TEST(QuicConn, PacketsOpenedAheadAreTakenAcrossKeyUpdatesForEachSuite) {
  for (const char* cipher : {"AES-128-GCM", "AES-256-GCM", "CHACHA20-POLY1305"}) {
    for (const bool every_other : {false, true}) {
      SCOPED_TRACE(std::string(cipher) + (every_other ? ", every other packet" : ", every packet"));
      Pair p;
      OpenAhead opener;
      if (every_other) opener.choose = [](std::size_t n) { return n % 2 == 1; };
      TransportOptions opts;
      const std::string priorities = only_suite(cipher);
      opts.tls_priorities = priorities.c_str();
      p.start_ok(opts);
      p.run_for(5);
      ASSERT_EQ(p.client->state(), ConnState::established);
      p.open_ahead = &opener;
      const auto up = pattern(1'500'000, 31), down = pattern(1'200'000, 32);
      bool client_updated = false, server_updated = false;
      std::size_t opened_at_update = 0, refused_before = 0;
      auto got = exchange(p, up, down, [&](std::size_t received) {
        if (!client_updated && received > up.size() / 4) {
          refused_before = opener.refused;
          opened_at_update = opener.opened;
          client_updated = p.client->initiate_key_update(p.now);
        }
        if (client_updated && !server_updated && received > up.size() / 2) {
          server_updated = p.server->initiate_key_update(p.now);
          p.now += 5 * kMillis;
        }
      });
      ASSERT_TRUE(client_updated);
      ASSERT_TRUE(server_updated);
      EXPECT_GT(opener.refused, refused_before);  // the first packets under new keys
      EXPECT_GT(opener.opened, opened_at_update + 100);
      EXPECT_GT(opener.opened, 10 * opener.refused);
      EXPECT_TRUE(got.up == up);
      EXPECT_TRUE(got.down == down);
      EXPECT_EQ(p.server->state(), ConnState::established);
      EXPECT_EQ(p.client->state(), ConnState::established);
    }
  }
}
