// The TURN client state machine against a scripted server on a manual clock: the 401 challenge and
// the 438 retry, answers that fail their integrity check, retransmission timing and give-up, the
// refresh schedule, permissions and channels on the first send, traffic from peers, and release.
#include "dorv/turn/turn_client.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace dorv_turn::stun;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Time = TurnClient::Time;

// Serves as both the STUN and the TURN server in the harness, so next() can expect the same
// destination for all that the client sends.
const Addr kServer = Addr::v4(192, 0, 2, 1, 3478);
const Addr kPeer = Addr::v4(198, 51, 100, 7, 50000);
const Addr kRelayed = Addr::v4(192, 0, 2, 1, 49152);

std::string text(const Attribute* a) { return a ? std::string(a->value.begin(), a->value.end()) : "<none>"; }

// Plays the server by hand: next() takes one request from the client, a builder method makes the
// answer from that request's method and transaction id, and reply() feeds it back. Nothing happens
// by itself, since time moves only through advance().
struct Harness {
  Time now = Time{} + 1000s;
  std::uint8_t counter = 0;
  // The random source is a running byte count, so runs are repeatable while successive transaction
  // ids still differ. The lambda uses counter, which is declared earlier and so is set before the
  // client can call it.
  TurnClient client{ClientConfig{.stun_server = kServer, .turn_server = kServer, .username = "alice",
                                 .password = "secret", .software = "dorv"},
                    [this](std::span<std::uint8_t> out) {
                      for (auto& b : out) b = ++counter;
                    }};
  // Derived from the same user name and password as the client's, plus the realm that challenge()
  // announces. A change to one of them alone makes signed answers fail.
  std::array<std::uint8_t, 16> key = long_term_key("alice", "dorv.test", "secret");

  // The next datagram the client sends, decoded (fails the test when it is not STUN).
  std::pair<Message, Bytes> next() {
    // Takes exactly one datagram, so requests have to be read in the order the client queued them.
    // On failure the caller gets an empty Message and the test continues.
    auto t = client.poll_transmit();
    EXPECT_TRUE(t.has_value());
    if (!t) return {};
    EXPECT_EQ(t->to, kServer);
    auto m = decode(t->bytes);
    EXPECT_TRUE(m.ok());
    return {m.ok() ? *m : Message{}, t->bytes};
  }
  void reply(Bytes bytes) { client.handle_input(bytes, kServer, now); }
  // Moves the clock in one jump and calls handle_timeout once, at the new time. Timers are
  // therefore seen only at the end of the jump, which is why the tests step to just before a
  // deadline first.
  void advance(std::chrono::milliseconds d) {
    now += d;
    client.handle_timeout(now);
  }
  // Left unsigned, as the client cannot have a key before it learns the realm. A code other than
  // 401 gets the "Stale Nonce" text.
  Bytes challenge(const Message& req, int code, std::string nonce) {
    return Builder(req.method, Class::Error, req.txid)
        .add_error(code, code == 401 ? "Unauthorized" : "Stale Nonce")
        .add_string(attr::Realm, "dorv.test")
        .add_string(attr::Nonce, nonce)
        .finish();
  }
  // With sign false the answer is the same but carries no MESSAGE-INTEGRITY, for checking that the
  // client ignores it.
  Bytes allocated(const Message& req, std::uint32_t lifetime, bool sign = true) {
    Builder b(Method::Allocate, Class::Success, req.txid);
    b.add_xor_addr(attr::XorRelayedAddress, kRelayed).add_u32(attr::Lifetime, lifetime);
    return sign ? b.finish(key, false) : b.finish();
  }
  Bytes ok(const Message& req) { return Builder(req.method, Class::Success, req.txid).finish(key, false); }
  // Runs the whole allocation (401 first) and drains the event.
  void allocate(std::uint32_t lifetime = 600) {
    // The first request carries no credentials and draws the 401; the second is signed and
    // succeeds. The ASSERT macro needs a function returning void.
    client.start_allocate(now);
    auto [first, _] = next();
    reply(challenge(first, 401, "n1"));
    auto [second, __] = next();
    reply(allocated(second, lifetime));
    auto e = client.poll_event();
    ASSERT_TRUE(e && std::holds_alternative<TurnClient::AllocateDone>(*e));
  }
};

