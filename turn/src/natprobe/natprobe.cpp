/*
 * Finds out how a NAT maps one socket toward different destinations. nat_probe picks a second
 * destination through choose_dest, sends it a STUN Binding request from the socket it is given,
 * and writes the address seen there to the slot. classify_nat then compares that address with the
 * reflexive one to name the NAT class. A probe that fails leaves no mapped address, and
 * classification then rests on the host addresses alone.
 */
#include "dorv/turn/natprobe.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sodium.h>

#include <cstdlib>

#include "dorv/common/log.hpp"
#include "dorv/turn/stun.hpp"
#include "dorv/turn/udp_socket.hpp"

namespace dorv_turn {

namespace asio = boost::asio;
using namespace std::chrono_literals;

NatClass classify_nat(const std::optional<SocketAddr>& reflexive, const std::vector<IpAddr>& host_ips,
                      const NatResult& probe) {
  if (!reflexive) return NatClass::Unknown;
  if (ip_in_list(reflexive->address(), host_ips)) return NatClass::None;
  // A probe that never ran and one that got no answer are treated alike.
  if (!probe.written || !probe.mapped) {
    for (const auto& ip : host_ips)
      if (ip_class(ip) == 3) return NatClass::Cgnat;
    return NatClass::Unknown;
  }
  // A different public address outweighs the ports, so the port distance is measured only when the
  // addresses match.
  if (probe.mapped->address() != reflexive->address()) return NatClass::SymRand;
  // With reflexive port 40000, a mapped port of 40000 gives Nat, 40001 up to 40016 gives SymSeq,
  // and 40017 gives SymRand. The distance counts in both directions, so 39990 is SymSeq too.
  int d = std::abs(int(probe.mapped->port()) - int(reflexive->port()));
  if (d == 0) return NatClass::Nat;
  return d <= 16 ? NatClass::SymSeq : NatClass::SymRand;
}

namespace natprobe {

// Tries the sources in order: the environment value, another provider address, then another port
// on the TURN server. The result must differ from the TURN server's endpoint in address or port,
// except for the environment value, which is taken as given.
std::optional<Dest> choose_dest(const char* env, std::string_view turn_host, const std::vector<std::uint16_t>& ports,
                                const SocketAddr& turn_server, const std::vector<SocketAddr>* provider) {
  if (env) {
    auto lab = parse_socket_addr(env);
    if (!lab) return std::nullopt;  // no other way is tried
    return Dest{*lab, "lab"};
  }
  if (turn_host.ends_with(stun_provider_suffix) && provider) {
    // The family has to match the TURN server's, since the two mappings are compared address to
    // address.
    for (const auto& a : *provider)
      if (a.address().is_v4() == turn_server.address().is_v4() && a.address() != turn_server.address())
        return Dest{a, "other_ip"};
  }
  for (auto p : ports)
    if (p != turn_server.port()) return Dest{SocketAddr(turn_server.address(), p), "other_port"};
  return std::nullopt;
}

namespace {

asio::awaitable<void> sleep_for(std::chrono::nanoseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// The provider's STUN host with the TURN server's port, within 300 ms; nothing on failure.
asio::awaitable<std::optional<std::vector<SocketAddr>>> lookup_provider(std::uint16_t port) {
  using namespace asio::experimental::awaitable_operators;
  asio::ip::udp::resolver resolver(co_await asio::this_coro::executor);
  // as_tuple turns a lookup error into an ordinary result, so a failed lookup ends the race at
  // once instead of waiting out the timer.
  auto r = co_await (resolver.async_resolve(std::string(stun_provider_host), std::to_string(port),
                                            asio::as_tuple(asio::use_awaitable)) ||
                     sleep_for(300ms));
  if (r.index() != 0) co_return std::nullopt;
  auto& [ec, results] = std::get<0>(r);
  if (ec) co_return std::nullopt;
  std::vector<SocketAddr> out;
  for (const auto& e : results) out.push_back(e.endpoint());
  co_return out;
}

// One transaction: the request, a resend after a third of 500 ms, the reply within 500 ms.
asio::awaitable<std::optional<SocketAddr>> transaction(ProbeInput& in, const SocketAddr& dest) {
  using namespace asio::experimental::awaitable_operators;
  stun::TxId txid;
  randombytes_buf(txid.data(), txid.size());
  auto req = stun::Builder(stun::Method::Binding, stun::Class::Request, txid).finish();
  // Registered before sending, so a quick reply already finds its waiter.
  auto reply = in.waiters->register_waiter(dest);
  if (!in.socket->send_to(req, dest)) co_return std::nullopt;
  auto wait_reply = [](std::shared_ptr<demux::ReplyChannel> ch) -> asio::awaitable<std::optional<std::vector<std::uint8_t>>> {
    co_return co_await ch->recv();
  };
  // The two sleeps add up to 500 ms. The resend carries the same transaction ID, so a reply to
  // either copy is accepted.
  auto resend_then_wait = [](ProbeInput& in, std::vector<std::uint8_t> req, SocketAddr dest) -> asio::awaitable<void> {
    co_await sleep_for(std::chrono::nanoseconds(166'666'666));
    (void)in.socket->send_to(req, dest);
    co_await sleep_for(500ms - std::chrono::nanoseconds(166'666'666));
  };
  auto r = co_await (wait_reply(reply) || resend_then_wait(in, req, dest));
  if (r.index() != 0) co_return std::nullopt;
  auto& bytes = std::get<0>(r);
  if (!bytes) co_return std::nullopt;  // the waiter was replaced or the demultiplexer ended
  auto msg = stun::decode(*bytes);
  if (!msg || msg->txid != txid) co_return std::nullopt;
  const auto* xm = msg->find(stun::attr::XorMappedAddress);
  if (!xm) co_return std::nullopt;
  auto a = stun::xor_addr(*xm, txid);
  if (!a) co_return std::nullopt;
  co_return to_socket_addr(*a);
}

}  // namespace

// Without a destination the slot is left unwritten; a failed transaction writes an empty result.
asio::awaitable<void> nat_probe(ProbeInput in) {
  const char* env = std::getenv("DORV_NAT_PROBE");
  std::optional<std::vector<SocketAddr>> provider;
  if (!env && std::string_view(in.turn_host).ends_with(stun_provider_suffix))
    provider = co_await lookup_provider(in.turn_server.port());
  auto dest = choose_dest(env, in.turn_host, in.ports, in.turn_server, provider ? &*provider : nullptr);
  if (!dest) {
    DORV_LOG_DEBUG("dorv_turn::natprobe", "nat probe: no second destination");
    co_return;
  }
  dorv::log::event(dorv::log::Level::debug, "dorv_turn::natprobe", "nat probe: second destination",
                   {{"dest", format_socket_addr(dest->addr)}, {"mode", dest->mode}});
  auto mapped = co_await transaction(in, dest->addr);
  dorv::log::event(dorv::log::Level::debug, "dorv_turn::natprobe", "nat probe",
                   {{"dest", format_socket_addr(dest->addr)}, {"mapped", mapped ? format_socket_addr(*mapped) : "none"}});
  in.slot->write(mapped);
}

}  // namespace natprobe
}  // namespace dorv_turn
