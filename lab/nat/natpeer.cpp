// dorv-natlab-peer: one side of a data plane in the NAT lab, run in that side's namespace. The
// operator side gathers against the lab's coturn, writes its dp_offer into the exchange folder,
// reads the device's dp_answer and runs punch_or_relay, then sends bytes over one QUIC stream to
// the device's echo service and checks that they come back exactly. The device side answers with
// its own gathering and runs the lab agent's punch and QUIC server on its direct socket and, at
// the same time, its warm-up and QUIC server on its relay. Until the session's offer exchange
// carries them, the two messages travel as files.
//
//   dorv-natlab-peer operator|device --dir DIR --turn URL --user USER --password PASSWORD
//                    --tls-server IP:PORT --ca PEM_FILE [--bytes N] [--wait-s S]
//
// The operator prints one line "path=... transport=... reason=... punch_ms=... ttfb_ms=...
// bytes=N exact=yes|no total_ms=... nat=... agent_nat=..." and exits 0 when the bytes came back
// exactly. The device prints its status lines and ends when DIR/done appears (or after --wait-s).
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "dorv/common/json.hpp"
#include "dorv/protocol/control/messages.hpp"
#include "dorv/protocol/control/signed.hpp"
#include "dorv/runtime/runtime.hpp"
#include "dorv/runtime/task.hpp"
#include "dorv/turn/dual.hpp"
#include "dorv/turn/gather.hpp"
#include "dorv/turn/path.hpp"
#include "dorv/turn/quic.hpp"
#include "dorv/turn/turn_tls.hpp"
#include "dorv/session/opkey.hpp"
#include "punch_device.hpp"
#include "dorv/session/files.hpp"

namespace {

namespace asio = boost::asio;
namespace ctl = dorv_protocol::control;
using asio::awaitable;
using dorv_turn::SocketAddr;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// bytes is read only by the operator and wait_s only by the device. The default of 1 << 20 is
// 1048576 bytes, and main accepts up to 1 << 34.
struct Args {
  std::string role, dir, turn_url, user, password, tls_server, ca;
  std::size_t bytes = 1 << 20;
  int wait_s = 120;
};

// Ends the whole process from any thread or coroutine, without unwinding or destructors. _Exit
// does not promise to flush stdio, so stdout is flushed by hand to keep status lines already
// printed.
[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "dorv-natlab-peer: %s\n", why.c_str());
  std::fflush(stdout);
  std::_Exit(1);
}

// A whole decimal number no larger than `max`, or the program stops naming `what`.
std::uint64_t number(std::string_view text, std::uint64_t max, const char* what) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars takes no sign or leading space, reports overflow through ec, and stops at the first
  // character that is not a digit. So "12x" fails because end falls short of the text, and "70000"
  // fails against a max of 65535.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v > max)
    fail(std::string(what) + " wants a number up to " + std::to_string(max));
  return v;
}

// The precision argument is needed because a string_view need not end in a null byte. Flushing
// each line lets a script reading through a pipe or file see it at once.
void say(std::string_view line) {
  std::printf("%.*s\n", static_cast<int>(line.size()), line.data());
  std::fflush(stdout);
}

// Suspends only the calling coroutine. A blocking sleep would hold one of the runtime's two worker
// threads.
awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Written under another name first, so that the reader never sees half a file.
void put_file(const Args& a, const std::string& name, const std::string& text) {
  const auto tmp = std::filesystem::path(a.dir) / (name + ".part");
  auto w = dorv_session::util::write_file(tmp, text);
  if (!w) fail("writing " + name + ": " + w.error().joined());
  std::error_code ec;
  // Both names lie in the same folder, so the rename stays within one filesystem and the final
  // name appears in a single step.
  std::filesystem::rename(tmp, std::filesystem::path(a.dir) / name, ec);
  if (ec) fail("renaming " + name + ": " + ec.message());
}

