/*
 * Carries out a request to bring the network up and then keeps it up for as long as the connection
 * lasts. serve_up checks the caller, the domain, the range and the lease, creates the TUN adapter,
 * records the lease, answers, and relays packets between adapter and socket. The relay ends when
 * either direction finishes or the lease's stop event is given. Teardown follows, and LeaseHold
 * clears the lease on the way out.
 */
#include "nethelper/up_session.hpp"

#include <array>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "dorv/common/log.hpp"
#include "dorv/net/packet_frame.hpp"
#include "dorv/net/netconfig.hpp"
#include "net/tun_setup.hpp"

namespace dorv_cli::nethelper {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr const char* kTarget = "dorv_cli::nethelper";
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

Response err(std::string message) { return Response{Response::Err{std::move(message)}}; }

// The lease from the moment the session stored its network: released however the session ends,
// also when its task is dropped with the helper's runtime.
struct LeaseHold {
  asio::any_io_executor ex;
  std::shared_ptr<LeaseState> lease;
  LeaseHold(asio::any_io_executor e, std::shared_ptr<LeaseState> l) : ex(std::move(e)), lease(std::move(l)) {}
  // release_lease clears whatever network is recorded, without asking whose it is. A copy would
  // release twice, and the second time could wipe out the lease of a later session.
  LeaseHold(const LeaseHold&) = delete;
  LeaseHold& operator=(const LeaseHold&) = delete;
  ~LeaseHold() { release_lease(ex, lease); }
};

// Has no successful end: it runs until a read, the framing or a write fails, or until relay
// cancels it.
asio::awaitable<dorv::Result<void>> adapter_to_socket(dorv_net::tun::TunDevice& dev, Socket& s) {
  std::vector<std::uint8_t> buf(dorv_net::packet::kFrameLimit);
  dorv_net::packet::OutFrame frame;
  for (;;) {
    auto n = co_await dev.read_packet(buf);
    if (!n) co_return std::move(n).error();
    auto framed = dorv_net::packet::set_frame(frame, std::span<const std::uint8_t>(buf.data(), *n));
    if (!framed) co_return std::move(framed).error();
    auto [ec, w] = co_await asio::async_write(s, asio::buffer(frame.bytes), kAwait);
    if (ec) co_return dorv::Error(ec.message());
  }
}

asio::awaitable<dorv::Result<void>> socket_to_adapter(Socket& s, dorv_net::tun::TunDevice& dev) {
  dorv_net::packet::FrameReader reader;
  std::vector<std::uint8_t> packet(dorv_net::packet::kFrameLimit);
  std::array<std::uint8_t, 8192> in{};
  for (;;) {
    // Complete frames already buffered are written out before the socket is read again, since one
    // read of up to 8192 bytes may hold several packets or only part of one. An empty result means
    // that more bytes are needed.
    auto next = reader.next(packet);
    if (!next) co_return std::move(next).error();
    if (*next) {
      // `**next` is the length of the packet that the reader placed at the start of `packet`.
      auto w = co_await dev.write_packet(std::span<const std::uint8_t>(packet.data(), **next));
      if (!w) co_return std::move(w).error();
      continue;
    }
    auto [ec, n] = co_await s.async_read_some(asio::buffer(in), kAwait);
    if (ec == asio::error::eof) co_return dorv::Ok{};  // a partial frame is dropped with the stream
    if (ec) co_return dorv::Error(ec.message());
    reader.append(std::span<const std::uint8_t>(in.data(), n));
  }
}

// Takes its pointer by value, so the event stays alive after give_session_stop has put a new one
// in the lease state.
asio::awaitable<dorv::Result<void>> stopped(std::shared_ptr<dorv::rt::Event> stop) {
  co_await stop->wait();
  co_return dorv::Ok{};
}

asio::awaitable<dorv::Result<void>> relay(Socket& s, dorv_net::tun::TunDevice& dev,
                                          std::shared_ptr<dorv::rt::Event> stop) {
  // The first of the three to finish decides the result and the other two are cancelled. A failure
  // returned as a Result also counts as finishing, because the operator would go on waiting only
  // after an exception.
  auto ended = co_await (adapter_to_socket(dev, s) || socket_to_adapter(s, dev) || stopped(std::move(stop)));
  // The three alternatives have the same type, so the visit simply takes out the one that is set.
  co_return std::visit([](auto& r) -> dorv::Result<void> { return std::move(r); }, ended);
}

}  // namespace

// An entry may name a group, which admits each of its members: S-1-22-2-1000 lets in a caller with
// 1000 among its groups. With an empty list only administrators pass.
bool may_use_helper(const CallerIdentity& caller, const HelperConfig& config) {
  if (caller.is_admin) return true;
  for (const auto& sid : config.allowed_sids)
    if (caller_matches_sid(caller, sid)) return true;
  return false;
}

