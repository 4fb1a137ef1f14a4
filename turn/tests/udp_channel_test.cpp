// The UDP-over-stream channel's bytes: preamble, records split across writes, the limits and their
// texts, flow ids and their reuse, the close record, and the end of every flow at shutdown.
#include "dorv/turn/udp_channel.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dorv/runtime/runtime.hpp"

namespace {

using namespace dorv_turn::udp;
using boost::asio::awaitable;
namespace rt = dorv::rt;
using Bytes = std::vector<std::uint8_t>;

// Built on the first call and then shared by the tests here, each of which blocks on it through
// run().
rt::Runtime& runtime() {
  static auto r = [] {
    auto built = rt::Runtime::build({.worker_threads = 2});
    EXPECT_TRUE(built.ok());
    return std::move(built).value();
  }();
  return *r;
}

// Stands in for ASSERT_TRUE, whose plain return does not compile in a coroutine: it records the
// failure and leaves with co_return. It works only in coroutines that return void.
#define CO_ASSERT(c)                     \
  if (!(c)) {                            \
    ADD_FAILURE() << "failed: " #c;      \
    co_return;                           \
  }
// A failure prints the text of the two expressions, not their values.
#define CO_ASSERT_EQ(a, b) CO_ASSERT((a) == (b))

// The lambda is held in f until block_on returns. A lambda coroutine refers to its closure object,
// so that object must outlive the coroutine.
template <class F>
void run(F f) {
  runtime().block_on(f());
}

// Builds the expected wire bytes: a two-byte flow id with the high byte first, the kind, a
// two-byte length, then the payload. For example, rec(1, 1, {0xAA}) gives 0, 1, 1, 0, 1, 0xAA.
Bytes rec(std::uint16_t flow, std::uint8_t kind, Bytes payload) {
  Bytes out;
  encode_record(UdpRecord{flow, kind, std::move(payload)}, out);
  return out;
}
// The first argument is a copy, so the caller's bytes stay unchanged.
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// Each side must send these four bytes before its first record.
const Bytes kPre = {'d', 'u', 'd', '1'};

// Does a single read and returns what it gave, so tests can see how records are batched. The
// default of 70000 has room for the largest record, 5 + 65535 = 65540 bytes. A failed read is
// recorded and returns no bytes.
awaitable<Bytes> read_once(UdpChannelStream& s, std::size_t max = 70000) {
  Bytes buf(max);
  auto n = co_await s.read_some(buf);
  EXPECT_TRUE(n.ok());
  buf.resize(n.ok() ? *n : 0);
  co_return buf;
}

TEST(UdpChannel, PreambleFirstThenBatchedRecordsAndCloseRecordOfADroppedFlow) {
  run([]() -> awaitable<void> {
    auto ch = start_channel();
    {
      // The flows live in this inner block because leaving it destroys them, and that is what
      // queues the close records checked below.
      auto f1 = std::get<UdpFlow>(open_flow(ch.flows, ch.tx));
      auto f2 = std::get<UdpFlow>(open_flow(ch.flows, ch.tx));
      EXPECT_EQ(f1.id(), 1);
      EXPECT_EQ(f2.id(), 2);
      const Bytes du = {'d', 'u'}, d1 = {'d', '1'};
      // A limit of 2 cuts the preamble in half, so the stream must remember how much it has given
      // out; the next read returns only the other half.
      auto head = co_await read_once(*ch.stream, 2);
      EXPECT_EQ(head, du);  // the preamble before any record
      auto rest = co_await read_once(*ch.stream);
      EXPECT_EQ(rest, d1);
      EXPECT_TRUE(send_datagram(f1.tx(), f1.id(), Bytes{0xAA}).ok());
      // An empty datagram is valid and still produces a record, just a header with length 0.
      EXPECT_TRUE(send_datagram(f2.tx(), f2.id(), Bytes{}).ok());
      // Both ready records come out of one read.
      const Bytes both = cat(rec(1, 1, {0xAA}), rec(2, 1, {}));
      auto got = co_await read_once(*ch.stream);
      EXPECT_EQ(got, both);
    }
    // Dropping a flow tells the peer: id, 2, 0, 0.
    const Bytes closes = {0, 2, 2, 0, 0, 0, 1, 2, 0, 0};
    // Locals are destroyed in reverse order, so the record for flow 2 comes before the one for
    // flow 1.
    auto got = co_await read_once(*ch.stream);
    EXPECT_EQ(got, closes);
  });
}

TEST(UdpChannel, DatagramSizeLimitAndItsText) {
  run([]() -> awaitable<void> {
    auto ch = start_channel();
    auto f = std::get<UdpFlow>(open_flow(ch.flows, ch.tx));
    // 65535 is the largest length the two-byte field can hold; one byte more has to be refused
    // when sending.
    EXPECT_TRUE(send_datagram(ch.tx, f.id(), Bytes(65535, 7)).ok());
    auto big = send_datagram(ch.tx, f.id(), Bytes(65536, 7));
    CO_ASSERT(!(big.ok()));
    EXPECT_EQ(big.error().message(), "datagram of 65536 bytes exceeds 65535");
    (void)co_await read_once(*ch.stream);  // preamble
    auto got = co_await read_once(*ch.stream);
    // The whole datagram comes out as one record, its length bytes both 0xFF.
    CO_ASSERT_EQ(got.size(), 5u + 65535u);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 5), Bytes({0, 1, 1, 0xFF, 0xFF}));
  });
}

