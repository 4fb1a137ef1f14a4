// dorv-lab-agent: a stand-in for a device's agent, for tests and the lab.
//
//   dorv-lab-agent --relay URL --device ID --token-file FILE [--seed-file FILE]
//                  [--vouch-file FILE] [--feature NAME]... [--roots PEM] [--offline]
//                  [--service NAME=tcp:HOST:PORT|udp:HOST:PORT|deny]...
//                  [--answer-file FILE]
//                  [--quic-listen IP:PORT --quic-secret-file FILE [--operator-key KEY]]
//                  [--dp answer|silent|refuse:CODE] [--dp-relay-tls]
//                  [--turn-tls HOST:PORT] [--turn-roots PEM]
//
// --token-file holds the relay's agent token for the device; --seed-file the device identity seed
// (base64url, 32 bytes; a fresh key when absent); --vouch-file a DeviceVouch as JSON. --offline
// keeps the agent away from the relay (its device reads as offline). --roots trusts extra PEM roots
// for a wss:// relay. --answer-file scripts the answer to an operator's hello (see AgentOptions).
// --quic-listen serves the device side of QUIC on a UDP port of its own (port 0: any), taking
// streams whose preamble carries the 16-byte secret in --quic-secret-file (base64url) and, with
// --operator-key, only that operator's key; without --relay it serves QUIC alone.
// --dp says how data-plane offers are met (answered by default; "silent" never answers, "refuse:"
// sends an error with that code); --dp-relay-tls runs this agent's relay over TURN over TLS, at the
// server --turn-tls names, checked against the roots in --turn-roots.
// The first line on standard output is "device-key <key>"; with --quic-listen the next is
// "quic-port <port>"; then one status line per event ("waiting", "session N", ...).
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <boost/asio/this_coro.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>

#include "agent.hpp"
#include "dp_device.hpp"
#include "dorv/turn/gather.hpp"
#include "dorv/turn/quic_protect.hpp"
#include "dorv/turn/turn_tls.hpp"
#include "quic_device.hpp"
#include "dorv/protocol/control/signed.hpp"
#include "dorv/runtime/runtime.hpp"
#include "dorv/runtime/task.hpp"
#include "dorv/session/relay_ws.hpp"
#include "dorv/session/files.hpp"
#include "dorv/common/text.hpp"