std::string normalise_domain(std::string_view domain) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!domain.empty() && space(domain.front())) domain.remove_prefix(1);
  while (!domain.empty() && space(domain.back())) domain.remove_suffix(1);
  // White space has to go first, as a dot followed by a blank would not be at the end of the text.
  // Lower case then lets serve_up compare with the default domain by plain equality.
  std::string out = dorv_net::trim_dots(domain);
  for (char& c : out) c = lower(c);
  return out;
}

asio::awaitable<dorv::Result<void>> serve_up(Socket& s, const CallerIdentity& caller, Request::Up request,
                                             const HelperConfig& config, std::shared_ptr<LeaseState> lease) {
  namespace cfgns = dorv_net::config;
  Response reply;
  dorv::rt::Mutex::Guard guard;
  // Stays empty on each refusal and failure, so the single test after the checks decides between
  // answering with an error and going on to relay.
  std::optional<dorv_net::tun::TunUp> up;
  cfgns::NetConfig cfg;
  std::string range_text;

  // The checks, in order; the first refusal is the answer.
  const std::string domain = normalise_domain(request.domain);
  const std::string default_domain = cfgns::default_config().domain;
  bool domain_ok = domain == default_domain;
  // Apart from letter case the entries are compared as written: `Corp` admits `corp`, but an entry
  // with a trailing blank does not.
  for (const auto& d : config.allowed_domains) domain_ok = domain_ok || iequals(d, domain);
  auto range = cfgns::parse_range(request.range);
  // A parse error is carried over into `made`, so one branch below reports both an unreadable
  // range and one that new_config refuses. It is reported only when the caller and the domain have
  // passed.
  dorv::Result<cfgns::NetConfig> made = range ? cfgns::new_config(range->network, range->prefix)
                                              : dorv::Result<cfgns::NetConfig>(range.error());
  if (!may_use_helper(caller, config)) {
    reply = err("user " + caller.sid +
                " is not allowed to use the dorv network helper — run `dorv net install` from that account to add it");
  } else if (!domain_ok) {
    reply = err("domain `" + domain + "` is not allowed by the helper (only `" + default_domain + "`)");
  } else if (!made) {
    reply = err("range " + made.error().joined());
  } else {
    cfg = std::move(*made);
    cfg.domain = domain;
    cfg.ipv6 = request.ipv6;
    // Written from the parsed configuration and not from the request's text, so the lease, the log
    // and later refusals show the range in use.
    range_text = cfg.network.to_string() + "/" + std::to_string(cfg.prefix);
    // The lease is tested, the network built and the lease taken without a wait in between, so
    // no other session can slip in.
    guard = co_await lease->lock.lock();
    if (lease->active) {
      const Active& a = lease->active->record;
      reply = err("the network is already up (for " + a.user + ", " + a.range + " on " + a.domain +
                  ") — `dorv net down` first");
    } else {
      const asio::any_io_executor ex = co_await asio::this_coro::executor;
      auto built = dorv_net::tun::create_tun(ex, cfg);
      if (!built) {
        dorv::log::event(dorv::log::Level::warn, kTarget, "up failed: " + built.error().joined(),
                         {{"user", caller.sid}});
        reply = err(built.error().joined());
      } else {
        up.emplace(std::move(*built));
      }
    }
  }
  if (!up) {
    auto written = co_await write_response(s, reply);
    co_return written;
  }

  // 6. The lease, the answer, the relay.
  Active record;
  record.user = caller.sid;
  record.range = range_text;
  record.domain = domain;
  lease->active = HeldLease{record, std::chrono::steady_clock::now()};
  // Taken under the same lock that covers storing the record, so a `down` that gets the lock next
  // finds this network and sets the very event this session holds.
  std::shared_ptr<dorv::rt::Event> stop = lease->session_stop;
  guard.release();
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  // Created only after this session's own record is stored. Any earlier, a refused request would
  // clear the lease of the network that is already up.
  LeaseHold hold(ex, lease);

  const std::string ifname = up->device->name().empty() ? std::string("tun") : up->device->name();
  dorv::log::event(dorv::log::Level::info, kTarget, "network up; relaying packets",
                   {{"user", caller.sid}, {"ifname", ifname}, {"range", range_text}});
  reply = Response{Response::Up{ifname, up->guard.interface_index}};
  auto result = co_await write_response(s, reply);
  // A reply that could not be sent skips the relay but still goes through the teardown below,
  // since the adapter and the lease already exist by now.
  if (result) result = co_await relay(s, *up->device, stop);

  // 7. Teardown: route and split DNS, the log line, the lease; the adapter closes with `up`.
  dorv_net::tun::teardown(up->guard);
  up->device->close();
  if (result)
    dorv::log::event(dorv::log::Level::info, kTarget, "network down (lease released)", {{"user", caller.sid}});
  else
    dorv::log::event(dorv::log::Level::info, kTarget, "network down (" + result.error().joined() + ")",
                     {{"user", caller.sid}});
  // The relay's outcome goes only to the log; a network that came up and went down again counts as
  // served, even if a broken connection ended it.
  co_return dorv::Ok{};
}

}  // namespace dorv_cli::nethelper