TEST(TurnClient, AllocateAnswersTheChallengeWithTheAnnouncedRealmAndRetriesAStaleNonce) {
  Harness h;
  h.client.start_allocate(h.now);
  auto [first, first_bytes] = h.next();
  EXPECT_EQ(first.method, Method::Allocate);
  EXPECT_EQ(first.cls, Class::Request);
  EXPECT_EQ(text(first.find(attr::Software)), "dorv");
  // 17 is the IP protocol number of UDP; the other three bytes are reserved.
  EXPECT_EQ(first.find(attr::RequestedTransport)->value, (Bytes{17, 0, 0, 0}));
  EXPECT_EQ(first.find(attr::Username), nullptr);  // no credentials before the challenge
  EXPECT_FALSE(first.integrity_at.has_value());

  h.reply(h.challenge(first, 401, "n1"));
  auto [second, second_bytes] = h.next();
  // The retry is a new transaction, so a late answer to the first request cannot be taken for its
  // answer.
  EXPECT_NE(second.txid, first.txid);
  EXPECT_EQ(text(second.find(attr::Username)), "alice");
  EXPECT_EQ(text(second.find(attr::Realm)), "dorv.test");
  EXPECT_EQ(text(second.find(attr::Nonce)), "n1");
  EXPECT_EQ(text(second.find(attr::Software)), "dorv");
  EXPECT_TRUE(check_integrity(second_bytes, second, h.key));

  h.reply(h.challenge(second, 438, "n2"));
  auto [third, third_bytes] = h.next();
  EXPECT_EQ(text(third.find(attr::Nonce)), "n2");
  EXPECT_TRUE(check_integrity(third_bytes, third, h.key));
  // The stale nonce is handled inside the client: it signs again with "n2" and reports nothing to
  // the caller.
  EXPECT_FALSE(h.client.poll_event().has_value());

  // An unsigned success, and one for another transaction, are ignored; the signed one counts.
  h.reply(h.allocated(third, 600, false));
  Message other = third;
  // The copy is signed with the right key, so the transaction id is the only reason to ignore it.
  // Neither ignored answer ends the request, which is why the real one still succeeds below.
  other.txid[0] ^= 0xFF;
  h.reply(h.allocated(other, 600));
  EXPECT_FALSE(h.client.poll_event().has_value());
  h.reply(h.allocated(third, 600));
  auto e = h.client.poll_event();
  ASSERT_TRUE(e && std::holds_alternative<TurnClient::AllocateDone>(*e));
  auto& done = std::get<TurnClient::AllocateDone>(*e);
  ASSERT_TRUE(done.relayed.ok());
  EXPECT_EQ(*done.relayed, kRelayed);
  EXPECT_EQ(h.client.state(), TurnClient::State::Allocated);
}

TEST(TurnClient, RefusalsAndSilenceEndTheAllocateWithAnError) {
  {
    Harness h;  // wrong credentials: a second 401 is final
    h.client.start_allocate(h.now);
    auto [first, _] = h.next();
    h.reply(h.challenge(first, 401, "n1"));
    auto [second, __] = h.next();
    // This request already carried credentials, so another 401 means they were refused, and the
    // client reports an error instead of trying again.
    h.reply(h.challenge(second, 401, "n1"));
    auto e = h.client.poll_event();
    ASSERT_TRUE(e.has_value());
    auto& done = std::get<TurnClient::AllocateDone>(*e);
    ASSERT_FALSE(done.relayed.ok());
    EXPECT_EQ(done.relayed.error().message(), "TURN server refused Allocate: 401 Unauthorized");
    EXPECT_TRUE(done.relayed.error().has_kind(kRefused));
    EXPECT_EQ(h.client.state(), TurnClient::State::Idle);
  }
  {
    Harness h;  // no answer: sends at 0, 0.5, 1.5, 3.5, 7.5, 15.5, 31.5 s, gives up at 39.5 s
    h.client.start_allocate(h.now);
    Time start = h.now;
    std::vector<std::int64_t> sends;
    while (h.client.poll_transmit()) sends.push_back(0);
    // 400 steps of 100 ms reach 40 s, just past the expected 39.5 s, so a client that never gives
    // up fails the test instead of hanging it.
    for (int i = 0; i < 400 && !h.client.poll_event(); ++i) {
      h.advance(100ms);
      while (h.client.poll_transmit())
        sends.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(h.now - start).count());
      if (h.client.state() == TurnClient::State::Idle) break;
    }
    // The gaps double from 500 ms up to 16 s. After the seventh send the client waits 8 s more,
    // giving 31.5 + 8 = 39.5 s.
    EXPECT_EQ(sends, (std::vector<std::int64_t>{0, 500, 1500, 3500, 7500, 15500, 31500}));
    EXPECT_EQ(h.now - start, 39500ms);
  }
}

