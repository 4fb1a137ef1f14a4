/*
 * Runs the agent program against a lab relay and lets a test wait for its output. The constructor
 * writes the token and seed files into the relay's directory, so the relay's destructor removes
 * them, and starts the child with its output on a pipe. wait_for then gathers that output in out_
 * and searches it line by line.
 */
#include "lab_agent.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace dorv_test {

LabAgent::LabAgent(const LabRelay& relay, const std::string& seed, std::vector<std::string> extra,
                   std::string relay_url) {
  const std::string dir = relay.dir();
  dorv_test::write_file(dir + "/agent-token", "agent-secret\n");
  dorv_test::write_file(dir + "/agent-seed", seed + "\n");
  std::vector<std::string> args = {std::string(DORV_BINARY_DIR) + "/lab/agent/dorv-lab-agent",
                                   "--relay", relay_url.empty() ? relay.url() : relay_url,
                                   "--device", "dev_alpha", "--token-file", dir + "/agent-token",
                                   "--seed-file", dir + "/agent-seed"};
  for (auto& a : extra) args.push_back(std::move(a));
  dorv::platform::SpawnOptions o;
  o.out = dorv::platform::ChildIo::pipe;
  auto child = dorv::platform::spawn_child(args, o);
  if (!child.ok()) throw std::runtime_error(child.error().message());
  child_ = std::move(*child);
  fd_ = child_.stdout_fd();
  // Without this, read in wait_for would block while the agent is silent and the deadline would go
  // unchecked.
  fcntl(fd_, F_SETFL, O_NONBLOCK);
}

LabAgent::~LabAgent() { child_.stop(); }

bool LabAgent::wait_for(const std::string& line) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    char buf[512];
    const ssize_t n = read(fd_, buf, sizeof buf);
    if (n > 0) out_.append(buf, static_cast<size_t>(n));
    for (std::size_t pos = 0, nl; (nl = out_.find('\n', pos)) != std::string::npos; pos = nl + 1)
      if (out_.substr(pos, nl - pos) == line) {
        // Drops the earlier lines too: with a, ready and next buffered, waiting for ready leaves
        // only next, so lines must be awaited in the order they appear.
        out_.erase(0, nl + 1);
        return true;
      }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace dorv_test
