// The relay socket task over a real relay WebSocket: the lab relay and the lab agent run as
// processes; a queued control message reaches the relay before the ordered close, and the task
// ends with the data plane marked lost.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "dorv/runtime/runtime.hpp"
#include "dorv/runtime/task.hpp"
#include "dorv/session/relay.hpp"
#include "dorv/session/socket_task.hpp"
#include "support/lab_agent.hpp"
#include "support/lab_relay.hpp"
#include "support/test_runtime.hpp"

namespace {

namespace op = dorv_session;
namespace rt = dorv::rt;
using namespace std::chrono_literals;
using boost::asio::awaitable;

rt::Runtime& runtime() { return dorv_test::test_runtime(); }

// The lab agent's identity (the seed of RFC 8032's first test vector).
const std::string kAgentSeed = "nWGxne_9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A";

std::size_t lines_with(const dorv_test::LabRelay& relay, std::string_view needle) {
  std::size_t n = 0;
  for (auto& l : relay.log_lines()) n += l.find(needle) != std::string::npos;
  return n;
}

// Over a real relay WebSocket the task's end aborts its reader while the reader's read is ending on
// the socket's strand: the case that once emitted a cancellation on freed memory (run it repeated
// under the sanitizers).
TEST(SocketTaskLab, QueuedMessageGoesOutBeforeTheOrderedCloseAndTheTaskMarksLost) {
  dorv_test::LabRelayOptions o;
  o.seed_json = R"({"tokens": [{"token": "lab-token", "role": "admin"}], "agentTokens": {"dev_alpha": "agent-secret"}})";
  dorv_test::LabRelay relay(o);
  dorv_test::LabAgent agent(relay, kAgentSeed);
  ASSERT_TRUE(agent.wait_for("waiting"));

  runtime().block_on([](const dorv_test::LabRelay& relay) -> awaitable<void> {
    auto sock = co_await op::connect_relay(relay.url(), "lab-token", "dev_alpha");
    EXPECT_TRUE(sock.ok());
    if (!sock.ok()) co_return;
    auto ready = co_await op::await_agent_ready(*sock, stderr);
    EXPECT_TRUE(ready.ok());
    if (!ready.ok()) co_return;

    auto dp = std::make_shared<dorv_turn::DataPlane>();
    auto in = op::make_control_queue();
    auto out = op::make_control_queue();
    auto receiver = std::make_shared<op::SharedControlReceiver>(in.rx);
    // Named, not braced inside the call: GCC 12 destroys such temporaries of a coroutine twice.
    op::SocketTaskInputs inputs{op::control_socket(*sock), dp, in.tx, out.rx};
    auto task = rt::spawn("relay socket task", op::relay_socket_task(std::move(inputs)));
    in.tx.reset();
    sock->reset();

    op::ControlMessage::DpCandidates c;
    c.sid = "sid-lab";
    c.seq = 1;
    c.done = true;
    op::ControlMessage m(std::move(c));
    EXPECT_TRUE(out.tx.try_send(m));
    dorv_turn::signal_closing(*dp);

    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!task.is_finished() && std::chrono::steady_clock::now() < deadline)
      co_await rt::system_clock().sleep_for(5ms);
    EXPECT_TRUE(task.is_finished());
    EXPECT_TRUE(dp->lost.load());
    EXPECT_FALSE(co_await op::wait_for_ack("sid-lab", receiver, 1));
  }(relay));

  EXPECT_EQ(lines_with(relay, R"("from":"operator","opcode":"binary","len")") >= 2, true);
  EXPECT_EQ(lines_with(relay, R"("t":"dp_candidates")"), 1u);
}

}  // namespace
