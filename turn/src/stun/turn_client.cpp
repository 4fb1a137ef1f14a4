/*
 * Runs the client side of a TURN allocation as a state machine without sockets or timers. The
 * caller feeds in datagrams and the current time, drains poll_transmit and poll_event afterwards,
 * and calls handle_timeout when next_timeout falls due. Requests wait in txs_ under their
 * transaction id until succeed or fail applies the outcome to state_, peers_ and the event queue.
 * Data for a new peer is queued behind a permission request, then sent in Send indications, and
 * finally over a channel once one is bound. No lock is taken here, so calls on one client must not
 * overlap.
 */
#include "dorv/turn/turn_client.hpp"

#include <algorithm>
#include <cstring>

#include "dorv/common/log.hpp"

namespace dorv_turn::stun {
namespace {

constexpr const char* kLog = "turn::client";

const char* method_name(Method m) {
  switch (m) {
    case Method::Binding: return "Binding";
    case Method::Allocate: return "Allocate";
    case Method::Refresh: return "Refresh";
    case Method::CreatePermission: return "CreatePermission";
    case Method::ChannelBind: return "ChannelBind";
    case Method::Send: return "Send";
    case Method::Data: return "Data";
  }
  // Reached for method numbers outside the list, which can happen because decode casts whatever
  // the wire holds.
  return "?";
}

}  // namespace

// Orders by family, then all address bytes, then port. The port counts, so two ports on one host
// are separate peers, each with its own permission request, queue and channel.
bool TurnClient::AddrLess::operator()(const Addr& a, const Addr& b) const {
  if (a.v6 != b.v6) return a.v6 < b.v6;
  if (int c = std::memcmp(a.ip.data(), b.ip.data(), a.ip.size())) return c < 0;
  return a.port < b.port;
}

TurnClient::TurnClient(ClientConfig config, std::function<void(std::span<std::uint8_t>)> random)
    : cfg_(std::move(config)), random_(std::move(random)) {
  // Starting value only; a challenge from the server replaces it.
  realm_ = cfg_.realm;
}

std::chrono::milliseconds TurnClient::rto() const {
  // A zero or negative setting falls back to 500 ms, since a zero interval would stay zero when
  // doubled.
  return cfg_.rto.count() > 0 ? cfg_.rto : std::chrono::milliseconds(500);
}

// Draws again while the id belongs to an open request, because answers are matched by this id
// alone.
TxId TurnClient::new_txid() {
  TxId id;
  do random_(id);
  while (txs_.count(id));
  return id;
}

// Must run before finish, so that MESSAGE-INTEGRITY covers the user name, realm and nonce.
void TurnClient::add_auth(Builder& b) const {
  b.add_string(attr::Username, cfg_.username);
  b.add_string(attr::Realm, realm_);
  b.add_string(attr::Nonce, nonce_);
}

std::vector<std::uint8_t> TurnClient::finish(Builder& b, bool auth) const {
  // Until a challenge has supplied realm and nonce there is no key, and the request goes out with
  // a fingerprint only.
  if (auth && have_key_) return b.finish(key_, true);
  return b.finish({}, true);
}

// Builds a request of `kind` with fresh transaction id and sends it; `base` carries the
// kind-specific fields.
void TurnClient::send_request(Kind kind, std::function<void(Builder&)> attrs, bool auth, Tx base, Time now) {
  Method m = Method::Binding;
  switch (kind) {
    case Kind::Binding: m = Method::Binding; break;
    case Kind::Allocate: m = Method::Allocate; break;
    case Kind::Refresh: m = Method::Refresh; break;
    case Kind::Permission: m = Method::CreatePermission; break;
    case Kind::ChannelBind: m = Method::ChannelBind; break;
  }
  TxId id = new_txid();
  Builder b(m, Class::Request, id);
  if (attrs) attrs(b);
  if (!cfg_.software.empty()) b.add_string(attr::Software, cfg_.software);
  // The first request is normally sent without credentials; the server's 401 then brings the realm
  // and nonce, and on_response sends it again.
  bool use_auth = auth && have_key_;
  if (use_auth) add_auth(b);
  base.kind = kind;
  base.authenticated = use_auth;
  base.bytes = finish(b, use_auth);
  // Binding requests go to the STUN server, everything else to the TURN server.
  base.to = kind == Kind::Binding ? cfg_.stun_server : cfg_.turn_server;
  // `base` may be a copy of an earlier request, so its counters start over here, while max_sends
  // and nonce_retries are kept.
  base.sends = 0;
  base.interval = rto();
  auto [it, _] = txs_.emplace(id, std::move(base));
  Tx& tx = it->second;
  // Queues a copy: the transaction keeps its own bytes so that retransmissions are identical and
  // carry the same id.
  out_.push_back({tx.bytes, tx.to});
  tx.sends = 1;
  tx.next = now + tx.interval;
  DORV_LOG_DEBUG(kLog, "{} request sent to {}", method_name(m), tx.to.to_string());
}

// Works before, during and after allocating. The returned id ties the later BindingDone to this
// call; on a closed client that event is queued at once, so every caller still gets a result.
std::uint64_t TurnClient::start_binding(Time now) {
  std::uint64_t id = next_binding_++;
  if (state_ == State::Closed || state_ == State::Releasing) {
    events_.push_back(BindingDone{id, dorv::Error("TURN client is closed")});
    return id;
  }
  Tx base{};
  base.binding_id = id;
  send_request(Kind::Binding, nullptr, false, std::move(base), now);
  return id;
}

// Allowed only from Idle. A failed attempt returns to Idle and may be repeated, while a closed
// client stays closed.
void TurnClient::start_allocate(Time now) {
  if (state_ != State::Idle) {
    events_.push_back(AllocateDone{dorv::Error(state_ == State::Allocating ? "TURN allocation already in progress"
                                                                            : "TURN client already allocated or closed")});
    return;
  }
  state_ = State::Allocating;
  send_request(Kind::Allocate, [](Builder& b) { b.add_requested_transport(kTransportUdp); }, true, Tx{}, now);
}

// False means the datagram was dropped; true means it was queued for sending or is waiting for a
// permission, not that it arrived. The first call for a peer creates its entry.
bool TurnClient::send_to_peer(std::span<const std::uint8_t> data, const Addr& peer, Time now) {
  if (state_ != State::Allocated) return false;
  // Leaves 64 bytes for framing in 16-bit sizes: a 20-byte header, 24 for an IPv6 peer address, 4
  // for the data header and up to 3 of padding make 51.
  if (data.size() > 0xFFFF - 64) return false;
  Peer& p = peers_[peer];
  // The channel is tried first since it costs 4 bytes of framing, and it stays in use while its
  // binding is being refreshed.
  if (p.channel_ok) {
    send_channel(data, p.channel);
    return true;
  }
  switch (p.perm) {
    case Peer::Perm::Ok:
      send_indication(data, peer);
      // While no channel is bound, each send may ask again, but only one request per peer is open
      // at a time.
      if (!p.channel_pending) request_channel(peer, p, now);
      return true;
    case Peer::Perm::Failed:
      // After a refusal, data is turned away until retry_after; the first send after that asks
      // again and is queued.
      if (now < p.retry_after) return false;
      [[fallthrough]];
    case Peer::Perm::None:
      // Sets the state to Pending, so further datagrams join the queue without another request.
      request_permission(peer, now);
      [[fallthrough]];
    case Peer::Perm::Pending:
      // The newest datagram is refused when the queue is full; those already waiting are kept.
      if (p.queued.size() >= kPeerQueue) return false;
      p.queued.emplace_back(data.begin(), data.end());
      return true;
  }
  return false;
}

void TurnClient::request_permission(const Addr& peer, Time now) {
  Peer& p = peers_[peer];
  // A refresh of a valid permission leaves it Ok, so traffic goes on while the answer is
  // outstanding.
  if (p.perm != Peer::Perm::Ok) p.perm = Peer::Perm::Pending;
  Tx base{};
  base.peer = peer;
  send_request(Kind::Permission, [&](Builder& b) { b.add_xor_addr(attr::XorPeerAddress, peer); }, true,
               std::move(base), now);
}

void TurnClient::request_channel(const Addr& peer, Peer& p, Time now) {
  // Zero means no number yet. Once assigned, a number stays with its peer, so refreshes and
  // attempts after a failure ask for the same pair.
  if (p.channel == 0) {
    if (next_channel_ > 0x4FFF) return;  // every channel number in use: Send indications it is
    p.channel = next_channel_++;
    // Entered before the server answers, so ChannelData that overtakes the answer already finds
    // its peer.
    channels_[p.channel] = peer;
  }
  p.channel_pending = true;
  Tx base{};
  base.peer = peer;
  base.channel = p.channel;
  std::uint16_t ch = p.channel;
  send_request(Kind::ChannelBind, [&](Builder& b) {
    b.add_channel_number(ch);
    b.add_xor_addr(attr::XorPeerAddress, peer);
  }, true, std::move(base), now);
}

// A lifetime of 0 asks the server to delete the allocation; succeed and fail tell a release from a
// refresh by that value.
void TurnClient::refresh_allocation(std::uint32_t lifetime, Time now) {
  Tx base{};
  base.lifetime = lifetime;
  if (lifetime == 0) base.max_sends = 3;  // a release gives up sooner
  send_request(Kind::Refresh, [&](Builder& b) { b.add_u32(attr::Lifetime, lifetime); }, true, std::move(base), now);
}

// Indications get no answer, so nothing is stored in txs_, nothing is repeated and the id needs no
// check against open requests.
void TurnClient::send_indication(std::span<const std::uint8_t> data, const Addr& peer) {
  TxId id;
  random_(id);
  Builder b(Method::Send, Class::Indication, id);
  b.add_xor_addr(attr::XorPeerAddress, peer);
  b.add(attr::Data, data);
  out_.push_back({b.finish(), cfg_.turn_server});
}

void TurnClient::send_channel(std::span<const std::uint8_t> data, std::uint16_t channel) {
  Transmit t;
  t.to = cfg_.turn_server;
  t.bytes.reserve(data.size() + 4);
  // No padding: each frame travels in a datagram of its own, whose end is known.
  encode_channel_data(channel, data, false, t.bytes);
  out_.push_back(std::move(t));
}

// Only an existing allocation needs the server's consent, so only then does the client wait in
// Releasing. In other states it closes at once. Calling it again while Releasing gives up that
// wait and reports Released immediately.
void TurnClient::release(Time now) {
  bool had = state_ == State::Allocated;
  // Every other request ends here; their waiters hear so.
  for (auto& [id, tx] : txs_) {
    if (tx.kind == Kind::Binding) events_.push_back(BindingDone{tx.binding_id, dorv::Error("TURN client is closed")});
    if (tx.kind == Kind::Allocate) events_.push_back(AllocateDone{dorv::Error("TURN client is closed")});
  }
  // Cleared before the release request is made, which would otherwise be wiped too. Answers to the
  // dropped requests find no transaction and are ignored.
  txs_.clear();
  end_allocation();
  if (had) {
    state_ = State::Releasing;
    refresh_allocation(0, now);
  } else {
    // A client that is already closed reports no second Released.
    if (state_ != State::Closed) events_.push_back(Released{});
    state_ = State::Closed;
  }
}

// Forgets peers along with their queued data, the channel map and the refresh timer. Requests in
// txs_ are untouched, so later answers may refer to peers that no longer exist.
void TurnClient::end_allocation() {
  peers_.clear();
  channels_.clear();
  refresh_at_.reset();
}

void TurnClient::handle_input(std::span<const std::uint8_t> bytes, const Addr& from, Time now) {
  // Address and port must both match a configured server.
  if (from != cfg_.turn_server && from != cfg_.stun_server) {
    DORV_LOG_DEBUG(kLog, "datagram from {} dropped: not the server", from.to_string());
    return;
  }
  // Must precede the look at bytes[0] below.
  if (bytes.empty()) return;
  if (is_channel_data_byte(bytes[0])) {
    auto cd = decode_channel_data(bytes);
    if (!cd) {
      DORV_LOG_DEBUG(kLog, "ChannelData dropped: {}", cd.error().message());
      return;
    }
    auto it = channels_.find(cd->channel);
    // Data on a number this client never asked for, or outside an allocation, is dropped without
    // an event.
    if (it == channels_.end() || state_ != State::Allocated) return;
    // Copies the payload, because cd->data only points into the caller's buffer.
    events_.push_back(PeerData{std::vector<std::uint8_t>(cd->data.begin(), cd->data.end()), it->second});
    return;
  }
  auto m = decode(bytes);
  if (!m) {
    DORV_LOG_DEBUG(kLog, "STUN message dropped: {}", m.error().message());
    return;
  }
  if (m->cls == Class::Indication) {
    on_indication(*m);
  } else if (m->cls == Class::Success || m->cls == Class::Error) {
    on_response(*m, bytes, now);
  }
}

void TurnClient::on_indication(const Message& m) {
  // Data is the only indication acted on, and only while the allocation stands.
  if (m.method != Method::Data || state_ != State::Allocated) return;
  const Attribute* peer = m.find(attr::XorPeerAddress);
  const Attribute* data = m.find(attr::Data);
  if (!peer || !data) {
    DORV_LOG_DEBUG(kLog, "Data indication without peer or data dropped");
    return;
  }
  auto addr = xor_addr(*peer, m.txid);
  if (!addr) return;
  events_.push_back(PeerData{data->value, *addr});
}

void TurnClient::on_response(const Message& m, std::span<const std::uint8_t> bytes, Time now) {
  auto it = txs_.find(m.txid);
  if (it == txs_.end()) return;  // a late answer to a request already decided
  Tx tx = std::move(it->second);
  // A success to an authenticated request must prove the server knows the key.
  if (tx.authenticated && m.cls == Class::Success && !check_integrity(bytes, m, key_)) {
    DORV_LOG_DEBUG(kLog, "{} answer dropped: MESSAGE-INTEGRITY does not match", method_name(m.method));
    return;
  }
  // Removed before the outcome is applied, since the steps below can add new requests to txs_.
  txs_.erase(it);
  if (m.cls == Class::Success) {
    succeed(tx, m, now);
    return;
  }
  // A missing or malformed ERROR-CODE leaves the code at 0, which is no challenge and so ends in
  // fail.
  ErrorCode ec{0, "no ERROR-CODE"};
  if (const Attribute* a = m.find(attr::ErrorCode)) {
    auto r = error_code(*a);
    if (r) ec = *r;
  }
  const Attribute* nonce = m.find(attr::Nonce);
  const Attribute* realm = m.find(attr::Realm);
  // A 401 counts as a challenge only if no credentials were sent; after that it means they were
  // refused. A 438 reports a stale nonce and is worth another try either way.
  bool challenge = (ec.code == 401 && !tx.authenticated) || ec.code == 438;
  // The retry count travels with the request, so a server that keeps challenging ends in fail
  // instead of a loop.
  if (challenge && nonce && realm && tx.nonce_retries < kMaxNonceRetries && tx.kind != Kind::Binding) {
    nonce_.assign(nonce->value.begin(), nonce->value.end());
    realm_.assign(realm->value.begin(), realm->value.end());
    // Derived again each time because the realm just received is part of the hash.
    key_ = long_term_key(cfg_.username, realm_, cfg_.password);
    have_key_ = true;
    // The same request again, now with credentials.
    Tx base = tx;
    base.nonce_retries++;
    // The attributes are built anew rather than copied: the retry has a new transaction id, which
    // masks IPv6 addresses, and a new nonce.
    switch (tx.kind) {
      case Kind::Allocate:
        send_request(Kind::Allocate, [](Builder& b) { b.add_requested_transport(kTransportUdp); }, true,
                     std::move(base), now);
        return;
      case Kind::Refresh:
        send_request(Kind::Refresh, [&](Builder& b) { b.add_u32(attr::Lifetime, tx.lifetime); }, true,
                     std::move(base), now);
        return;
      case Kind::Permission:
        send_request(Kind::Permission, [&](Builder& b) { b.add_xor_addr(attr::XorPeerAddress, tx.peer); }, true,
                     std::move(base), now);
        return;
      case Kind::ChannelBind:
        send_request(Kind::ChannelBind, [&](Builder& b) {
          b.add_channel_number(tx.channel);
          b.add_xor_addr(attr::XorPeerAddress, tx.peer);
        }, true, std::move(base), now);
        return;
      case Kind::Binding:
        break;
    }
  }
  fail(tx, dorv::Error(std::string("TURN server refused ") + method_name(m.method) + ": " +
                           std::to_string(ec.code) + (ec.reason.empty() ? "" : " " + ec.reason),
                       std::string(kRefused)),
       now);
}

void TurnClient::succeed(Tx& tx, const Message& m, Time now) {
  switch (tx.kind) {
    case Kind::Binding: {
      const Attribute* a = m.find(attr::XorMappedAddress);
      dorv::Result<Addr> r = a ? xor_addr(*a, m.txid) : dorv::Result<Addr>(dorv::Error("Binding answer without XOR-MAPPED-ADDRESS"));
      // The unmasked address is used only if the masked one is absent; a malformed
      // XOR-MAPPED-ADDRESS stays an error.
      if (!a) {
        if (const Attribute* plain = m.find(attr::MappedAddress)) r = plain_addr(*plain);
      }
      events_.push_back(BindingDone{tx.binding_id, std::move(r)});
      return;
    }
    case Kind::Allocate: {
      const Attribute* relayed = m.find(attr::XorRelayedAddress);
      auto addr = relayed ? xor_addr(*relayed, m.txid)
                          : dorv::Result<Addr>(dorv::Error("Allocate answer without XOR-RELAYED-ADDRESS"));
      if (!addr) {
        // Back to Idle, so that the caller may start another attempt.
        state_ = State::Idle;
        events_.push_back(AllocateDone{std::move(addr).error().context("TURN allocation failed")});
        return;
      }
      // Optional: without it, or if it does not parse, the allocation still succeeds and mapped_
      // keeps its value.
      if (const Attribute* mapped = m.find(attr::XorMappedAddress)) {
        if (auto r = xor_addr(*mapped, m.txid)) mapped_ = *r;
      }
      // Used when the answer states no readable lifetime.
      std::uint32_t life = 600;
      if (const Attribute* l = m.find(attr::Lifetime)) {
        if (auto r = u32(*l)) life = *r;
      }
      relayed_ = *addr;
      lifetime_ = std::chrono::seconds(life);
      state_ = State::Allocated;
      schedule_refresh(now);
      DORV_LOG_DEBUG(kLog, "allocated {} for {} s", addr->to_string(), life);
      events_.push_back(AllocateDone{*addr});
      return;
    }
    case Kind::Refresh: {
      // This was a release, so the client is finished and no refresh is scheduled.
      if (tx.lifetime == 0) {
        state_ = State::Closed;
        events_.push_back(Released{});
        return;
      }
      // Without a readable LIFETIME in the answer the previous value carries on.
      std::uint32_t life = static_cast<std::uint32_t>(lifetime_.count());
      if (const Attribute* l = m.find(attr::Lifetime)) {
        if (auto r = u32(*l)) life = *r;
      }
      lifetime_ = std::chrono::seconds(life);
      schedule_refresh(now);
      return;
    }
    case Kind::Permission: {
      auto pit = peers_.find(tx.peer);
      // The allocation may have ended while this request was open, which clears peers_.
      if (pit == peers_.end()) return;
      Peer& p = pit->second;
      p.perm = Peer::Perm::Ok;
      p.perm_refresh = now + cfg_.permission_refresh;
      // Waiting datagrams leave in the order they were given, ahead of anything sent later over a
      // channel.
      while (!p.queued.empty()) {
        send_indication(p.queued.front(), tx.peer);
        p.queued.pop_front();
      }
      if (!p.channel_pending && !p.channel_ok) request_channel(tx.peer, p, now);
      return;
    }
    case Kind::ChannelBind: {
      auto pit = peers_.find(tx.peer);
      if (pit == peers_.end()) return;
      Peer& p = pit->second;
      p.channel_pending = false;
      p.channel_ok = true;
      p.channel_refresh = now + cfg_.channel_refresh;
      // A channel binding also refreshes the permission.
      p.perm = Peer::Perm::Ok;
      p.perm_refresh = now + cfg_.permission_refresh;
      return;
    }
  }
}

void TurnClient::fail(Tx& tx, dorv::Error e, Time now) {
  DORV_LOG_DEBUG(kLog, "request failed: {}", e.message());
  switch (tx.kind) {
    case Kind::Binding:
      events_.push_back(BindingDone{tx.binding_id, std::move(e)});
      return;
    case Kind::Allocate:
      // Nothing was allocated, so start_allocate may be called again.
      state_ = State::Idle;
      events_.push_back(AllocateDone{std::move(e)});
      return;
    case Kind::Refresh:
      // A release that is refused or unanswered still counts as done, so whoever waits for
      // Released is not left hanging.
      if (tx.lifetime == 0) {
        state_ = State::Closed;
        events_.push_back(Released{});
        return;
      }
      // The allocation is gone on the server (or soon will be); nothing more can pass.
      DORV_LOG_WARN(kLog, "TURN allocation could not be refreshed: {}", e.message());
      state_ = State::Closed;
      end_allocation();
      events_.push_back(Released{});  // the allocation is over: its readers must hear so
      return;
    case Kind::Permission: {
      auto pit = peers_.find(tx.peer);
      if (pit == peers_.end()) return;
      pit->second.perm = Peer::Perm::Failed;
      // Holds off new permission requests for 5 s, so that steady traffic to a refused peer does
      // not trigger one per datagram.
      pit->second.retry_after = now + std::chrono::seconds(5);
      pit->second.queued.clear();
      return;
    }
    case Kind::ChannelBind: {
      auto pit = peers_.find(tx.peer);
      if (pit == peers_.end()) return;
      // Send indications go on; a failed refresh of a bound channel ends its use.
      pit->second.channel_pending = false;
      // The number in `channel` is kept, so the next attempt binds the same one.
      pit->second.channel_ok = false;
      return;
    }
  }
}

void TurnClient::schedule_refresh(Time now) {
  auto life = lifetime_;
  // Refreshes 60 s before the end for long lifetimes and halfway through short ones: 600 s gives
  // 540 s, 100 s gives 50 s. The floor of 1 s below keeps a lifetime of 0 from making the timer
  // due at once.
  auto lead = life >= std::chrono::seconds(120) ? life - std::chrono::seconds(60) : life / 2;
  refresh_at_ = now + std::max<std::chrono::steady_clock::duration>(lead, std::chrono::seconds(1));
}

// First repeats or gives up requests, then starts refreshes that are due. Calling it early does no
// harm, as every step compares its own deadline with `now`.
void TurnClient::handle_timeout(Time now) {
  // Retransmissions and give-ups.
  std::vector<TxId> expired;
  for (auto& [id, tx] : txs_) {
    if (tx.next > now) continue;
    if (tx.sends >= tx.max_sends) {
      // Only noted here, because erasing from txs_ would disturb the loop running over it.
      expired.push_back(id);
      continue;
    }
    // Sends at 0, RTO, 3 RTO, 7 RTO, ...; after the last of a full series, 16 RTO more.
    out_.push_back({tx.bytes, tx.to});
    tx.sends++;
    // With an RTO of 500 ms the gaps are 500, 1000 and 2000 ms. They count from `now`, so a late
    // call sends one copy rather than catching up on all the missed ones.
    tx.interval *= 2;
    // The long final wait applies only to a full series; a release, limited to 3 sends, waits just
    // its doubled interval.
    bool last_of_full = tx.sends == tx.max_sends && tx.max_sends == kMaxSends;
    tx.next = now + (last_of_full ? rto() * kLastWaitFactor : tx.interval);
  }
  for (const TxId& id : expired) {
    auto it = txs_.find(id);
    Tx tx = std::move(it->second);
    txs_.erase(it);
    Method m = Method::Binding;
    switch (tx.kind) {
      case Kind::Binding: m = Method::Binding; break;
      case Kind::Allocate: m = Method::Allocate; break;
      case Kind::Refresh: m = Method::Refresh; break;
      case Kind::Permission: m = Method::CreatePermission; break;
      case Kind::ChannelBind: m = Method::ChannelBind; break;
    }
    fail(tx,
         dorv::Error(std::string("no answer from the TURN server to ") + method_name(m) + " after " +
                         std::to_string(tx.sends) + " tries",
                     std::string(kTimedOut)),
         now);
  }
  // Checked after the failures above, since a failed refresh closes the client.
  if (state_ != State::Allocated) return;
  if (refresh_at_ && *refresh_at_ <= now) {
    // Disarmed while the request is open, so only one refresh runs; its success sets the timer
    // again.
    refresh_at_.reset();
    // At least 1, because asking for 0 would release the allocation.
    refresh_allocation(static_cast<std::uint32_t>(std::max<std::int64_t>(lifetime_.count(), 1)), now);
  }
  for (auto& [addr, p] : peers_) {
    // A permission lasts 300 s, a channel binding 600 s; each is refreshed on its own schedule.
    if (p.perm == Peer::Perm::Ok && p.perm_refresh <= now) {
      // Moved ahead before the answer arrives, or the next call would send a second request.
      p.perm_refresh = now + cfg_.permission_refresh;
      request_permission(addr, now);
    }
    // The old binding stays usable during its refresh, and an open request is not doubled.
    if (p.channel_ok && p.channel_refresh <= now && !p.channel_pending) {
      p.channel_refresh = now + cfg_.channel_refresh;
      request_channel(addr, p, now);
    }
  }
}

// Gives the earliest deadline, or nothing if none is set. Sends, input and timeouts all change it,
// so ask again after each. Deadlines listed here must match those handle_timeout acts on; one it
// ignored would stay in the past and wake the caller endlessly.
std::optional<TurnClient::Time> TurnClient::next_timeout() const {
  std::optional<Time> t;
  auto take = [&](Time x) {
    if (!t || x < *t) t = x;
  };
  for (const auto& [id, tx] : txs_) take(tx.next);
  if (state_ == State::Allocated) {
    if (refresh_at_) take(*refresh_at_);
    for (const auto& [addr, p] : peers_) {
      if (p.perm == Peer::Perm::Ok) take(p.perm_refresh);
      if (p.channel_ok && !p.channel_pending) take(p.channel_refresh);
    }
  }
  return t;
}

// Hands out one datagram at a time, oldest first; call until it returns nothing, since other
// methods only fill the queue.
std::optional<TurnClient::Transmit> TurnClient::poll_transmit() {
  if (out_.empty()) return std::nullopt;
  Transmit t = std::move(out_.front());
  out_.pop_front();
  return t;
}

std::optional<TurnClient::Event> TurnClient::poll_event() {
  if (events_.empty()) return std::nullopt;
  Event e = std::move(events_.front());
  events_.pop_front();
  return e;
}

std::optional<std::uint16_t> TurnClient::channel_of(const Addr& peer) const {
  auto it = peers_.find(peer);
  // A number that was requested but is not confirmed is not reported.
  if (it == peers_.end() || !it->second.channel_ok) return std::nullopt;
  return it->second.channel;
}

bool TurnClient::has_permission(const Addr& peer) const {
  auto it = peers_.find(peer);
  return it != peers_.end() && it->second.perm == Peer::Perm::Ok;
}

}  // namespace dorv_turn::stun