// Polls every 10 ms and looks for the file before it checks the clock, so there is at least one
// look however short the bound. Running out of time ends the program, so callers never get a
// missing file back.
awaitable<std::string> await_file(const Args& a, const std::string& name, std::chrono::seconds bound) {
  const auto path = std::filesystem::path(a.dir) / name;
  const auto end = Clock::now() + bound;
  for (;;) {
    std::error_code ec;
    // With the error_code overload a failed lookup counts as not there yet and is tried again,
    // instead of throwing.
    if (std::filesystem::exists(path, ec)) {
      auto text = dorv_session::util::read_text_file(path, 1 << 20);
      if (!text) fail("reading " + name + ": " + text.error().joined());
      co_return *text;
    }
    if (Clock::now() > end) fail("no " + name + " within " + std::to_string(bound.count()) + " s");
    co_await sleep_for(10ms);
  }
}

// UDP gathering against the lab's TURN server; the TLS path on port 443 when UDP finds nothing.
awaitable<dorv_turn::GatherResult> gather_side(const Args& a) {
  auto settings = dorv_turn::turn_config_from_urls({a.turn_url}, a.user, a.password);
  auto out = co_await dorv_turn::gather(dorv_turn::turn_udp_servers(settings), settings);
  dorv_turn::GatherResult g;
  if (out.udp) {
    g = dorv_turn::finish_gather(dorv_turn::dual::attach_ipv6_side(
        dorv_turn::gather_result_udp(std::move(out.udp->first), out.udp->second), std::move(out.ipv6)));
    // The offer waits for the NAT probe (at most 500 ms after its first send) so that the lab
    // reports each side's class; a session sends whatever the probe has by then.
    for (int i = 0; i < 60 && !g.nat_slot->read().written; ++i) co_await sleep_for(20ms);
  } else {
    auto colon = a.tls_server.rfind(':');
    if (colon == std::string::npos) fail("--tls-server wants IP:PORT");
    dorv_turn::set_tls_turn_server(
        {a.tls_server.substr(0, colon),
         static_cast<std::uint16_t>(number(std::string_view(a.tls_server).substr(colon + 1), 65535, "--tls-server"))});
    auto tls = co_await dorv_turn::gather_tls(settings);
    if (!tls) fail("gathering on the TLS path: " + tls.error().joined());
    g = dorv_turn::finish_gather(std::move(tls).value());
  }
  co_return g;
}

// relayed is optional only while the list is being scanned. peer_addrs ends the program if it
// stays empty, so callers may dereference it unchecked.
struct PeerAddrs {
  std::vector<SocketAddr> direct;
  std::optional<SocketAddr> relayed;
};

// Every candidate that is not a relay counts as direct, in the order given. If several relay
// candidates come, the last one wins. An empty direct list is allowed and leaves only the relay
// path.
PeerAddrs peer_addrs(const std::vector<ctl::Candidate>& cands) {
  PeerAddrs out;
  for (const auto& c : cands) {
    auto addr = dorv_turn::parse_socket_addr(c.a);
    if (!addr) fail("bad candidate " + c.a);
    if (c.k == ctl::CandidateKind::Relay)
      out.relayed = *addr;
    else
      out.direct.push_back(*addr);
  }
  if (!out.relayed) fail("no relay candidate");
  return out;
}

// The enumerator's value is the index, so the names must keep the order of ctl::NatClass, and a
// new class needs its name at the same position.
std::string nat_name(ctl::NatClass c) {
  static constexpr const char* names[] = {"none", "nat", "sym_seq", "sym_rand", "cgnat", "unknown"};
  return names[static_cast<int>(c)];
}

std::array<std::uint8_t, 32> key32(const std::string& text, const char* what) {
  auto raw = ctl::decode_b64url(text);
  // The length has to be exactly 32, since the copy below fills a fixed array with whatever was
  // decoded.
  if (!raw || raw->size() != 32) fail(std::string(what) + " is not 32 bytes of base64url");
  std::array<std::uint8_t, 32> k{};
  std::copy(raw->begin(), raw->end(), k.begin());
  return k;
}

// A 32-bit xorshift generator with a fixed start, so each run sends the same bytes. The start must
// not be zero, because zero only ever yields zero. The first step turns the state into 0x2B1F4D63,
// and its low byte 0x63 is the first byte sent.
std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  std::uint32_t x = 2463534242u;
  for (auto& b : v) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return v;
}

