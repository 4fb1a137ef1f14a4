// The session's hooks for the path-upgrade task: dp_candidates numbering, the dp_ack wait, dp_path.
#include "dorv/session/upgrade_seam.hpp"

#include <gtest/gtest.h>

#include "dorv/runtime/task.hpp"
#include "support/test_runtime.hpp"

namespace {

namespace op = dorv_session;
namespace pc = dorv_protocol::control;
namespace rt = dorv::rt;
using Msg = pc::ControlMessage;

Msg ack(std::string sid, std::uint32_t seq) {
  Msg::DpAck a;
  a.sid = std::move(sid);
  a.seq = seq;
  return Msg(std::move(a));
}

// The test plays the peer: it feeds acks through `in.tx` and reads what the hooks send from
// `out.rx`. The order of the members matters, because `hooks` is built from both queues. 1234 is
// the connect time that every path report repeats.
struct Hooks {
  rt::Runtime& driven = dorv_test::driven_test_runtime();
  op::Queue<Msg> in = op::make_control_queue();
  op::Queue<Msg> out = op::make_control_queue();
  dorv_turn::UpgradeHooks hooks =
      op::upgrade_signal_hooks("sid-1", 1234, out.tx, std::make_shared<op::SharedControlReceiver>(in.rx));
  // The hooks received their sender in the member initialiser, which runs before this body, so the
  // fixture can let go of its own.
  Hooks() { out.tx.reset(); }
  // This empties the queue, so each call returns only the messages sent since the previous one.
  std::vector<Msg> sent() {
    std::vector<Msg> v;
    while (auto m = out.rx->try_recv()) v.push_back(std::move(*m));
    return v;
  }
};

TEST(UpgradeHooks, CandidatesCountFromOneWithGenZeroAndWaitForTheirOwnAck) {
  Hooks h;
  pc::Candidate c{"10.0.0.2:5000", pc::CandidateKind::Host, pc::CandidateTransport::Udp, 1};
  auto first = rt::spawn("ack 1", h.hooks.send_candidates({c}));
  h.driven.run_until_idle();
  auto msgs = h.sent();
  ASSERT_EQ(msgs.size(), 1u);
  // `get` yields a null pointer for another message type, hence the check before the fields are
  // read.
  const auto* dc = msgs[0].get<Msg::DpCandidates>();
  ASSERT_TRUE(dc);
  EXPECT_EQ(dc->sid, "sid-1");
  EXPECT_EQ(dc->seq, 1u);
  EXPECT_EQ(dc->gen, 0u);
  EXPECT_TRUE(dc->done);
  EXPECT_FALSE(dc->conn_id);
  ASSERT_EQ(dc->candidates.size(), 1u);

  // Another session's ack with the right seq, and this session's ack for another seq, are read and
  // dropped; only this session's ack for seq 1 ends the wait.
  for (auto m : {ack("sid-2", 1), ack("sid-1", 2)}) ASSERT_TRUE(h.in.tx.try_send(m));
  h.driven.run_until_idle();
  EXPECT_FALSE(first.is_finished());
  auto right = ack("sid-1", 1);
  ASSERT_TRUE(h.in.tx.try_send(right));
  h.driven.run_until_idle();
  EXPECT_TRUE(first.is_finished());

  // An empty candidate list is still sent and takes the next number, 2, while `gen` stays 0.
  auto second = rt::spawn("ack 2", h.hooks.send_candidates({}));
  h.driven.run_until_idle();
  msgs = h.sent();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].get<Msg::DpCandidates>()->seq, 2u);
  EXPECT_EQ(msgs[0].get<Msg::DpCandidates>()->gen, 0u);
  // The incoming queue ends: the wait ends too.
  h.in.tx.reset();
  h.driven.run_until_idle();
  EXPECT_TRUE(second.is_finished());
}

// The last field picks the path: true is written as `direct`, false as `turn`. An absent reason
// leaves its member out of the JSON. No run of the runtime is needed, since the report is already
// queued when the call returns.
TEST(UpgradeHooks, PathReportCarriesTheFirstConnectTimeAndTheAttempts) {
  Hooks h;
  h.hooks.report_path({"udp4", std::nullopt, 3, true});
  h.hooks.report_path({"tls4", std::string("direct_stalled"), 4, false});
  auto msgs = h.sent();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(pc::message_json(msgs[0]),
            R"({"t":"dp_path","sid":"sid-1","path":"direct","transport":"udp4","connectMs":1234,"attempts":3})");
  EXPECT_EQ(pc::message_json(msgs[1]),
            R"({"t":"dp_path","sid":"sid-1","path":"turn","transport":"tls4","reason":"direct_stalled","connectMs":1234,"attempts":4})");
}

}  // namespace
