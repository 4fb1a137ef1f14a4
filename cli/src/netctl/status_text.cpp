/*
 * Builds the reply text in one string from top to bottom: four fixed lines, the optional last
 * error, then a block for each problem. A problem's kind is looked up twice, once for a headline
 * that is never empty and once for a hint that may be.
 */
#include "netctl/status_text.hpp"

namespace dorv_cli::netctl {

namespace {

const char* headline(ProblemKind k) {
  switch (k) {
    case ProblemKind::IdentityChanged: return "SECURITY: identity key CHANGED — refused";
    case ProblemKind::OrgVouchMissing: return "org lock: no vouch — refused";
    case ProblemKind::Denied: return "denied by the relay (role/service)";
    case ProblemKind::Other: break;
  }
  // Reached by Other and by a value outside the enumerators, so a problem line is never left
  // without a headline.
  return "failing";
}

std::string hint(ProblemKind k, const std::string& device) {
  switch (k) {
    case ProblemKind::IdentityChanged: return "if you are sure the device was rebuilt: `dorv trust " + device + "`";
    case ProblemKind::OrgVouchMissing: return "`dorv org approve " + device + "` from the org key holder";
    default: return {};
  }
}

}  // namespace

std::string status_text(const Response::Status& st) {
  std::string out = "dorv net: up\n";
  out += "  domain:   *." + st.domain + "\n";
  out += "  range:    " + st.range + "\n";
  out += "  sessions: " + std::to_string(st.sessions) + "\n";
  out += "  uptime:   " + std::to_string(st.uptime_secs) + "s\n";
  if (st.last_error) out += "  last err: " + *st.last_error + "\n";
  if (!st.problems.empty()) out += "  problems:\n";
  for (const auto& p : st.problems) {
    out += "    " + p.device + ": " + headline(p.kind) + " (for " + std::to_string(p.since_secs) + "s)\n";
    out += "      " + p.message + "\n";
    // An empty hint means there is no command to suggest for this kind, and its line is left out.
    if (auto h = hint(p.kind, p.device); !h.empty()) out += "      " + h + "\n";
  }
  return out;
}

}  // namespace dorv_cli::netctl
