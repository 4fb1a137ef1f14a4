// Test fixture for the lab relay stand-in (lab/relay/relay.py), run as a separate process: starts
// it on a free loopback port with a seed, a script and optionally TLS, reads its request log, and
// stops it. Also makes throwaway TLS certificates with the openssl program, and runs one coroutine
// to its end for tests that have no runtime of their own.
#pragma once

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dorv/platform/spawn.hpp"
#include "ports.hpp"

namespace dorv_test {

struct LabRelayOptions {
  std::string seed_json;    // contents of the seed file; empty: the relay's built-in seed
  std::string script_json;  // contents of the script file (fixed replies); empty: none
  std::string tls_cert;     // paths of a server certificate and key: serve HTTPS
  std::string tls_key;
  std::vector<std::string> extra_args;
  // The WebSocket byte path in Python (wsbridge.py) instead of the C++ module the build makes.
  bool python_bridge = false;
};

struct LoggedRequest {
  int conn = 0;  // number of the TCP connection that carried it (1, 2, …)
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // lower-case names; never the authorization header
  std::string auth;                            // "ok", "missing" or "invalid"
  std::string body;
  bool scripted = false;
};

class LabRelay {
 public:
  // Starts the relay and waits until it listens. Throws std::runtime_error when it cannot start.
  explicit LabRelay(LabRelayOptions options = {});
  ~LabRelay();
  LabRelay(const LabRelay&) = delete;
  LabRelay& operator=(const LabRelay&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT" (or https://), with another host name when given.
  std::string url(std::string_view host = "127.0.0.1") const;
  const std::string& dir() const { return dir_; }  // its own temporary folder
  const std::string& log_path() const { return log_path_; }

  std::vector<std::string> log_lines() const;  // the raw JSON lines of the request log
  std::vector<LoggedRequest> requests() const;
  int accepted_connections() const;
  int tls_errors() const;

  void stop();  // SIGTERM, then waits for the process; also done by the destructor

 private:
  std::string dir_;
  std::string log_path_;
  bool tls_ = false;
  dorv::platform::Child child_;
  std::uint16_t port_ = 0;
};

// A fresh folder under /tmp, removed with everything in it when the object goes.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "dorv-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A throwaway certificate authority and a server certificate it signed for the given names.
struct TestPki {
  std::string ca_pem;     // the CA certificate's PEM text
  std::string ca_path;
  std::string cert_path;  // server certificate (PEM)
  std::string key_path;   // its private key (PEM)
};
// Writes into `dir` (which must exist). Throws std::runtime_error when openssl fails.
TestPki make_test_pki(const std::string& dir, const std::vector<std::string>& dns_names,
                      const std::vector<std::string>& ip_addresses = {});

// The io_context of run_sync: one for the whole test program and never destroyed, because pooled
// connections of the HTTP client stay registered with it between tests.
boost::asio::io_context& test_io_context();

// Runs `aw` on the test io_context, on the calling thread, and returns its result.
template <class T>
T run_sync(boost::asio::awaitable<T> aw) {
  std::optional<T> out;
  auto store = [](boost::asio::awaitable<T> a, std::optional<T>& o) -> boost::asio::awaitable<void> {
    o.emplace(co_await std::move(a));
  };
  auto& io = test_io_context();
  io.restart();
  auto fut = boost::asio::co_spawn(io, store(std::move(aw), out), boost::asio::use_future);
  io.run();
  fut.get();  // rethrows what escaped the coroutine
  return std::move(*out);
}

std::string read_file(const std::string& path);
void write_file(const std::string& path, std::string_view text);

}  // namespace dorv_test
