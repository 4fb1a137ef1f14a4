/*
 * Works out from a device's service lists whether a named service can be used now, could be
 * switched on, or must be turned down, and does the switching on after a typed yes. The decision
 * itself is a plain function of the lists and the name; the coroutine around it fetches, asks and
 * sends. Only an offer leads to the question, and only an accepted answer leads to a change on the
 * relay.
 */
#include "main/service_check.hpp"

#include <chrono>
#include <cstdio>
#include <iostream>

#include "dorv/platform/terminal.hpp"
#include "dorv/protocol/control/services.hpp"
#include "dorv/runtime/clock.hpp"
#include "dorv/runtime/task.hpp"

namespace dorv::main {

namespace api = dorv_cli::api;
namespace pc = dorv_protocol::control;

namespace {

// A type with no default port and one whose default is 0 both give false: neither says where to
// connect.
bool builtin_type(std::string_view type) {
  auto port = pc::default_service_port(type);
  return port && *port != 0;
}

// A relay-side entry names something the device can reach: a built-in type at its default port,
// or a port number on a local host.
bool usable_policy(const pc::ServicePolicyEntry& p) {
  if (!p.port) return builtin_type(p.service_type);
  return pc::local_service_port(p).has_value();
}

std::string not_declared(std::string_view name) {
  return "'" + std::string(name) +
         "' isn't declared on this device and isn't a built-in type — add it from the dashboard (device → "
         "Services → Add a service) or declare it as a [[service]] entry in the device's agent config";
}

// One line of standard input without its line end; empty at end of input.
dorv::Result<std::string> read_answer_line() {
  std::string line;
  // An int, so that EOF stays distinct from a 0xFF byte.
  int c;
  while ((c = std::fgetc(stdin)) != EOF && c != '\n') {
    line += static_cast<char>(c);
    // Checked after the append, so the longest line returned has 4097 bytes.
    if (line.size() > 4096) break;  // an answer is a word; the rest is not read
  }
  if (c == EOF && std::ferror(stdin)) return dorv::os_error(errno);
  return line;
}

}  // namespace

// The device's own declaration is looked at first, then the relay's policy, then the built-in
// types; in each list the first entry of that name counts.
ServiceDecision decide_service(const api::DeviceServices& services, std::string_view name) {
  const pc::ServiceInfo* declared = nullptr;
  for (const auto& s : services.services)
    if (s.name == name) {
      declared = &s;
      break;
    }
  const pc::ServicePolicyEntry* policy = nullptr;
  for (const auto& p : services.policy)
    if (p.name == name) {
      policy = &p;
      break;
    }
  using K = ServiceDecision::Kind;
  if (declared) {
    if (!declared->enabled)
      return {K::refused, {},
              "'" + std::string(name) +
                  "' is disabled in the device's own agent config — that always wins; edit the [[service]] entry on "
                  "the device itself"};
    // A declared service without a policy entry counts as switched on, and the declared type wins
    // over the policy's.
    if (policy && !policy->enabled) return {K::offer, declared->service_type, {}};
    return {K::ready, declared->service_type, {}};
  }
  if (policy) {
    // Comes before the enabled flag, so an entry that leads nowhere is refused even when switched
    // on.
    if (!usable_policy(*policy)) return {K::refused, {}, not_declared(name)};
    return {policy->enabled ? K::ready : K::offer, policy->service_type, {}};
  }
  // In neither list, so the name doubles as the type, and the answer is an offer because nothing
  // says it is on.
  if (builtin_type(name)) return {K::offer, std::string(name), {}};
  return {K::refused, {}, not_declared(name)};
}

bool is_yes_answer(std::string_view line) {
  const char* ws = " \t\r\n\f\v";
  size_t b = line.find_first_not_of(ws);
  // Blank input means no; going on would make substr throw on npos.
  if (b == std::string_view::npos) return false;
  // For " yes\r", b is 1 and the last kept index 3, so 3 characters remain.
  line = line.substr(b, line.find_last_not_of(ws) - b + 1);
  return line == "y" || line == "Y" || line == "yes";
}

boost::asio::awaitable<dorv::Result<std::optional<std::string>>> ensure_service_enabled(
    const dorv_session::config::Config& cfg, std::string device_id, std::string service) {
  using Out = dorv::Result<std::optional<std::string>>;
  if (service == "ssh") co_return Out(std::optional<std::string>{});
  auto services = co_await api::device_services(cfg.relay_url, cfg.api_token, device_id);
  if (!services.ok()) {
    std::fprintf(stderr, "warning: couldn't check whether '%s' is enabled (%s); trying anyway\n", service.c_str(),
                 services.error().message().c_str());
    co_return Out(std::optional<std::string>{});
  }
  ServiceDecision d = decide_service(*services, service);
  if (d.kind == ServiceDecision::Kind::refused) co_return Out(dorv::Error(d.error));
  if (d.kind == ServiceDecision::Kind::ready) co_return Out(std::optional<std::string>(d.type));

  // The question goes to standard error and the answer comes from standard input; standard output
  // may be redirected.
  if (!dorv::platform::is_terminal(stdin) || !dorv::platform::is_terminal(stderr))
    co_return Out(dorv::Error("'" + service +
                              "' isn't enabled on this device — enable it from the dashboard (device → Services) or "
                              "re-run interactively to be prompted"));
  if (d.type != "ssh")
    std::fprintf(stderr,
                 "note: only ssh is end-to-end encrypted through the tunnel — '%s' crosses the relay readable; treat "
                 "credentials (db/redis/vnc) as exposed to the relay operator.\n",
                 d.type.c_str());
  std::fprintf(stderr, "'%s' isn't enabled on this device. Enable it now? [y/N] ", service.c_str());
  std::fflush(stderr);
  // The read blocks until the user answers, so it runs on the blocking pool and leaves this
  // coroutine's thread free.
  auto prompt = dorv::rt::spawn_blocking("prompt task", [] { return read_answer_line(); });
  auto answer = co_await prompt.join();
  if (!answer.ok()) co_return Out(std::move(answer).error());
  if (!is_yes_answer(*answer)) co_return Out(dorv::Error("not enabled — nothing changed"));

  auto enabled = co_await api::set_service_enabled(cfg.relay_url, cfg.api_token, device_id, service, d.type, true);
  if (!enabled.ok()) {
    // The status is recognised only by this text in the message, so the two wordings must stay in
    // step.
    if (enabled.error().message().find("(403)") != std::string::npos)
      co_return Out(dorv::Error("enabling '" + service +
                                "' needs an admin role — ask an admin to enable it (dashboard → device → Services)"));
    co_return Out(std::move(enabled).error());
  }
  std::fprintf(stderr, "'%s' enabled — the device applies it live.\n", service.c_str());
  // A fixed pause for the device to apply the change before the caller opens a stream; no
  // confirmation is awaited.
  co_await dorv::rt::system_clock().sleep_for(std::chrono::milliseconds(750));
  co_return Out(std::optional<std::string>(d.type));
}

}  // namespace dorv::main
