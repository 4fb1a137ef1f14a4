// The virtual network's DNS responder and the helper connection's packet device.
// DNS: one A query at a time over loopback UDP to the responder, beside the same round trip to a
// bare UDP echo on the same runtime (the floor any responder on this path pays); p50 and p99
// round-trip counters in microseconds. PipeDevice: 1400-byte packets framed through a Unix socket
// pair, beside raw writes and reads of the same bytes.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <vector>

#include "dorv/net/dns.hpp"
#include "dorv/net/pipe_device.hpp"
#include "dorv/runtime/runtime.hpp"
#include "dorv/runtime/task.hpp"
#include "net/dns_responder.hpp"

namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using Bytes = std::vector<std::uint8_t>;

// Compares two components with plain counterparts over the same transport. For DNS, a runtime task
// answers on a loopback UDP socket while the benchmark thread sends one query and blocks for the
// reply; the same function runs the echo case, so only the server differs. For packets, one thread
// writes a batch into a Unix socket pair and then reads it all back, through PipeDevice or with
// bare calls. FakeNet stands behind the responder: it knows the single name pi5 and turns down
// connections and pings.
struct FakeNet final : dorv_cli::net::NetBackend {
  asio::awaitable<std::optional<asio::ip::address_v4>> resolve_name(std::string name) override {
    if (name == "pi5") co_return asio::ip::make_address_v4("198.18.1.1");
    co_return std::nullopt;
  }
  asio::awaitable<std::variant<dorv_turn::LocalStreamPtr, dorv_cli::net::ConnectError>> connect_tcp(
      asio::ip::address_v4, std::uint16_t) override {
    co_return dorv_cli::net::ConnectError::no_device();
  }
  asio::awaitable<std::variant<dorv_cli::net::UdpFlowPtr, dorv_cli::net::ConnectError>> connect_udp(
      asio::ip::address_v4, std::uint16_t) override {
    co_return dorv_cli::net::ConnectError::no_device();
  }
  asio::awaitable<bool> ping(asio::ip::address_v4) override { co_return false; }
};

dorv::rt::Runtime& runtime() {
  static auto rt = dorv::rt::Runtime::build({.worker_threads = 2});
  return **rt;
}

// The shared pointer keeps the socket alive for as long as the coroutine runs. Errors come back as
// values through as_tuple, and a failed receive ends the loop.
asio::awaitable<void> echo(std::shared_ptr<udp::socket> s) {
  std::vector<std::uint8_t> buf(1500);
  for (;;) {
    udp::endpoint from;
    auto [ec, n] = co_await s->async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    (void)co_await s->async_send_to(asio::buffer(buf.data(), n), from, asio::as_tuple(asio::use_awaitable));
  }
}

asio::awaitable<void> responder(std::shared_ptr<udp::socket> s) {
  auto cfg = dorv_net::config::default_config();
  // Has to agree with the suffix of the name that round_trips asks for, pi5.dorv.example.
  cfg.domain = "dorv.example";
  co_await dorv_net::stack::serve_dns_udp_socket(*s, cfg, std::make_shared<FakeNet>(),
                                                 std::make_shared<dorv_net::stack::DnsUpstreams>());
}

void round_trips(benchmark::State& state, bool dns) {
  auto& rt = runtime();
  // Port 0 lets the system pick a free port, which the client reads back from local_endpoint
  // below.
  auto sock = std::make_shared<udp::socket>(rt.home(), udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto task = dorv::rt::spawn("server", dns ? responder(sock) : echo(sock));
  dorv_net::dns::Message q;
  q.header.id = 1;
  q.questions.push_back({*dorv_net::dns::parse_name("pi5.dorv.example"), dorv_net::dns::kTypeA, 1});
  const Bytes query = *dorv_net::dns::encode(q);
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(sock->local_endpoint().port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Connecting a UDP socket sends nothing; it fixes the peer, so plain send and recv work and
  // datagrams from other addresses are not delivered.
  connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  std::vector<double> us;
  std::uint8_t buf[1500];
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    send(fd, query.data(), query.size(), 0);
    if (recv(fd, buf, sizeof buf, 0) <= 0) state.SkipWithError("no reply");
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  close(fd);
  task.abort();
  std::sort(us.begin(), us.end());
  if (!us.empty()) {
    // With 200 samples these read index 100 and index 198. Integer division keeps both below the
    // size, and the emptiness check covers the case of no samples.
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[us.size() * 99 / 100];
  }
  state.counters["qps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_DnsResponder_Udp(benchmark::State& s) { round_trips(s, true); }
void BM_BareUdpEcho(benchmark::State& s) { round_trips(s, false); }
// Wall time, because the reply is produced on the runtime's threads, whose work does not show in
// this thread's CPU time.
BENCHMARK(BM_DnsResponder_Udp)->UseRealTime();
BENCHMARK(BM_BareUdpEcho)->UseRealTime();

constexpr int kBatch = 32;
constexpr std::size_t kPacket = 1400;

asio::awaitable<void> pipe_batch(dorv_net::packet::PipeDevice& w, dorv_net::packet::PipeDevice& r, Bytes& pkt,
                                 Bytes& in, bool& ok) {
  for (int i = 0; i < kBatch; ++i)
    if (!(co_await w.write_packet(pkt)).ok()) ok = false;
  (void)co_await w.write_packet(pkt);  // pushes the last frame's rest out
  // Reads as many packets as were written, the extra one included, so the pair is empty before the
  // next batch. A failed read or a wrong size clears ok, and nothing sets it again.
  for (int i = 0; i < kBatch + 1; ++i)
    if (auto n = co_await r.read_packet(in); !n.ok() || *n != kPacket) ok = false;
}

void BM_PipeDevice_Packets(benchmark::State& state) {
  asio::io_context io;
  asio::local::stream_protocol::socket a(io), b(io);
  asio::local::connect_pair(a, b);
  dorv_net::packet::PipeDevice w(std::move(a)), r(std::move(b));
  Bytes pkt(kPacket, 0x45), in(1500);
  bool ok = true;
  for (auto _ : state) {
    // The batch borrows locals by reference, which holds because run() returns only when the
    // coroutine has finished. Restarting after the spawn is fine: it clears the stopped state and
    // keeps queued work.
    asio::co_spawn(io, pipe_batch(w, r, pkt, in, ok), asio::detached);
    io.restart();
    io.run();
  }
  if (!ok) state.SkipWithError("packet lost");
  state.counters["packets_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * (kBatch + 1), benchmark::Counter::kIsRate);
}

void BM_RawSocketPair_Packets(benchmark::State& state) {
  int sv[2];
  socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
  Bytes pkt(kPacket + 2, 0x45), in(kPacket + 2);
  for (auto _ : state) {
    // One thread writes all 33 messages, 46266 bytes, before it reads any, so the socket buffer
    // must hold them. A kBatch too large for it would block in write for good.
    for (int i = 0; i < kBatch + 1; ++i) (void)!write(sv[0], pkt.data(), pkt.size());
    // A stream keeps no message boundaries, so the inner loop collects exactly 1402 bytes for each
    // message.
    for (int i = 0; i < kBatch + 1; ++i) {
      std::size_t got = 0;
      while (got < in.size()) got += static_cast<std::size_t>(read(sv[1], in.data() + got, in.size() - got));
    }
  }
  close(sv[0]);
  close(sv[1]);
  // Counts 33 packets a pass, as the PipeDevice case does, so the two rates compare directly.
  state.counters["packets_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * (kBatch + 1), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PipeDevice_Packets)->UseRealTime();
BENCHMARK(BM_RawSocketPair_Packets)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
