// The relay socket task over a real relay WebSocket: the lab relay and the lab agent run as
// processes; a queued control message reaches the relay before the ordered close, and the task
// ends with the data plane marked lost.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "dorv/runtime/runtime.hpp"
#include "dorv/runtime/task.hpp"
#include "operator/relay.hpp"
#include "operator/socket_task.hpp"
#include "support/lab_relay.hpp"

namespace {

namespace op = dorv_cli::operator_;
namespace rt = dorv::rt;
using namespace std::chrono_literals;
using boost::asio::awaitable;

rt::Runtime& runtime() {
  static auto r = [] {
    auto built = rt::Runtime::build({.worker_threads = 2});
    EXPECT_TRUE(built.ok());
    return std::move(built).value();
  }();
  return *r;
}

// The lab agent for dev_alpha; waits until it reports an idle connection at the relay.
class LabAgent {
 public:
  explicit LabAgent(const dorv_test::LabRelay& relay) {
    const std::string dir = relay.dir();
    dorv_test::write_file(dir + "/agent-token", "agent-secret\n");
    dorv_test::write_file(dir + "/agent-seed", "nWGxne_9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A\n");
    std::vector<std::string> args = {std::string(DORV_BINARY_DIR) + "/lab/agent/dorv-lab-agent",
                                     "--relay", relay.url(), "--device", "dev_alpha",
                                     "--token-file", dir + "/agent-token", "--seed-file", dir + "/agent-seed"};
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    fd_ = out[0];
    fcntl(fd_, F_SETFL, O_NONBLOCK);
  }
  ~LabAgent() {
    kill(pid_, SIGTERM);
    int st;
    waitpid(pid_, &st, 0);
    close(fd_);
  }
  bool waiting() {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      char buf[512];
      const ssize_t n = read(fd_, buf, sizeof buf);
      if (n > 0) out_.append(buf, static_cast<size_t>(n));
      if (out_.find("waiting\n") != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string out_;
};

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
  LabAgent agent(relay);
  ASSERT_TRUE(agent.waiting());

  runtime().block_on([](const dorv_test::LabRelay& relay) -> awaitable<void> {
    auto sock = co_await op::connect_relay(relay.url(), "lab-token", "dev_alpha");
    EXPECT_TRUE(sock.ok());
    if (!sock.ok()) co_return;
    auto ready = co_await op::await_agent_ready(**sock, stderr);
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
