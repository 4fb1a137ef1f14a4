/*
 * Opens a direct UDP path by sending token-bearing probes to the peer's candidates and ranking the
 * addresses that answer. The rules live in a state machine that does no I/O: it is given times and
 * datagrams and returns the next action. A shared driver carries those actions out, and each entry
 * point supplies its own way to receive. One entry point races the socket against a timer; the
 * other reads through a background task and an inbox, so no datagram is lost when the punch ends
 * and real traffic has begun. Both end with the best address heard, or none.
 */
#include "dorv/turn/punch.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "dorv/common/log.hpp"
#include "dorv/runtime/task.hpp"
#include "dorv/runtime/wait.hpp"
#include "dorv/turn/local_addrs.hpp"
#include "dorv/turn/udp_socket.hpp"

namespace dorv_turn {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// M counts the literal's terminating NUL, so M - 1 tag bytes are copied: DORV-PUNCH gives 10 + 16
// = 26 bytes and DORV-ACK 8 + 16 = 24. The static_assert ties the declared packet sizes to this
// sum.
template <std::size_t N, std::size_t M>
std::array<std::uint8_t, N> tagged(const char (&tag)[M], const PunchToken& token) {
  static_assert(M - 1 + 16 == N);
  std::array<std::uint8_t, N> out{};
  std::memcpy(out.data(), tag, M - 1);
  std::memcpy(out.data() + M - 1, token.data(), token.size());
  return out;
}

bool v4_excluded(const asio::ip::address_v4& a) {
  auto b = a.to_bytes();
  return b[0] == 127 || (b[0] == 169 && b[1] == 254);
}

bool same_first_64(const asio::ip::address_v6& a, const asio::ip::address_v6& b) {
  auto x = a.to_bytes(), y = b.to_bytes();
  return std::equal(x.begin(), x.begin() + 8, y.begin());
}

}  // namespace

std::array<std::uint8_t, kProbeSize> punch_probe(const PunchToken& token) {
  return tagged<kProbeSize>("DORV-PUNCH", token);
}
std::array<std::uint8_t, kAckSize> punch_ack(const PunchToken& token) { return tagged<kAckSize>("DORV-ACK", token); }

// An IPv4 entry needs its netmask to be comparable later; IPv6 is compared by its first 64 bits
// and needs none. Loopback and link-local addresses are left out, since sharing those says nothing
// about being on one network.
LocalNetworks local_networks(const std::vector<dorv::platform::InterfaceAddr>& ifaces) {
  using Family = dorv::platform::InterfaceAddr::Family;
  LocalNetworks nets;
  for (const auto& e : ifaces) {
    if (e.family == Family::V4 && e.has_netmask) {
      asio::ip::address_v4::bytes_type ip, mask;
      std::memcpy(ip.data(), e.ip.data(), 4);
      std::memcpy(mask.data(), e.netmask.data(), 4);
      asio::ip::address_v4 a(ip);
      if (!v4_excluded(a)) nets.v4.emplace_back(a, asio::ip::address_v4(mask));
    } else if (e.family == Family::V6) {
      asio::ip::address_v6::bytes_type ip;
      std::memcpy(ip.data(), e.ip.data(), 16);
      asio::ip::address_v6 a(ip);
      if (is_unique_local_v6(a) || is_global_v6(a)) nets.v6.push_back(a);
    }
  }
  return nets;
}

LocalNetworks local_networks() {
  auto ifaces = dorv::platform::interface_addrs();
  // With no interface list nothing can reach rank 6, so a punch that depends on it simply runs to
  // its deadline.
  if (!ifaces) return {};
  return local_networks(*ifaces);
}

std::uint8_t punch_addr_rank(const SocketAddr& addr, std::span<const SocketAddr> candidates,
                             const LocalNetworks& nets) {
  const auto ip = addr.address();
  if (ip.is_v4()) {
    const auto a = ip.to_v4().to_uint();
    for (const auto& [net, mask] : nets.v4)
      if (((a ^ net.to_uint()) & mask.to_uint()) == 0) return 6;
  } else {
    for (const auto& net : nets.v6)
      if (same_first_64(ip.to_v6(), net)) return 6;
  }
  if (std::find(candidates.begin(), candidates.end(), addr) == candidates.end()) return 1;
  return static_cast<std::uint8_t>(ip_class(ip));
}