// Returns 0 when the echo was exact and 1 when it was not; steps that cannot go on call fail,
// which also exits with 1. The offer is written only after gathering, so it holds the full
// candidate list, and the device starts its own gathering only once it has read it.
awaitable<int> run_operator(Args a) {
  const auto seed = dorv_session::opkey::Seed::random();
  auto identity = dorv_turn::RawKeyIdentity::from_ed25519_seed(seed.bytes);
  if (!identity) fail(identity.error().joined());
  auto g = co_await gather_side(a);
  const auto env = dorv_turn::peer_env(g);
  const auto secret = dorv_turn::random_secret();
  ctl::ControlMessage::DpOffer offer;
  offer.sid = "natlab";
  offer.secret = dorv_turn::encode_dp_secret(secret);
  offer.candidates = dorv_turn::local_candidates(g);
  offer.done = true;
  offer.env = env;
  offer.service = "echo";
  // This is the public half of the seed that identity was made from. The device puts it into its
  // options as the operator's key, so both must come from the same seed.
  offer.operator_key = dorv_session::opkey::public_key_b64(seed);
  put_file(a, "offer.json", dorv::json::to_string(offer));

  auto answer = dorv::json::from_str<ctl::ControlMessage::DpAnswer>(co_await await_file(a, "answer.json", 30s));
  if (!answer) fail("bad answer: " + answer.error().joined());
  // The device writes device.key before it even waits for the offer, so the file is already there
  // once answer.json has appeared.
  const auto device_key = key32(co_await await_file(a, "device.key", 5s), "device.key");
  const auto peer = peer_addrs(answer->candidates);

  dorv_turn::PunchOrRelayInput in;
  in.relay_conn = g.relay.relay_conn;
  in.kind = dorv_turn::turn_kind(g.transport);
  in.agent_relayed = *peer.relayed;
  in.agent_candidates = peer.direct;
  in.direct_conn = g.direct_conn;
  in.gather = dorv_turn::gather_addrs(g);
  in.turn_client = g.relay.client;
  in.secret = secret;
  in.device_key = device_key;
  in.identity = *identity;
  // The clock starts before the path is set up, so ttfb_ms and total_ms both include the time
  // spent in punch_or_relay.
  const auto t0 = Clock::now();
  auto r = co_await dorv_turn::punch_or_relay(std::move(in));
  if (!r) fail("punch_or_relay: " + r.error().joined());
  const auto reason = dorv_turn::refine_fail_reason(r->reason, env.nat, answer->env.nat);

  auto s = co_await r->connection->open_bi();
  if (!s) fail("opening a stream: " + s.error().joined());
  std::shared_ptr<dorv_turn::quic::QuicStream> stream = std::move(*s);
  auto data = std::make_shared<std::vector<std::uint8_t>>(pattern(a.bytes));
  // Sending runs as its own task because the echo comes back while data is still going out.
  // Writing everything before reading could stall both sides once flow control fills up. The
  // lambda captures nothing: its arguments are copied into the coroutine frame, which outlives the
  // lambda object.
  auto writer = dorv::rt::spawn("writer", [](decltype(stream) st, std::shared_ptr<std::vector<std::uint8_t>> d,
                                             dorv_turn::DpSecret sec) -> awaitable<bool> {
    // The preamble goes ahead of the data and is not part of the comparison, so the device must
    // consume it and not echo it. The name has to match the service entry that run_device
    // registers.
    auto pre = dorv_turn::quic::stream_preamble(sec, "echo");
    if (!(co_await st->write_all(pre)).ok()) co_return false;
    if (!(co_await st->write_all(*d)).ok()) co_return false;
    // Ending the sending side lets the echo service see the end of its input and finish, which in
    // turn ends the read loop below.
    co_return (co_await st->shutdown_write()).ok();
  }(stream, data, secret));
  std::size_t got = 0;
  bool exact = true;
  std::optional<Clock::time_point> first;
  std::vector<std::uint8_t> buf(64 * 1024);
  for (;;) {
    auto n = co_await stream->read_some(buf);
    // An error and a clean end leave the loop alike. A stream that was cut short shows up
    // afterwards as got being less than data->size().
    if (!n.ok() || *n == 0) break;
    if (!first) first = Clock::now();
    // The length test comes first so that std::equal never reads past data. With 100000 bytes
    // expected and 65536 received, a chunk of 34464 is compared, while one of 34465 is a mismatch
    // at once. Reading goes on after a mismatch, so bytes= reports all that arrived.
    if (got + *n > data->size() || !std::equal(buf.begin(), buf.begin() + *n, data->begin() + got)) exact = false;
    got += *n;
  }
  const auto t1 = Clock::now();
  auto wrote = co_await writer.join();
  // wrote carries two results: whether the task itself ran to its end, and the bool that says
  // whether each write succeeded.
  exact = exact && got == data->size() && wrote.ok() && *wrote;
  auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  char line[512];
  // Missing values keep their field: reason and punch_ms print "-", and ttfb_ms prints -1 when no
  // byte came back. The temporary strings behind the c_str() calls live until the snprintf call is
  // over.
  std::snprintf(line, sizeof line,
                "path=%s transport=%s reason=%s punch_ms=%s ttfb_ms=%lld bytes=%zu exact=%s total_ms=%lld nat=%s "
                "agent_nat=%s",
                r->path == dorv_turn::PathKind::Direct ? "direct" : "relay", r->transport.c_str(),
                reason ? reason->c_str() : "-", r->punch_ms ? std::to_string(*r->punch_ms).c_str() : "-",
                static_cast<long long>(first ? ms(*first - t0) : -1), got, exact ? "yes" : "no",
                static_cast<long long>(ms(t1 - t0)), nat_name(env.nat).c_str(), nat_name(answer->env.nat).c_str());
  say(line);
  // Written whether or not the bytes were exact, since it only tells the device to stop. After a
  // fail it never appears, and the device then runs until its --wait-s is up.
  put_file(a, "done", "");
  r->connection->close(0, "");
  // main ends the process as soon as this coroutine returns, so the pause leaves time for the
  // close to go out.
  co_await sleep_for(100ms);
  co_return exact ? 0 : 1;
}