TEST(UdpChannel, PreambleCheckedAcrossWritesAndRefusedOnAnyDifference) {
  run([]() -> awaitable<void> {
    std::vector<Bytes> bads;
    bads.push_back(Bytes{'d', 'u', 'd', '2'});
    bads.push_back(Bytes{'x', 'u', 'd', '1'});
    // A valid record without the preamble: its first byte is 0, not 'd'.
    bads.push_back(rec(1, 1, {1, 2, 3}));
    for (const Bytes& bad : bads) {
      // The preamble is checked only at the start of a stream, so each bad one needs a new
      // channel.
      auto ch = start_channel();
      auto r = ch.stream->read_record(bad);
      CO_ASSERT(!(r.ok()));
      EXPECT_EQ(r.error().message(), "peer is not a udp channel (missing preamble)");
    }
    auto ch = start_channel();
    auto f = std::get<UdpFlow>(open_flow(ch.flows, ch.tx));
    // One matching byte is not yet a preamble but no mismatch either, so it is accepted and the
    // check goes on with the next write.
    EXPECT_TRUE(ch.stream->read_record(Bytes{'d'}).ok());
    EXPECT_TRUE(ch.stream->read_record(Bytes{'u', 'd', '1'}).ok());
    // A record split over three writes arrives once, whole; an empty datagram is delivered too.
    auto whole = cat(rec(1, 1, {9, 8, 7, 6}), rec(1, 1, {}));
    // The 14 bytes are cut at 3 and 7: first the id and kind, then the length with two payload
    // bytes, then the rest together with the whole empty record.
    EXPECT_TRUE(ch.stream->read_record(Bytes(whole.begin(), whole.begin() + 3)).ok());
    EXPECT_TRUE(ch.stream->read_record(Bytes(whole.begin() + 3, whole.begin() + 7)).ok());
    EXPECT_TRUE(ch.stream->read_record(Bytes(whole.begin() + 7, whole.end())).ok());
    const Bytes first = {9, 8, 7, 6}, empty;
    auto d1 = co_await f.recv();
    EXPECT_EQ(d1, first);
    // recv returns an optional: an empty datagram is a present value with no bytes, while nullopt
    // means the flow has ended.
    auto d2 = co_await f.recv();
    EXPECT_EQ(d2, empty);
    // Unknown flows are dropped quietly; an unknown kind fails at once, before its payload.
    EXPECT_TRUE(ch.stream->read_record(rec(77, 1, {1})).ok());
    // The header announces 10 bytes and none follow, so the error must come from the header alone.
    auto k3 = ch.stream->read_record(Bytes{0, 1, 3, 0, 10});
    CO_ASSERT(!(k3.ok()));
    EXPECT_EQ(k3.error().message(), "udp channel: unknown record kind 3");
  });
}