Punch::Punch(time_point start, std::chrono::milliseconds timeout, std::vector<SocketAddr> candidates,
             const PunchToken& token, LocalNetworks nets)
    : start_(start),
      deadline_(start + timeout),
      candidates_(std::move(candidates)),
      probe_(punch_probe(token)),
      ack_(punch_ack(token)),
      nets_(std::move(nets)) {}

// Can be reached more than once; each call returns the same end with the best address so far,
// which may be empty.
Punch::Action Punch::done() {
  done_ = true;
  return Action{.kind = Action::Kind::Done, .best = best_};
}

Punch::Action Punch::start() {
  if (candidates_.empty()) return done();
  return round(start_);
}

// Starts another volley to all candidates, unless the deadline has come.
Punch::Action Punch::round(time_point now) {
  if (done_ || now >= deadline_) return done();
  return Action{.kind = Action::Kind::SendProbes};
}

// Every call starts a new wait of kWait. The deadline is checked here and not within the wait, so
// a wait begun just before it can end up to kWait after it.
Punch::Action Punch::receive(time_point now) {
  if (done_ || now >= deadline_) return done();
  wait_until_ = now + kWait;
  return Action{.kind = Action::Kind::Receive, .until = wait_until_};
}

Punch::Action Punch::probes_sent(time_point now) { return receive(now); }
Punch::Action Punch::ack_sent(time_point now) { return receive(now); }

// Called only for a datagram that carried the token. The sender is noted as heard only in
// hand-over mode, where later traffic from it must be recognised.
void Punch::authenticated(const SocketAddr& from) {
  if (hand_over_ && std::find(heard_.begin(), heard_.end(), from) == heard_.end()) heard_.push_back(from);
  const auto r = punch_addr_rank(from, candidates_, nets_);
  // Strictly greater, so of two addresses with equal rank the first one heard is kept.
  if (r > rank_) {
    best_ = from;
    rank_ = r;
  }
}

// Sorts a datagram into four cases: a probe is answered, an ack is just recorded, other data from
// a heard address ends the punch in hand-over mode, and the rest is ignored. A probe is
// acknowledged even past the deadline; the punch then ends in ack_sent.
Punch::Action Punch::datagram(time_point now, std::span<const std::uint8_t> data, const SocketAddr& from) {
  if (done_) return done();
  if (std::ranges::equal(data, probe_)) {
    authenticated(from);
    return Action{.kind = Action::Kind::SendAck, .to = from};
  }
  if (std::ranges::equal(data, ack_)) {
    authenticated(from);
  } else if (hand_over_ && std::find(heard_.begin(), heard_.end(), from) != heard_.end()) {
    // Keeps the bytes, since they are the peer's first real traffic. The address they came from
    // replaces best_ whatever its rank, because the peer has already chosen it.
    handover_ = PunchHandover{from, std::vector<std::uint8_t>(data.begin(), data.end())};
    best_ = from;
    rank_ = punch_addr_rank(from, candidates_, nets_);
    return done();
  }
  return receive(now);
}

// Ends early only for rank 6, which nothing can beat, and not before kSameNetworkMin. With any
// lower rank the probes go on until the deadline, as a better address may still answer.
Punch::Action Punch::silence(time_point now) {
  if (done_) return done();
  if (rank_ >= 6 && now - start_ >= kSameNetworkMin) return done();
  return round(now);
}

// A socket that fails at once would otherwise make the driver spin; the rest of the current wait
// is slept out and then treated as silence.
Punch::Action Punch::recv_error(time_point now) {
  if (done_) return done();
  if (now < wait_until_) return Action{.kind = Action::Kind::Pause, .until = wait_until_};
  return silence(now);
}

boost::asio::awaitable<std::optional<SocketAddr>> hole_punch(std::chrono::milliseconds timeout,
                                                             std::shared_ptr<DatagramConn> conn,
                                                             std::vector<SocketAddr> candidates, PunchToken token,
                                                             dorv::rt::Clock& clock) {
  // Checked here as well, so that the interfaces are not listed for a punch with nothing to do.
  if (candidates.empty()) co_return std::nullopt;
  co_return co_await hole_punch(timeout, std::move(conn), std::move(candidates), token, local_networks(), clock);
}

