// UDP gathering against a real coturn on loopback: the gather result and its debug lines, a
// silent server beside a working one, the stale cached address and its retry, the NAT probe in
// its lab mode, and the IPv6 side's STUN exchange against a stand-in server.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "dorv/common/log.hpp"
#include "dorv/runtime/runtime.hpp"
#include "dorv/turn/addr_cache.hpp"
#include "dorv/turn/gather.hpp"
#include "dorv/turn/stun.hpp"
#include "support/coturn.hpp"

namespace {

namespace asio = boost::asio;
namespace rt = dorv::rt;
using namespace dorv_turn;
using asio::awaitable;
using namespace std::chrono_literals;

// An owning copy of one log record. The output receives its target and message as string views, so
// they are copied here to stay readable after the logging call has returned.
struct Line {
  std::string target, message;
  std::vector<std::pair<std::string, std::string>> fields;
};
// Collects log records so that tests can assert on them. The mutex is needed because runtime
// worker threads write while a test coroutine searches. Nothing clears `lines`, so records from
// earlier tests stay visible to later ones; a lookup meant for one test should match on something
// particular to it, such as a port.
struct CapturedLog : dorv::log::Output {
  std::mutex mu;
  std::vector<Line> lines;
  void write(dorv::log::Level, std::string_view target, std::string_view message,
             const std::vector<dorv::log::Field>& fields) override {
    std::lock_guard lk(mu);
    Line l{std::string(target), std::string(message), {}};
    for (const auto& f : fields) l.fields.emplace_back(std::string(f.name), f.value);
    lines.push_back(std::move(l));
  }
  // Returns the oldest record whose message is exactly `message`. With an empty `field` the
  // message alone decides; otherwise one field must match both name and value. The result is a
  // copy, because a pointer into `lines` could dangle as soon as the lock is released and another
  // thread appends.
  std::optional<Line> find(std::string_view message, std::string_view field = {}, std::string_view value = {}) {
    std::lock_guard lk(mu);
    for (const auto& l : lines) {
      if (l.message != message) continue;
      if (field.empty()) return l;
      for (const auto& [n, v] : l.fields)
        if (n == field && v == value) return l;
    }
    return std::nullopt;
  }
  // Searches for a substring of the message, for lines whose text has an address or port built
  // into it and so can't be matched whole by `find`.
  bool contains_text(std::string_view text) {
    std::lock_guard lk(mu);
    for (const auto& l : lines)
      if (l.message.find(text) != std::string::npos) return true;
    return false;
  }
};
// Installs the capturing output once, on first call, at debug level because the tests look for
// debug lines. The object is deliberately never deleted: threads that still log during process
// exit would otherwise write into a destroyed one.
CapturedLog& captured() {
  static CapturedLog* log = [] {
    auto* l = new CapturedLog;
    dorv::log::install(dorv::log::Filter::parse_lenient("debug"), l);
    return l;
  }();
  return *log;
}

// The one runtime shared by the tests, built on first use. `captured()` runs first so that the log
// output is in place before any worker thread exists, and the probe address is set before any
// gather can read it.
rt::Runtime& runtime() {
  static auto r = [] {
    captured();
    // The local-address probe only connects a socket; it stays on loopback here all the same.
    set_local_probe_addr(SocketAddr(asio::ip::make_address("127.0.0.1"), 53));
    auto built = rt::Runtime::build({.worker_threads = 2});
    EXPECT_TRUE(built.ok());
    return std::move(built).value();
  }();
  return *r;
}

// Runs a test's coroutine on the runtime and blocks the gtest thread until it ends. `f` is held by
// value for that whole time: a coroutine made from a lambda refers to its closure for the
// captures, so the closure must outlive it. The same blocking keeps the test's locals, captured by
// reference, alive.
template <class F>
void run(F f) {
  runtime().block_on(rt::spawn("test", f()).join()).value();
}

awaitable<void> sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

TurnSettings settings_for(const std::string& host) {
  auto s = turn_config_from_urls({"turn:" + host + "?transport=udp"}, dorv_test::Coturn::kUser,
                                 dorv_test::Coturn::kPassword);
  return s;
}

// A UDP socket on loopback that receives and never answers: a TURN server that is unreachable.
struct Silent {
  // Never run, since nothing is received through it. The bound socket is enough: the kernel
  // accepts the datagrams, so a client sees silence until its timeout and not the port-unreachable
  // error that a closed port could give. It is declared before `sock`, which is built on it and
  // must be destroyed first.
  asio::io_context io;
  asio::ip::udp::socket sock{io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::string text() const { return "127.0.0.1:" + std::to_string(sock.local_endpoint().port()); }
};

// One server for all tests that need it, started by the first and kept until the process exits.
dorv_test::Coturn& coturn() {
  static dorv_test::Coturn c;
  return c;
}

TEST(GatherUdp, ResultAgainstCoturnWithTheNatProbeInLabMode) {
  auto& turn = coturn();
  // coturn answers Binding requests on its alternative port too: the probe's second destination.
  std::string lab = "127.0.0.1:" + std::to_string(turn.port() + 1);
  // Set before the gather starts and removed at the end of the test, so that later tests don't run
  // with the lab destination.
  setenv("DORV_NAT_PROBE", lab.c_str(), 1);
  run([&]() -> awaitable<void> {
    auto s = settings_for(turn.v4());
    auto servers = turn_udp_servers(s);
    auto out = co_await gather(servers, s);
    EXPECT_TRUE(out.udp.has_value());
    // The EXPECT above only records a failure, so the coroutine has to leave by itself before
    // using the empty optional. The ASSERT macros can't do this here, because they expand to a
    // plain `return`, which a coroutine doesn't allow.
    if (!out.udp) co_return;
    EXPECT_FALSE(out.udp->second);
    auto g = finish_gather(dual::attach_ipv6_side(gather_result_udp(std::move(out.udp->first), false), std::move(out.ipv6)));
    EXPECT_TRUE(g.srflx4.has_value());
    EXPECT_FALSE(g.srflx6.has_value());
    EXPECT_EQ(g.transport, RelayTransport::Udp);
    EXPECT_EQ(g.udp, UdpReach::Ok);
    EXPECT_FALSE(g.relay_tls);
    EXPECT_EQ(g.relayed_addr, g.relay.relayed_addr);
    EXPECT_EQ(g.relayed_addr.address().to_string(), "127.0.0.1");
    EXPECT_FALSE(g.direct_addrs.empty());
    // The IPv4 entries: the host addresses with the socket's port, then the reflexive address.
    auto local = g.sockets[0]->local_addr().value();
    // IPv6 addresses may be mixed in, so the IPv4 entries are picked out before their order is
    // checked.
    std::vector<SocketAddr> v4;
    for (const auto& a : g.direct_addrs)
      if (a.address().is_v4()) v4.push_back(a);
    EXPECT_FALSE(v4.empty());
    if (!v4.empty()) { EXPECT_EQ(v4.back(), *g.srflx4); }
    // Covers all but the last entry, which is the reflexive address checked above. With three
    // entries, indexes 0 and 1 are compared. Writing the bound as `i + 1 < size` also keeps an
    // empty list from wrapping around, as `size() - 1` would.
    for (std::size_t i = 0; i + 1 < v4.size(); ++i) { EXPECT_EQ(v4[i].port(), local.port()); }
    // With an IPv6 address on this machine, the IPv6 side joins the direct connection.
    if (!local_ipv6_addrs().empty()) {
      EXPECT_EQ(g.sockets.size(), 2u);
      EXPECT_NE(g.direct_conn->as<DualConn>(), nullptr);
      EXPECT_TRUE(captured().find("gather: IPv6 direct side attached"));
    }
    EXPECT_TRUE(captured().find("gather_udp: UDP TURN reachable", "server", turn.v4()));
    auto done = captured().find("gather done");
    EXPECT_TRUE(done);
    // The fields are read by position, so this also fixes their order: the relay must be the
    // second field of the record.
    if (done) {
      EXPECT_EQ(done->fields.at(1).first, "relay");
      EXPECT_EQ(done->fields.at(1).second, "Udp");
    }
    // The probe's answer: the same mapping from the other port (no NAT on loopback).
    for (int i = 0; i < 100 && !g.nat_slot->read().written; ++i) co_await sleep(20ms);
    auto probe = g.nat_slot->read();
    EXPECT_TRUE(probe.written);
    EXPECT_EQ(probe.mapped, g.srflx4);
    EXPECT_TRUE(captured().find("nat probe: second destination", "mode", "lab"));
    auto cands = local_candidates(g);
    EXPECT_EQ(cands.back().k, dorv_protocol::control::CandidateKind::Relay);
  });
  unsetenv("DORV_NAT_PROBE");
}

TEST(GatherUdp, SilentServerBesideAWorkingOne) {
  auto& turn = coturn();
  Silent silent;
  run([&]() -> awaitable<void> {
    auto s = settings_for(silent.text());
    // The working server is added after the silent one, so a gather that waited on the list in
    // order would be held up by the first entry.
    s.urls.push_back("turn:" + turn.v4() + "?transport=udp");
    auto servers = turn_udp_servers(s);
    EXPECT_EQ(servers.size(), 2u);
    auto out = co_await gather(servers, s);
    EXPECT_TRUE(out.udp.has_value());
    // The working server answered first; the silent one's driver runs on to its own end.
    for (int i = 0; i < 100 && !captured().find("UDP gather failed: UDP TURN unreachable (STUN binding timed out)",
                                                 "hostport", silent.text());
         ++i)
      co_await sleep(50ms);
    EXPECT_TRUE(captured().find("UDP gather failed: UDP TURN unreachable (STUN binding timed out)", "hostport",
                                silent.text()));
  });
}

TEST(GatherUdp, UnreachableServerFailsWithTheBindingError) {
  Silent silent;
  run([&]() -> awaitable<void> {
    auto s = settings_for(silent.text());
    auto r = co_await gather_udp(parse_socket_addr(silent.text()).value(), s);
    EXPECT_FALSE(r.ok());
    if (!r.ok()) { EXPECT_EQ(r.error().message(), "UDP TURN unreachable (STUN binding timed out)"); }
    // And the whole gather gives no UDP result.
    auto out = co_await gather(turn_udp_servers(s), s);
    EXPECT_FALSE(out.udp.has_value());
  });
}

TEST(GatherUdp, StaleCachedAddressIsRetriedOnceOnTheFreshOne) {
  auto& turn = coturn();
  Silent silent;
  run([&]() -> awaitable<void> {
    // "localhost:PORT" resolves to coturn; the cache still holds the silent socket for it.
    std::string server = "localhost:" + std::to_string(turn.port());
    auto key = ResolvedAddrCache::key(server, false);
    // Seeds the cache with an address the name doesn't resolve to. The first attempt therefore
    // goes to the silent socket and times out, and only a fresh lookup can lead to coturn.
    resolved_addr_cache().store(key, parse_socket_addr(silent.text()).value());
    // The driver is awaited to its end before anything is received, so the queue must have room
    // for its one item.
    auto q = DriverQueue::bounded(1);
    co_await gather_driver(server, false, GatherMode::V4, settings_for(server), q);
    auto item = co_await q->recv();
    EXPECT_TRUE(item && item->gather.ok());
    EXPECT_TRUE(captured().contains_text("cached TURN address for " + server + " was stale; retrying UDP via 127.0.0.1:" +
                                         std::to_string(turn.port())));
    // The successful retry must also have replaced the stale entry, or the next gather would time
    // out on it again.
    EXPECT_EQ(resolved_addr_cache().lookup(key), parse_socket_addr(turn.v4()).value());

    // The name still resolving to the cached address: no second gather, the first error stands.
    std::string same = silent.text();
    resolved_addr_cache().store(ResolvedAddrCache::key(same, false), parse_socket_addr(same).value());
    auto q2 = DriverQueue::bounded(1);
    co_await gather_driver(same, false, GatherMode::V4, settings_for(same), q2);
    auto failed = co_await q2->recv();
    EXPECT_TRUE(failed && !failed->gather.ok());
    if (failed && !failed->gather.ok()) {
      EXPECT_EQ(failed->gather.error().message(), "UDP TURN unreachable (STUN binding timed out)");
    }
    // The text includes the silent socket's port, so the retry line logged for `localhost` in the
    // first half can't match.
    EXPECT_FALSE(captured().contains_text("cached TURN address for " + same));
  });
}

TEST(GatherUdp, Ipv6ModeAndAPort443Entry) {
  auto& turn = coturn();
  run([&]() -> awaitable<void> {
    auto q = DriverQueue::bounded(1);
    // The `true` comes back as `item->is443` and is what leads to the Udp443 results below; the
    // port in the address is coturn's ordinary test port.
    co_await gather_driver(turn.v6(), true, GatherMode::V6, settings_for(turn.v6()), q);
    auto item = co_await q->recv();
    EXPECT_TRUE(item && item->gather.ok());
    if (!item || !item->gather.ok()) co_return;
    auto g = gather_result_udp(std::move(item->gather).value(), item->is443);
    EXPECT_TRUE(g.srflx6.has_value());
    EXPECT_FALSE(g.srflx4.has_value());
    EXPECT_EQ(g.transport, RelayTransport::Udp443);
    EXPECT_EQ(g.udp, UdpReach::P443);
    EXPECT_EQ(peer_env(g).v6, V6Reach::Reachable);
    EXPECT_EQ(peer_env(g).nat, NatClass::Unknown);

    // Only name resolution is exercised, so nothing has to listen on port 1.
    auto bad = co_await resolve_turn_host("localhost:1", GatherMode::V4);
    EXPECT_TRUE(bad.ok());
    auto none = co_await resolve_turn_host("127.0.0.1:3478", GatherMode::V6);
    EXPECT_FALSE(none.ok());
    if (!none.ok()) { EXPECT_EQ(none.error().message(), "no IPv6 address for TURN host 127.0.0.1:3478"); }
  });
}

// ---- the IPv6 side's Binding exchange, against a stand-in that answers as told

struct V6Server {
  asio::ip::udp::socket sock;
  std::vector<SocketAddr> from;
};

// Receives requests on `server` until `stop`; answers the n-th (1-based) request with `answer`.
awaitable<int> serve(asio::ip::udp::socket& sock, int answer_nth, std::function<std::vector<std::uint8_t>(const stun::Message&, const SocketAddr&)> answer,
                     std::chrono::milliseconds for_how_long) {
  using namespace asio::experimental::awaitable_operators;
  // Kept outside the loop's own frame, because the loop is cancelled when the time is up and the
  // total is read after that.
  int count = 0;
  auto loop = [&]() -> awaitable<void> {
    std::array<std::uint8_t, 1500> buf;
    for (;;) {
      SocketAddr from;
      auto n = co_await sock.async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
      ++count;
      auto msg = stun::decode(std::span<const std::uint8_t>(buf.data(), n));
      // Counting starts at 1, so an `answer_nth` of 0 never matches and `answer` may then be null.
      // A datagram that doesn't decode is counted but not answered. Receiving goes on after the
      // reply, so later copies are counted too.
      if (count == answer_nth && msg) {
        auto reply = answer(*msg, from);
        co_await sock.async_send_to(asio::buffer(reply), from, asio::use_awaitable);
      }
    }
  };
  // The loop has no end of its own. `||` finishes with the first side to complete and cancels the
  // other, so the sleep sets how long the server runs.
  co_await (loop() || sleep(for_how_long));
  co_return count;
}

// Builds a Binding success that reports `from`, the source address the server saw. The transaction
// id is passed separately so that a test can send a wrong one.
std::vector<std::uint8_t> mapped_reply(const stun::TxId& txid, const SocketAddr& from) {
  return stun::Builder(stun::Method::Binding, stun::Class::Success, txid)
      .add_xor_addr(stun::attr::XorMappedAddress, to_stun_addr(from))
      .finish();
}

TEST(Ipv6Side, BindingSendsTwiceAndFailsAtTheBudget) {
  run([&]() -> awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    asio::ip::udp::socket server(ex, asio::ip::udp::endpoint(asio::ip::address_v6::loopback(), 0));
    auto client = (co_await dual::bind_udp6_any()).value();
    SocketAddr to(asio::ip::address_v6::loopback(), server.local_endpoint().port());
    // `&&` waits for both sides and gives both results. The server listens for 1200 ms, longer
    // than the 900 ms budget, so a third request sent near the end would still be counted.
    auto [count, r] = co_await (serve(server, 0, nullptr, 1200ms) && dual::stun_binding(*client, to, 900ms));
    EXPECT_EQ(count, 2);
    EXPECT_FALSE(r.ok());
    if (!r.ok()) { EXPECT_EQ(r.error().message(), "STUN binding to " + format_socket_addr(to) + " timed out"); }
  });
}

TEST(Ipv6Side, BindingRepliesThatCountAndThatDoNot) {
  // `nth` is the request that gets the answer, and `error` is a part of the expected message, used
  // only when `ok` is false.
  struct Case {
    const char* name;
    int nth;
    std::function<std::vector<std::uint8_t>(const stun::Message&, const SocketAddr&)> answer;
    bool ok;
    std::string error;
  };
  std::vector<Case> cases = {
      {"only the second copy answered", 2, [](const stun::Message& m, const SocketAddr& f) { return mapped_reply(m.txid, f); }, true, ""},
      {"another transaction id", 1,
       [](const stun::Message& m, const SocketAddr& f) {
         auto t = m.txid;
         // Flipping one bit is enough to make the id differ from the one that was sent, whatever
         // its value.
         t[0] ^= 1;
         return mapped_reply(t, f);
       },
       false, "timed out"},
      {"no XOR-MAPPED-ADDRESS", 1,
       [](const stun::Message& m, const SocketAddr&) {
         return stun::Builder(stun::Method::Binding, stun::Class::Success, m.txid).finish();
       },
       false, "has no XOR-MAPPED-ADDRESS"},
  };
  for (auto& c : cases) {
    run([&]() -> awaitable<void> {
      using namespace asio::experimental::awaitable_operators;
      auto ex = co_await asio::this_coro::executor;
      asio::ip::udp::socket server(ex, asio::ip::udp::endpoint(asio::ip::address_v6::loopback(), 0));
      auto client = (co_await dual::bind_udp6_any()).value();
      SocketAddr to(asio::ip::address_v6::loopback(), server.local_endpoint().port());
      auto [count, r] = co_await (serve(server, c.nth, c.answer, 1000ms) && dual::stun_binding(*client, to, 900ms));
      EXPECT_EQ(r.ok(), c.ok) << c.name;
      // There is no NAT on loopback, so the mapped port must be the client's own.
      if (r.ok()) { EXPECT_EQ(r->port(), client->local_addr().value().port()) << c.name; }
      if (!r.ok()) {
        EXPECT_NE(r.error().message().find(c.error), std::string::npos) << c.name << ": " << r.error().message();
      }
      // An upper bound and not an exact count, since an answer to the first request can make the
      // second unnecessary.
      EXPECT_LE(count, 2) << c.name;
    });
  }
}

TEST(Ipv6Side, ReplyFromAnotherSourceIsIgnored) {
  run([&]() -> awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    asio::ip::udp::socket server(ex, asio::ip::udp::endpoint(asio::ip::address_v6::loopback(), 0));
    // Same address as the server but another port, so the reply is correct in everything except
    // its source.
    asio::ip::udp::socket other(ex, asio::ip::udp::endpoint(asio::ip::address_v6::loopback(), 0));
    auto client = (co_await dual::bind_udp6_any()).value();
    SocketAddr to(asio::ip::address_v6::loopback(), server.local_endpoint().port());
    auto answer_from_other = [&]() -> awaitable<void> {
      std::array<std::uint8_t, 1500> buf;
      SocketAddr from;
      auto n = co_await server.async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
      auto msg = stun::decode(std::span<const std::uint8_t>(buf.data(), n));
      if (!msg) co_return;
      auto reply = mapped_reply(msg->txid, from);
      co_await other.async_send_to(asio::buffer(reply), from, asio::use_awaitable);
      // Keeps this side running past the 900 ms budget. If it returned after sending, `||` would
      // take it as the winner and cancel the binding before its outcome was known.
      co_await sleep(2000ms);
    };
    auto r = co_await (answer_from_other() || dual::stun_binding(*client, to, 900ms));
    // Index 1 is the binding. Index 0 would mean that the helper ended first, for example on a
    // request it couldn't decode, and `std::get<1>` would then throw.
    EXPECT_EQ(r.index(), 1u);
    if (r.index() == 1) { EXPECT_FALSE(std::get<1>(r).ok()); }
  });
}

}  // namespace