// Each chunk is written back in full before the next read, so one buffer is enough and the order
// is kept. as_tuple turns end of file into a value that ends the loop, not an exception.
awaitable<void> echo_session(asio::ip::tcp::socket s) {
  std::vector<std::uint8_t> buf(64 * 1024);
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec || n == 0) break;
    auto [wec, w] = co_await asio::async_write(s, asio::buffer(buf.data(), n), asio::as_tuple(asio::use_awaitable));
    if (wec) break;
  }
  boost::system::error_code ignored;
  // Shutting down the sending side marks the end of the echo after the last byte, which is how the
  // reader learns that nothing more will come.
  s.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

// Each accepted connection gets its own task, so a slow one does not hold up the next accept. The
// first accept error ends the server for good.
awaitable<void> echo_server(std::shared_ptr<asio::ip::tcp::acceptor> acc) {
  for (;;) {
    auto [ec, s] = co_await acc->async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    (void)dorv::rt::spawn("echo", echo_session(std::move(s)));
  }
}

awaitable<int> run_device(Args a) {
  auto ex = co_await asio::this_coro::executor;
  const auto seed = dorv_session::opkey::Seed::random();
  // Port 0 lets the system pick a free port, which is read back from the acceptor when the service
  // is registered. The constructor already listens, so connections can queue before the accept
  // loop runs.
  auto acc = std::make_shared<asio::ip::tcp::acceptor>(
      ex, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto echo = dorv::rt::spawn("echo server", echo_server(acc));
  put_file(a, "device.key", dorv_session::opkey::public_key_b64(seed));

  auto offer = dorv::json::from_str<ctl::ControlMessage::DpOffer>(co_await await_file(a, "offer.json", 30s));
  if (!offer) fail("bad offer: " + offer.error().joined());
  auto raw_secret = ctl::decode_b64url(offer->secret);
  // Checked here because the later copy into opts.secret goes by the decoded length alone.
  if (!raw_secret || raw_secret->size() != 16) fail("the offer's secret is not 16 bytes");
  auto g = co_await gather_side(a);
  ctl::ControlMessage::DpAnswer answer;
  answer.sid = offer->sid;
  answer.candidates = dorv_turn::local_candidates(g);
  answer.done = true;
  answer.env = dorv_turn::peer_env(g);
  put_file(a, "answer.json", dorv::json::to_string(answer));
  const auto peer = peer_addrs(offer->candidates);

  dorv_lab_agent::QuicDeviceOptions opts;
  opts.seed = seed;
  opts.operator_key = key32(offer->operator_key, "the offer's operator key");
  std::copy(raw_secret->begin(), raw_secret->end(), opts.secret.begin());
  opts.services.push_back({.name = "echo", .host = "127.0.0.1", .port = acc->local_endpoint().port()});
  const bool srflx = g.srflx4 || g.srflx6;
  // Stays empty when gathering gave no direct connection or the operator offered no direct
  // address; the relay task is started either way. Where both run, they run side by side with the
  // same options.
  std::optional<dorv::rt::Task<std::optional<SocketAddr>>> direct;
  if (g.direct_conn && !peer.direct.empty())
    direct = dorv::rt::spawn("direct", dorv_lab_agent::punch_and_serve_quic(g.direct_conn, peer.direct,
                                                                          srflx ? 3000ms : 1000ms, opts, say));
  auto relay = dorv::rt::spawn("relay", dorv_lab_agent::warm_and_serve_quic_relay(g.relay.relay_conn, *peer.relayed,
                                                                                 opts, say));
  // The wait is counted from here, so the time spent on the offer and on gathering comes on top.
  // Reaching it also returns 0: the device's exit code does not tell whether any bytes were
  // echoed.
  const auto end = Clock::now() + std::chrono::seconds(a.wait_s);
  std::error_code ec;
  while (!std::filesystem::exists(std::filesystem::path(a.dir) / "done", ec) && Clock::now() < end)
    co_await sleep_for(20ms);
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Args a;
  if (argc < 2) fail("usage: dorv-natlab-peer operator|device --dir DIR --turn URL ...");
  a.role = argv[1];
  if (a.role != "operator" && a.role != "device") fail("the first argument is operator or device");
  // Arguments are taken strictly in pairs, and the word after an option is its value even if it
  // starts with dashes. When an option is repeated, the last value counts.
  for (int i = 2; i < argc; ++i) {
    const std::string k = argv[i];
    if (i + 1 >= argc) fail("missing value for " + k);
    const std::string v = argv[++i];
    if (k == "--dir") a.dir = v;
    else if (k == "--turn") a.turn_url = v;
    else if (k == "--user") a.user = v;
    else if (k == "--password") a.password = v;
    else if (k == "--tls-server") a.tls_server = v;
    else if (k == "--ca") a.ca = v;
    else if (k == "--bytes") a.bytes = static_cast<std::size_t>(number(v, std::uint64_t(1) << 34, "--bytes"));
    else if (k == "--wait-s") a.wait_s = static_cast<int>(number(v, 3600, "--wait-s"));
    else fail("unknown argument " + k);
  }
  if (a.dir.empty() || a.turn_url.empty() || a.user.empty() || a.password.empty() || a.tls_server.empty() ||
      a.ca.empty())
    fail("--dir, --turn, --user, --password, --tls-server and --ca are required");
  // The CA is loaded before the runtime starts, so a bad path fails early and the extra root is in
  // place before either side can gather over TLS.
  auto ca = dorv_session::util::read_text_file(a.ca, 1 << 20);
  if (!ca) fail("reading the CA: " + ca.error().joined());
  // The lab's TURN-over-TLS server has a certificate of the lab's own authority.
  dorv_turn::turn_tls::set_extra_roots({*ca});

  auto rt = dorv::rt::Runtime::build({.worker_threads = 2});
  if (!rt) fail(rt.error().joined());
  // Only the chosen side's coroutine is created. It takes its own copy of the arguments and so
  // does not depend on a staying alive here.
  const int rc = (*rt)->block_on(a.role == "operator" ? run_operator(a) : run_device(a));
  std::fflush(stdout);
  // Tasks of the path (warm-up tails, servers) may still run; the process ends without waiting.
  std::_Exit(rc);
}