namespace {

// One receive of the driver: the next action after the datagram, the silence or the error it met.
using ReceiveStep = std::function<asio::awaitable<Punch::Action>(const Punch::Action&)>;

// Runs `punch` over `conn` to its end (its first action not Done); gives the last action.
asio::awaitable<Punch::Action> drive(Punch& punch, Punch::Action action, DatagramConn& conn, dorv::rt::Clock& clock,
                                     const ReceiveStep& receive) {
  using Kind = Punch::Action::Kind;
  while (action.kind != Kind::Done) {
    switch (action.kind) {
      case Kind::SendProbes:
        // Send errors are ignored so that one unreachable candidate does not keep the probes from
        // the others.
        for (const auto& c : punch.candidates()) (void)co_await conn.send_to(punch.probe(), c);
        action = punch.probes_sent(clock.now());
        break;
      case Kind::SendAck:
        (void)co_await conn.send_to(punch.ack(), action.to);
        action = punch.ack_sent(clock.now());
        break;
      case Kind::Receive:
        // The receive step alone differs between the two entry points; it feeds what it met to the
        // punch and returns the next action.
        action = co_await receive(action);
        break;
      case Kind::Pause:
        co_await clock.sleep_until(action.until);
        // A pause follows a receive error, and once slept out it counts as a wait in which nothing
        // came.
        action = punch.silence(clock.now());
        break;
      case Kind::Done:
        break;
    }
  }
  co_return action;
}

std::vector<dorv::log::Field> done_fields(const Punch& punch, const Punch::Action& end,
                                                             dorv::rt::Clock& clock) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - punch.started()).count();
  return {{"ms", std::to_string(ms)},
          {"best", end.best ? format_socket_addr(*end.best) : std::string("none")},
          {"rank", std::to_string(punch.rank())}};
}

}  // namespace

boost::asio::awaitable<std::optional<SocketAddr>> hole_punch(std::chrono::milliseconds timeout,
                                                             std::shared_ptr<DatagramConn> conn,
                                                             std::vector<SocketAddr> candidates, PunchToken token,
                                                             LocalNetworks nets, dorv::rt::Clock& clock) {
  Punch punch(clock.now(), timeout, std::move(candidates), token, std::move(nets));
  auto first = punch.start();
  if (first.kind == Punch::Action::Kind::Done) co_return std::nullopt;  // no candidates: no trace either
  std::vector<std::uint8_t> buf(2048);
  // Captures locals by reference, which holds because this coroutine awaits drive to its end
  // before they go away.
  ReceiveStep receive = [&](const Punch::Action& wait) -> asio::awaitable<Punch::Action> {
    // The timer cancels a pending receive when the wait is over, and index 1 then means silence.
    auto r = co_await (conn->recv_from(buf) || clock.sleep_until(wait.until));
    const auto now = clock.now();
    if (r.index() == 1) co_return punch.silence(now);
    auto& got = std::get<0>(r);
    if (!got.ok()) co_return punch.recv_error(now);
    // Only the received bytes are passed on; probes and acks are compared by exact length, so the
    // whole buffer would never match.
    co_return punch.datagram(now, std::span(buf).first(got->size), got->from);
  };
  auto end = co_await drive(punch, first, *conn, clock, receive);
  dorv::log::event(dorv::log::Level::debug, "dorv_turn", "hole_punch done", done_fields(punch, end, clock));
  co_return end.best;
}

namespace {

// What the device's reader task has read and the punch not yet taken.
struct Inbox {
  std::mutex mu;
  std::deque<PunchHandover> items;
  bool ended = false;  // the connection is finished
  // The wait currently parked on the inbox, or null; replaced on each pass of the receive loop and
  // taken out by wake.
  std::shared_ptr<dorv::rt::detail::WaitNode> waiter;

