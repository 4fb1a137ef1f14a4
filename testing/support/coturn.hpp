// A lab coturn (lab/coturn/coturn.sh) as a child process on a block of loopback ports that no other
// lab coturn on the machine holds (its listening, TLS and relay ports), for tests that need a real
// STUN/TURN server.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dorv/platform/spawn.hpp"

namespace dorv_test {

// Whether every UDP socket on `port` and on the port after it (coturn's alternative port) belongs
// to process `pid`. coturn binds its UDP ports with SO_REUSEPORT, so a second coturn on the machine
// that chose the same port starts without complaint and the kernel then shares the clients out
// between the two: allocations, quotas and datagrams land on the wrong server.
bool udp_ports_only_of(pid_t pid, std::uint16_t port);

struct CoturnOptions {
  int max_lifetime = 0;  // seconds; 0: coturn's default
  int user_quota = 0;    // allocations per user; 0: no limit
  // When both are set, coturn also listens for TURN over TLS (on tls_port()) with these PEM files.
  std::string tls_cert, tls_key;
  std::vector<std::string> extra_args;
};

class Coturn {
 public:
  static constexpr const char* kUser = "dorv-test";
  static constexpr const char* kPassword = "dorv-test-secret";
  static constexpr const char* kRealm = "dorv.lab";

  // Starts coturn and waits until it answers a Binding request on 127.0.0.1 (a few tries on
  // other ports, 8 s each). Throws std::runtime_error when it does not.
  explicit Coturn(CoturnOptions options = {});
  ~Coturn();
  Coturn(const Coturn&) = delete;
  Coturn& operator=(const Coturn&) = delete;

  std::uint16_t port() const { return port_; }
  std::uint16_t tls_port() const { return tls_port_; }  // 0 without TLS
  // The ports coturn relays on, first and last.
  std::uint16_t relay_min() const { return relay_min_; }
  std::uint16_t relay_max() const { return relay_max_; }
  pid_t pid() const { return child_.pid(); }
  std::string v4() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string v6() const { return "[::1]:" + std::to_string(port_); }
  std::string log() const;

 private:
  bool start(const CoturnOptions& options);
  void stop();
  std::string dir_;
  dorv::platform::Child child_;
  std::uint16_t port_ = 0, tls_port_ = 0, relay_min_ = 0, relay_max_ = 0;
};

// A loopback port below the relay range that was free a moment ago, with the next port, for UDP
// and TCP on 127.0.0.1 and ::1: where no coturn answers.
std::uint16_t free_udp_port();

}  // namespace dorv_test