namespace {

int usage(const char* why) {
  std::fprintf(stderr, "dorv-lab-agent: %s\n", why);
  return 2;
}

bool read_trimmed(const char* path, std::string& out) {
  auto text = dorv_session::util::read_text_file(path, 1 << 20);
  if (!text.ok()) {
    std::fprintf(stderr, "dorv-lab-agent: reading %s: %s\n", path, text.error().joined().c_str());
    return false;
  }
  out = std::string(dorv::text::trim_unicode(*text));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  dorv_lab_agent::AgentOptions opts;
  bool offline = false;
  bool have_seed = false;
  std::string quic_listen;
  std::optional<std::array<std::uint8_t, 16>> quic_secret;
  std::optional<std::array<std::uint8_t, 32>> operator_key;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (a == "--offline") {
      offline = true;
    } else if (a == "--dp-relay-tls") {
      opts.data_plane.relay_tls = true;
    } else if (a == "--dp" || a == "--turn-tls" || a == "--turn-roots") {
      const char* v = next();
      if (!v) return usage(("missing value for " + a).c_str());
      if (a == "--dp") {
        if (!dorv_lab_agent::parse_dp_mode(v, opts.data_plane)) return usage("--dp wants answer, silent or refuse:CODE");
      } else if (a == "--turn-tls") {
        const std::string hp = v;
        const auto colon = hp.rfind(':');
        const unsigned long port = colon == std::string::npos ? 0 : std::strtoul(hp.c_str() + colon + 1, nullptr, 10);
        if (port == 0 || port > 65535) return usage("--turn-tls wants HOST:PORT");
        dorv_turn::set_tls_turn_server({hp.substr(0, colon), static_cast<std::uint16_t>(port)});
      } else {
        auto text = dorv_session::util::read_text_file(v, 1 << 20);
        if (!text.ok()) return usage("cannot read the TURN roots file");
        dorv_turn::turn_tls::set_extra_roots({*text});
      }
    } else if (a == "--quic-listen" || a == "--quic-secret-file" || a == "--operator-key") {
      const char* v = next();
      if (!v) return usage(("missing value for " + a).c_str());
      if (a == "--quic-listen") {
        quic_listen = v;
      } else if (a == "--quic-secret-file") {
        std::string text;
        if (!read_trimmed(v, text)) return 1;
        auto raw = dorv_protocol::control::decode_b64url(text);
        if (!raw || raw->size() != 16) return usage("the QUIC secret file does not hold 16 bytes of base64url");
        quic_secret.emplace();
        std::copy(raw->begin(), raw->end(), quic_secret->begin());
      } else {
        auto raw = dorv_protocol::control::decode_b64url(v);
        if (!raw || raw->size() != 32) return usage("--operator-key is not 32 bytes of base64url");
        operator_key.emplace();
        std::copy(raw->begin(), raw->end(), operator_key->begin());
      }
    } else if (a == "--relay" || a == "--device" || a == "--token-file" || a == "--seed-file" ||
               a == "--vouch-file" || a == "--feature" || a == "--roots" || a == "--answer-file" ||
               a == "--service") {
      const char* v = next();
      if (!v) return usage(("missing value for " + a).c_str());
      if (a == "--relay") {
        opts.relay_url = v;
      } else if (a == "--device") {
        opts.device_id = v;
      } else if (a == "--token-file") {
        if (!read_trimmed(v, opts.token)) return 1;
      } else if (a == "--seed-file") {
        std::string text;
        if (!read_trimmed(v, text)) return 1;
        auto raw = dorv_protocol::control::decode_b64url(text);
        if (!raw || raw->size() != 32) return usage("the seed file does not hold 32 bytes of base64url");
        std::copy(raw->begin(), raw->end(), opts.seed.bytes.begin());
        have_seed = true;
      } else if (a == "--vouch-file") {
        std::string text;
        if (!read_trimmed(v, text)) return 1;
        auto vouch = dorv::json::from_str<dorv_protocol::control::DeviceVouch>(text);
        if (!vouch.ok()) return usage(("bad vouch file: " + vouch.error().joined()).c_str());
        opts.vouch = std::move(*vouch);
      } else if (a == "--answer-file") {
        auto text = dorv_session::util::read_text_file(v, 1 << 20);
        if (!text.ok()) return usage("cannot read the answer file");
        std::string_view rest = *text;
        while (!rest.empty()) {
          const auto nl = rest.find('\n');
          std::string line(rest.substr(0, nl));
          rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
          if (!line.empty()) opts.answer.push_back(std::move(line));
        }
      } else if (a == "--service") {
        auto target = dorv_lab_agent::parse_service_arg(v);
        if (!target.ok()) return usage(("bad --service: " + target.error().joined()).c_str());
        opts.services.push_back(std::move(*target));
      } else if (a == "--feature") {
        opts.features.emplace_back(v);
      } else {
        std::string pem;
        auto text = dorv_session::util::read_text_file(v, 1 << 20);
        if (!text.ok()) return usage("cannot read the roots file");
        dorv_session::testing::set_extra_roots({*text});
      }
    } else {
      return usage(("unknown argument " + a).c_str());
    }
  }
  if (!have_seed) opts.seed = dorv_session::opkey::Seed::random();
  std::printf("device-key %s\n", dorv_session::opkey::public_key_b64(opts.seed).c_str());
  std::fflush(stdout);
  if (offline) {
    std::printf("offline\n");
    std::fflush(stdout);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    int sig = 0;
    sigwait(&set, &sig);
    return 0;
  }
  if (!quic_listen.empty() && !quic_secret) return usage("--quic-listen needs --quic-secret-file");
  if (quic_listen.empty() && (opts.relay_url.empty() || opts.device_id.empty() || opts.token.empty()))
    return usage("--relay, --device and --token-file are required");
  dorv_turn::quic::Address quic_bind;
  if (!quic_listen.empty()) {
    const auto colon = quic_listen.rfind(':');
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    const std::string host = quic_listen.substr(0, colon == std::string::npos ? 0 : colon);
    const std::string port = colon == std::string::npos ? "" : quic_listen.substr(colon + 1);
    char* end = nullptr;
    const unsigned long p = std::strtoul(port.c_str(), &end, 10);
    if (colon == std::string::npos || port.empty() || *end != 0 || p > 65535 ||
        inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1)
      return usage("--quic-listen wants IPv4-ADDRESS:PORT");
    sa.sin_port = htons(static_cast<std::uint16_t>(p));
    quic_bind = dorv_turn::quic::Address::from(reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }

  // A device's agent runs for a long time: its first session's handshake does not pay the one-off
  // set-up of the packet ciphers, so neither does the stand-in's.
  dorv_turn::quic::prepare_packet_ciphers();

  // The stand-in serves a session or two at a time, each on one home thread: two homes carry that.
  dorv::rt::RuntimeOptions runtime_options;
  if (!std::getenv("DORV_WORKER_THREADS")) runtime_options.worker_threads = 2;
  auto rt = dorv::rt::Runtime::build(runtime_options);
  if (!rt.ok()) {
    std::fprintf(stderr, "dorv-lab-agent: %s\n", rt.error().joined().c_str());
    return 1;
  }
  auto say = [](std::string_view line) {
    std::printf("%.*s\n", static_cast<int>(line.size()), line.data());
    std::fflush(stdout);
  };
  if (quic_listen.empty()) {
    (*rt)->block_on(dorv_lab_agent::run_agent(std::move(opts), say));
    return 0;
  }
  dorv_lab_agent::QuicDeviceOptions qopts;
  qopts.seed = opts.seed;
  qopts.operator_key = operator_key;
  qopts.secret = *quic_secret;
  qopts.services = opts.services;
  const bool with_relay = !opts.relay_url.empty();
  // DORV_BENCH_OPEN_APART=1: received application packets opened on a thread apart from the
  // endpoint's; =0: on the endpoint's; unset: as the machine's load chooses.
  if (const char* v = std::getenv("DORV_BENCH_OPEN_APART")) dorv_turn::quic::set_open_apart(std::string_view(v) == "1");
  // DORV_BENCH_SEAL_APART=1: application packets sealed (and sent) on a thread apart from the
  // endpoint's; =0: on the endpoint's; unset: as the machine's load chooses.
  if (const char* v = std::getenv("DORV_BENCH_SEAL_APART")) dorv_turn::quic::set_seal_apart(std::string_view(v) == "1");
  int rc = (*rt)->block_on([](dorv_lab_agent::AgentOptions opts, dorv_lab_agent::QuicDeviceOptions qopts,
                              dorv_turn::quic::Address bind, bool with_relay,
                              std::function<void(std::string_view)> say) -> boost::asio::awaitable<int> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto io = dorv_turn::quic::udp_datagram_io(ex, bind);
    if (!io.ok()) {
      std::fprintf(stderr, "dorv-lab-agent: %s\n", io.error().joined().c_str());
      co_return 1;
    }
    auto endpoint = dorv_lab_agent::quic_device_endpoint(ex, std::move(*io), qopts);
    if (!endpoint.ok()) {
      std::fprintf(stderr, "dorv-lab-agent: %s\n", endpoint.error().joined().c_str());
      co_return 1;
    }
    const auto local = (*endpoint)->local_address();
    say("quic-port " + std::to_string(ntohs(reinterpret_cast<const sockaddr_in*>(local.sa())->sin_port)));
    if (with_relay) {
      auto relay = dorv::rt::spawn("agent relay", dorv_lab_agent::run_agent(std::move(opts), say));
      (void)relay;
    }
    co_await dorv_lab_agent::serve_quic_device(*endpoint, std::move(qopts), say);
    co_return 0;
  }(std::move(opts), std::move(qopts), quic_bind, with_relay, say));
  return rc;
}