TEST(UdpChannel, SixtyFourFlowsAtMostAndIdsSkipZeroAndTheOnesInUse) {
  run([]() -> awaitable<void> {
    auto ch = start_channel();
    std::vector<UdpFlow> flows;
    // Takes ids 1 to 64. The vector keeps the flows alive, since a dropped flow gives its place
    // back.
    for (int i = 0; i < 64; ++i) flows.push_back(std::get<UdpFlow>(open_flow(ch.flows, ch.tx)));
    auto refused = open_flow(ch.flows, ch.tx);
    CO_ASSERT(std::holds_alternative<UdpChannelError>(refused));
    EXPECT_EQ(fmt_udp_error(std::get<UdpChannelError>(refused)), "too many udp flows on this channel (64)");
    // erase moves the later flows down by assignment, so the flow with id 1 is released by being
    // overwritten.
    flows.erase(flows.begin());  // id 1 freed
    auto next = std::get<UdpFlow>(open_flow(ch.flows, ch.tx));
    EXPECT_EQ(next.id(), 65);  // a freed id is not reused before the counter wraps
    // After the wrap, 0 and the ids still in use are skipped.
    auto w = start_channel();
    auto w1 = std::get<UdpFlow>(open_flow(w.flows, w.tx));
    auto w2 = std::get<UdpFlow>(open_flow(w.flows, w.tx));
    auto w3 = std::get<UdpFlow>(open_flow(w.flows, w.tx));
    // The new flow is opened while the old one still holds id 1, so it gets 4; the assignment then
    // releases 1. Ids 2, 3 and 4 stay in use.
    w1 = std::get<UdpFlow>(open_flow(w.flows, w.tx));  // id 4; id 1 freed
    {
      std::lock_guard lk(w.flows->mu);
      // The counter holds the last id tried, so the next flow gets 65535.
      w.flows->next_id = 65534;
    }
    std::vector<std::uint16_t> ids;
    for (int i = 0; i < 3; ++i) {
      auto f = open_flow(w.flows, w.tx);
      CO_ASSERT(std::holds_alternative<UdpFlow>(f));
      // The id is read before the flow is moved into the vector, which keeps it open for the later
      // rounds.
      ids.push_back(std::get<UdpFlow>(f).id());
      flows.push_back(std::get<UdpFlow>(std::move(f)));
    }
    // After 65535 the counter wraps to 0, which is skipped; 1 is free again; 2, 3 and 4 are in
    // use, so 5 follows.
    const std::vector<std::uint16_t> want = {65535, 1, 5};
    EXPECT_EQ(ids, want);
    co_return;
  });
}

TEST(UdpChannel, PeerCloseEndsAFlowAndShutdownEndsEveryFlowAndLaterWritesFail) {
  run([]() -> awaitable<void> {
    auto ch = start_channel();
    auto f1 = std::get<UdpFlow>(open_flow(ch.flows, ch.tx));
    auto f2 = std::get<UdpFlow>(open_flow(ch.flows, ch.tx));
    // Preamble and record arrive in one write. The kind 2 record carries two payload bytes and
    // still counts as a close.
    EXPECT_TRUE(ch.stream->read_record(cat(kPre, rec(1, 2, {5, 5}))).ok());
    EXPECT_EQ(co_await f1.recv(), std::nullopt);
    EXPECT_TRUE((co_await ch.stream->shutdown_write()).ok());
    // No close record named flow 2, so it is the shutdown of the stream that ends it.
    EXPECT_EQ(co_await f2.recv(), std::nullopt);
    const Bytes late = rec(2, 1, {1});
    auto w = co_await ch.stream->write_all(late);
    CO_ASSERT(!(w.ok()));
    // Searches for the broken pipe text only, so words around it may change.
    EXPECT_NE(w.error().message().find("Broken pipe"), std::string::npos);
    // Once the stream face is gone, opening and sending fail.
    ch.stream.reset();
    auto closed = open_flow(ch.flows, ch.tx);
    CO_ASSERT(std::holds_alternative<UdpChannelError>(closed));
    EXPECT_EQ(fmt_udp_error(std::get<UdpChannelError>(closed)), "udp channel closed");
    // The test still holds the sender, but with nobody left to read, the send reports an error.
    EXPECT_FALSE(send_datagram(ch.tx, f2.id(), Bytes{1}).ok());
  });
}

// An open flow also holds a sender, so this test opens none and ch.tx is the last one.
TEST(UdpChannel, OutgoingEndsWhenEverySenderIsGone) {
  run([]() -> awaitable<void> {
    auto ch = start_channel();
    (void)co_await read_once(*ch.stream);
    ch.tx.reset();
    // A read into an empty span succeeds with nothing to fill, so its result says nothing about
    // the end of the stream.
    auto n = co_await ch.stream->read_some(std::span<std::uint8_t>());
    EXPECT_TRUE(n.ok());
    Bytes buf(16);
    // This buffer has room, so 0 bytes can only mean the end. The preamble was read earlier and
    // cannot hide it.
    auto end = co_await ch.stream->read_some(buf);
    CO_ASSERT(end.ok());
    EXPECT_EQ(*end, 0u);
  });
}

}  // namespace