  void wake() {
    std::shared_ptr<dorv::rt::detail::WaitNode> w;
    {
      std::lock_guard lk(mu);
      // Taken under the lock but fired after it is released, so the woken side can lock mu at
      // once.
      w = std::move(waiter);
    }
    if (w) w->fire();
  }
};

// A datagram taken out of the connection always reaches the inbox: cancellation only takes
// effect at the next wait.
asio::awaitable<void> read_into(std::shared_ptr<DatagramConn> conn, std::shared_ptr<Inbox> in) {
  std::vector<std::uint8_t> buf(2048);
  for (;;) {
    auto r = co_await conn->recv_from(buf);
    // A transient error does not end the reader; any other one sets ended and stops it.
    if (!r && is_transient_recv_error(r.error())) continue;
    {
      std::lock_guard lk(in->mu);
      // Copied out because buf is reused for the next datagram.
      if (r) in->items.push_back(PunchHandover{r->from, std::vector<std::uint8_t>(buf.begin(), buf.begin() + r->size)});
      else in->ended = true;
    }
    // Has to be outside the block above: wake locks mu itself, and std::mutex cannot be locked
    // twice by one thread.
    in->wake();
    if (!r) co_return;
  }
}

}  // namespace

// Like hole_punch, but also returns what was read and not consumed, in order of arrival, so the
// caller can feed it to whatever takes over the connection.
boost::asio::awaitable<DevicePunch> hole_punch_until_traffic(std::chrono::milliseconds timeout,
                                                             std::shared_ptr<DatagramConn> conn,
                                                             std::vector<SocketAddr> candidates, PunchToken token,
                                                             dorv::rt::Clock& clock) {
  if (candidates.empty()) co_return DevicePunch{};
  Punch punch(clock.now(), timeout, std::move(candidates), token, local_networks());
  // Must precede the first datagram, or its sender would not be noted as heard and its later
  // traffic would be ignored.
  punch.hand_over_on_traffic();
  // Shared with the reader task, so the inbox lives as long as either side uses it.
  auto inbox = std::make_shared<Inbox>();
  auto reader = dorv::rt::spawn("device punch reader", read_into(conn, inbox));
  ReceiveStep receive = [&](const Punch::Action& wait) -> asio::awaitable<Punch::Action> {
    for (;;) {
      // Registered before the inbox is looked at, so a datagram in between still wakes it; the
      // wait takes nothing, so its timer can end it without a datagram being lost.
      auto node = dorv::rt::detail::make_wait_node();
      std::optional<PunchHandover> got;
      bool ended = false;
      {
        std::lock_guard lk(inbox->mu);
        inbox->waiter = node;
        if (!inbox->items.empty()) {
          got = std::move(inbox->items.front());
          inbox->items.pop_front();
        }
        ended = inbox->ended;
      }
      // Queued datagrams go before the ended flag, so those read ahead of a failure are still
      // handled.
      if (got) co_return punch.datagram(clock.now(), got->datagram, got->from);
      // A finished connection leads to a pause, not an exit; the punch still ends by its own
      // rules.
      if (ended) co_return punch.recv_error(clock.now());
      auto r = co_await (dorv::rt::detail::wait(node) || clock.sleep_until(wait.until));
      // Index 0 only says that the inbox changed, so the loop looks again; a wake with nothing in
      // it does no harm and the wait keeps its original end.
      if (r.index() == 1) co_return punch.silence(clock.now());
    }
  };
  auto end = co_await drive(punch, punch.start(), *conn, clock, receive);
  // The reader must be stopped and joined before the inbox is drained, or a datagram it had just
  // taken could arrive there afterwards and be lost.
  reader.abort();
  (void)co_await reader.join();
  DevicePunch out;
  out.best = end.best;
  // This one was taken from the inbox before those still in it, so it must come first to keep the
  // order.
  if (punch.handover()) out.unread.push_back(std::move(*punch.handover()));
  {
    std::lock_guard lk(inbox->mu);
    // Not filtered: probes or acks that arrived after the last step are handed over along with
    // real traffic.
    for (auto& d : inbox->items) out.unread.push_back(std::move(d));
  }
  auto fields = done_fields(punch, end, clock);
  fields.push_back({"handover", out.unread.empty() ? "none" : "quic"});
  dorv::log::event(dorv::log::Level::debug, "dorv_turn", "hole_punch done", fields);
  co_return out;
}

}  // namespace dorv_turn
