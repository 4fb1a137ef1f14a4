// The lab relay with its browser sign-in routes, run as a separate process for the sign-in and
// account tests: lab/relay/auth_routes.py starts the whole relay with those routes added.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "dorv/platform/spawn.hpp"
#include "support/lab_relay.hpp"

namespace dorv_test {

class SigninRelay {
 public:
  explicit SigninRelay(const std::string& seed_json = "", const std::string& script_json = "") {
    char tmpl[] = "/tmp/dorv-signin-relay-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    log_ = dir_ + "/requests.jsonl";
    std::vector<std::string> argv = {"python3", DORV_SOURCE_DIR "/lab/relay/auth_routes.py", "--port", "0",
                                     "--log", log_};
    if (!seed_json.empty()) {
      write_file(dir_ + "/seed.json", seed_json);
      argv.insert(argv.end(), {"--seed", dir_ + "/seed.json"});
    }
    if (!script_json.empty()) {
      write_file(dir_ + "/script.json", script_json);
      argv.insert(argv.end(), {"--script", dir_ + "/script.json"});
    }
    dorv::platform::SpawnOptions o;
    o.out = dorv::platform::ChildIo::pipe;
    o.end_with_parent = true;
    auto child = dorv::platform::spawn_child(argv, o);
    if (!child.ok()) throw std::runtime_error(child.error().message());
    child_ = std::move(*child);
    const int out = child_.stdout_fd();
    std::string line;
    while (line.find('\n') == std::string::npos) {
      pollfd p{out, POLLIN, 0};
      if (::poll(&p, 1, 15000) <= 0) break;
      char buf[64];
      ssize_t n = ::read(out, buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
    ::close(child_.release_stdout());
    port_ = std::atoi(line.c_str());
    if (port_ <= 0) {
      stop();
      throw std::runtime_error("the lab relay did not start");
    }
  }
  ~SigninRelay() {
    stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  SigninRelay(const SigninRelay&) = delete;
  SigninRelay& operator=(const SigninRelay&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const std::string& dir() const { return dir_; }

  // How many logged requests went to `path`.
  int count(const std::string& path) const {
    int n = 0;
    const std::string needle = "\"path\":\"" + path + "\"";
    for (std::size_t pos = 0; (pos = read_file(log_).find(needle, pos)) != std::string::npos; ++pos) ++n;
    return n;
  }

  void stop() { child_.stop(); }

 private:
  std::string dir_;
  std::string log_;
  dorv::platform::Child child_;
  int port_ = 0;
};

// A loopback URL where nothing listens: a port this process holds without listening on it.
inline std::string dead_relay_url() {
  return "http://127.0.0.1:" + std::to_string(dorv_test::free_loopback_port());
}

// A temporary folder with `home/` (for HOME) and the configuration path `cfg/config.json`.
struct TempHome {
  std::string dir;
  TempHome() {
    char tmpl[] = "/tmp/dorv-signin-home-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    dir = tmpl;
    std::filesystem::create_directories(dir + "/home");
  }
  ~TempHome() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string home() const { return dir + "/home"; }
  std::string config() const { return dir + "/cfg/config.json"; }
};

}  // namespace dorv_test