TEST(TurnClient, RefreshesTheAllocationBeforeItExpires) {
  Harness h;
  h.allocate(600);
  // A lifetime of 600 s is refreshed 60 s early, at 540 s. Stopping at 539 s shows that it does
  // not happen sooner.
  h.advance(539s);
  EXPECT_FALSE(h.client.poll_transmit().has_value());
  h.advance(1s);
  auto [refresh, bytes] = h.next();
  EXPECT_EQ(refresh.method, Method::Refresh);
  EXPECT_EQ(*u32(*refresh.find(attr::Lifetime)), 600u);
  EXPECT_TRUE(check_integrity(bytes, refresh, h.key));
  // A short lifetime is refreshed at half of it.
  Builder b(Method::Refresh, Class::Success, refresh.txid);
  // The answer sets the next deadline. With 30 s the 60 s margin would lie in the past, so half
  // the lifetime is used: silent at 14 s, sent at 15 s.
  h.reply(b.add_u32(attr::Lifetime, 30).finish(h.key, false));
  h.advance(14s);
  EXPECT_FALSE(h.client.poll_transmit().has_value());
  h.advance(1s);
  auto [again, _] = h.next();
  EXPECT_EQ(again.method, Method::Refresh);
  // A refused refresh ends the allocation; nothing more goes to peers.
  h.reply(Builder(Method::Refresh, Class::Error, again.txid).add_error(437, "Allocation Mismatch").finish());
  // The refusal is reported as Released without the caller having asked for it, and later sends
  // return false.
  auto e = h.client.poll_event();
  EXPECT_TRUE(e && std::holds_alternative<TurnClient::Released>(*e));
  EXPECT_EQ(h.client.state(), TurnClient::State::Closed);
  EXPECT_FALSE(h.client.send_to_peer(Bytes{1}, kPeer, h.now));
}

TEST(TurnClient, FirstSendMakesAPermissionThenAChannelAndRefreshesThem) {
  Harness h;
  h.allocate();
  // True here means the data was accepted, not sent: both payloads are held while a single
  // CreatePermission goes out for the peer.
  EXPECT_TRUE(h.client.send_to_peer(Bytes{'h', 'i'}, kPeer, h.now));
  EXPECT_TRUE(h.client.send_to_peer(Bytes{'2'}, kPeer, h.now));
  auto [perm, _] = h.next();
  EXPECT_EQ(perm.method, Method::CreatePermission);
  EXPECT_EQ(*xor_addr(*perm.find(attr::XorPeerAddress), perm.txid), kPeer);
  EXPECT_FALSE(h.client.poll_transmit().has_value());  // the data waits for the permission

  h.reply(h.ok(perm));
  // Once the permission is granted, the held payloads leave in their original order as Send
  // indications, ahead of the ChannelBind request.
  for (Bytes want : {Bytes{'h', 'i'}, Bytes{'2'}}) {
    auto [ind, __] = h.next();
    EXPECT_EQ(ind.method, Method::Send);
    EXPECT_EQ(ind.cls, Class::Indication);
    EXPECT_EQ(ind.find(attr::Data)->value, want);
  }
  auto [bind, ___] = h.next();
  EXPECT_EQ(bind.method, Method::ChannelBind);
  std::uint16_t ch = *channel_number(*bind.find(attr::ChannelNumber));
  EXPECT_EQ(ch, 0x4000);
  h.reply(h.ok(bind));
  // The mapping is checked after the server's success; from then on data to this peer uses the
  // channel.
  EXPECT_EQ(h.client.channel_of(kPeer), std::optional<std::uint16_t>(0x4000));

  EXPECT_TRUE(h.client.send_to_peer(Bytes{'x', 'y', 'z'}, kPeer, h.now));
  auto cd = h.client.poll_transmit();
  ASSERT_TRUE(cd.has_value());
  // ChannelData has a 4-byte header in place of the full Send indication. The 3 data bytes are not
  // padded to 4.
  EXPECT_EQ(cd->bytes, (Bytes{0x40, 0x00, 0, 3, 'x', 'y', 'z'}));

  // The permission (300 s) is refreshed at 240 s, the channel (600 s) at 540 s.
  h.advance(240s);
  EXPECT_EQ(h.next().first.method, Method::CreatePermission);
  EXPECT_FALSE(h.client.poll_transmit().has_value());
  // Brings the total to 540 s since the bind. The 600 s allocation is due at the same moment, so
  // the queue can hold other requests, and the test looks for ChannelBind without fixing its
  // place.
  h.advance(300s);
  std::vector<Method> got;
  while (auto t = h.client.poll_transmit()) got.push_back(decode(t->bytes)->method);
  EXPECT_NE(std::find(got.begin(), got.end(), Method::ChannelBind), got.end());
}

