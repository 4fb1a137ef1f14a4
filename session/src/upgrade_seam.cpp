/*
 * Connects the path upgrade to the session's control messages. start_path_upgrade builds hooks
 * that send candidates and path reports, hands them with the context to path_upgrade, and spawns
 * the result as a task. The result of a send is not checked; for candidates, the returned
 * awaitable waits for the acknowledgement.
 */
#include "dorv/session/upgrade_seam.hpp"

#include <atomic>

namespace dorv_session {

namespace asio = boost::asio;
namespace pc = dorv_protocol::control;

namespace {

// Parameters are taken by value because the coroutine may run after the hook's own locals are
// gone.
asio::awaitable<void> ack_of(std::string sid, std::shared_ptr<SharedControlReceiver> incoming, std::uint32_t seq) {
  (void)co_await wait_for_ack(std::move(sid), std::move(incoming), seq);
}

}  // namespace

dorv_turn::UpgradeHooks upgrade_signal_hooks(std::string sid, std::uint64_t connect_ms, ControlSender outgoing,
                                             std::shared_ptr<SharedControlReceiver> incoming) {
  // Shared so that copies of the hook continue one numbering.
  auto seq = std::make_shared<std::atomic<std::uint32_t>>(0);
  dorv_turn::UpgradeHooks hooks;
  hooks.send_candidates = [sid, outgoing, incoming, seq](std::vector<pc::Candidate> candidates) {
    pc::ControlMessage::DpCandidates c;
    c.sid = sid;
    c.gen = 0;
    // fetch_add returns the old value, so the first message has seq 1, the next 2.
    c.seq = seq->fetch_add(1) + 1;
    c.candidates = std::move(candidates);
    c.done = true;
    // Kept because c is moved into the message before ack_of needs the number.
    const auto n = c.seq;
    pc::ControlMessage m(std::move(c));
    (void)outgoing.try_send(m);
    return ack_of(sid, incoming, n);
  };
  hooks.report_path = [sid, outgoing, connect_ms](dorv_turn::PathReport r) {
    pc::ControlMessage::DpPath p;
    p.sid = sid;
    p.path = r.direct ? pc::PathKind::Direct : pc::PathKind::Turn;
    p.transport = std::move(r.transport);
    p.reason = std::move(r.reason);
    p.connect_ms = connect_ms;
    p.attempts = r.attempts;
    pc::ControlMessage m(std::move(p));
    (void)outgoing.try_send(m);
  };
  hooks.local_addrs = [] { return dorv_turn::local_ip_snapshot(); };
  return hooks;
}

std::optional<dorv::rt::Task<void>> start_path_upgrade(UpgradeSeam seam) {
  // Without a context nothing is started.
  if (!seam.context) return std::nullopt;
  auto hooks = upgrade_signal_hooks(seam.sid, seam.connect_ms, std::move(seam.outgoing), std::move(seam.incoming));
  auto body = dorv_turn::path_upgrade(std::move(*seam.context), std::move(hooks));
  return dorv::rt::spawn("path upgrade", std::move(body));
}

}  // namespace dorv_session