TEST(TurnClient, TrafficFromPeersAndWhatIsDropped) {
  Harness h;
  h.allocate();
  // An indication belongs to no request, so a zero transaction id will do.
  TxId tx{};
  Bytes ind = Builder(Method::Data, Class::Indication, tx)
                  .add_xor_addr(attr::XorPeerAddress, kPeer)
                  .add(attr::Data, Bytes{1, 2, 3})
                  .finish();
  h.reply(ind);
  auto e = h.client.poll_event();
  ASSERT_TRUE(e && std::holds_alternative<TurnClient::PeerData>(*e));
  EXPECT_EQ(std::get<TurnClient::PeerData>(*e).data, (Bytes{1, 2, 3}));
  EXPECT_EQ(std::get<TurnClient::PeerData>(*e).from, kPeer);

  // Dropped: the same from another source, ChannelData on an unbound channel, truncated input.
  h.client.handle_input(ind, kPeer, h.now);
  // Well-formed ChannelData, but this client has sent nothing to a peer and so has bound no
  // channel.
  h.reply(Bytes{0x40, 0x00, 0, 1, 9});
  // Cuts off the padding byte and two data bytes, so the header length runs past the end.
  h.reply(Bytes(ind.begin(), ind.end() - 3));
  h.reply(Bytes{0x40});
  h.reply(Builder(Method::Data, Class::Indication, tx).add(attr::Data, Bytes{1}).finish());  // no peer
  // One check covers all five inputs above, so a failure here does not tell which of them produced
  // an event.
  EXPECT_FALSE(h.client.poll_event().has_value());
}

TEST(TurnClient, ReleaseSendsLifetimeZeroAndEndsEverything) {
  Harness h;
  h.allocate();
  // Leaves a Binding request open on purpose, to show what release does with it. Its datagram is
  // taken out first so that next() later returns the Refresh.
  std::uint64_t id = h.client.start_binding(h.now);
  (void)h.client.poll_transmit();
  h.client.release(h.now);
  auto e = h.client.poll_event();
  // The open request fails at once, before the server has answered the release, so its caller is
  // not left waiting.
  ASSERT_TRUE(e && std::holds_alternative<TurnClient::BindingDone>(*e));
  EXPECT_EQ(std::get<TurnClient::BindingDone>(*e).id, id);
  EXPECT_FALSE(std::get<TurnClient::BindingDone>(*e).mapped.ok());
  auto [rel, bytes] = h.next();
  EXPECT_EQ(rel.method, Method::Refresh);
  EXPECT_EQ(*u32(*rel.find(attr::Lifetime)), 0u);
  EXPECT_TRUE(check_integrity(bytes, rel, h.key));
  // Sending is refused from the call to release() onwards, while the answer is still outstanding.
  EXPECT_FALSE(h.client.send_to_peer(Bytes{1}, kPeer, h.now));
  h.reply(h.ok(rel));
  e = h.client.poll_event();
  ASSERT_TRUE(e && std::holds_alternative<TurnClient::Released>(*e));
  EXPECT_EQ(h.client.state(), TurnClient::State::Closed);
  // No timer may remain after closing, or a caller's loop would keep waking for a finished client.
  EXPECT_FALSE(h.client.next_timeout().has_value());
}

TEST(TurnClient, BindingGivesTheMappedAddress) {
  Harness h;
  std::uint64_t id = h.client.start_binding(h.now);
  auto [req, _] = h.next();
  EXPECT_EQ(req.method, Method::Binding);
  EXPECT_EQ(req.find(attr::Username), nullptr);
  // Unlike the allocation answers, this success needs no signature, since a Binding request has no
  // credentials. kPeer is just an address that differs from the server's, so the result can only
  // come from the answer.
  h.reply(Builder(Method::Binding, Class::Success, req.txid).add_xor_addr(attr::XorMappedAddress, kPeer).finish());
  auto e = h.client.poll_event();
  ASSERT_TRUE(e.has_value());
  auto& done = std::get<TurnClient::BindingDone>(*e);
  EXPECT_EQ(done.id, id);
  ASSERT_TRUE(done.mapped.ok());
  EXPECT_EQ(*done.mapped, kPeer);
}

}  // namespace
