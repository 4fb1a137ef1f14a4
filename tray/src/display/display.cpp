/*
 * Turns service, device and session data into the short texts the user sees, and checks host names
 * against the DNS rules. The functions keep no state and take the current time as an argument, so
 * equal input gives equal output. device_detail relies on relative_time for the age of an offline
 * device, and is_dns_name cuts a name at its dots and hands the pieces to is_dns_label.
 */
#include "dorv/tray/display.hpp"

#include <limits>

namespace dorv_cli::display {

// Returns the link to open and the text to copy. Kinds compare case-sensitively, and an unlisted
// one has no link but still gives host:port to copy.
ServiceEndpoint service_endpoint(std::string_view kind, std::string_view host, uint16_t port) {
  const std::string h(host);
  const std::string p = std::to_string(port);
  const std::string address = h + ":" + p;
  if (kind == "http") {
    std::string t = "http://" + address + "/";
    return {t, t};
  }
  if (kind == "https") {
    std::string t = "https://" + address + "/";
    return {t, t};
  }
  if (kind == "ssh") return {"ssh://" + address, "ssh " + h + " -p " + p};
  if (kind == "vnc") return {"vnc://" + address, address};
  // The rdp attribute is named "full address"; its space is written as %20 because a URI cannot
  // hold a raw one.
  if (kind == "rdp") return {"rdp://full%20address=s:" + address, address};
  if (kind == "postgres") {
    std::string t = "postgresql://" + address + "/";
    return {t, t};
  }
  return {std::nullopt, address};
}

std::string open_label(std::string_view kind, std::string_view service_name, uint16_t port) {
  std::string base;
  if (kind == "ssh") base = "SSH in Terminal";
  else if (kind == "http" || kind == "https") base = "Open in browser";
  else if (kind == "vnc") base = "Open VNC";
  else if (kind == "rdp") base = "Open Remote Desktop";
  else if (kind == "postgres") base = "Open in Postgres client";
  else base = "Open " + std::string(service_name);
  base += kLabelSeparator;
  // The name is added only when it says more than the kind: an http service grafana on 3000 ends
  // in "grafana 3000", an ssh service named ssh just in "22".
  if (service_name != kind) {
    base += service_name;
    base += ' ';
  }
  base += std::to_string(port);
  return base;
}

std::optional<std::string> device_detail(const std::optional<std::string>& platform,
                                         const std::optional<std::string>& agent_version, bool online,
                                         std::optional<int64_t> last_seen, int64_t now) {
  std::vector<std::string> parts;
  if (platform) {
    const std::string& p = *platform;
    if (p == "linux") parts.emplace_back("Linux");
    else if (p == "macos") parts.emplace_back("macOS");
    else if (p == "windows") parts.emplace_back("Windows");
    else if (p == "android") parts.emplace_back("Android");
    else parts.push_back(p);
  }
  // An agent version is shown only while online. An online device with neither platform nor
  // version leaves no parts, which gives nullopt instead of an empty text.
  if (!online) {
    parts.push_back(last_seen ? "seen " + relative_time(*last_seen, now) : "never connected");
  } else if (agent_version) {
    parts.push_back("agent " + *agent_version);
  }
  if (parts.empty()) return std::nullopt;
  std::string out = parts[0];
  for (size_t i = 1; i < parts.size(); ++i) out += " \u00b7 " + parts[i];
  return out;
}

std::string relative_time(int64_t then, int64_t now) {
  int64_t elapsed = 0;
  // Signed overflow is undefined, so a difference that does not fit is set to the limit on its own
  // side: a far past time reads as years, a far future one as "just now".
  if (__builtin_sub_overflow(now, then, &elapsed))
    elapsed = now > then ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  // Milliseconds, with a month of 30 days and a year of 365, so days 360 to 364 read "12mo ago".
  constexpr int64_t kMinute = 60'000, kHour = 3'600'000, kDay = 86'400'000;
  constexpr int64_t kMonth = 2'592'000'000, kYear = 31'536'000'000;
  if (elapsed < kMinute) return "just now";
  if (elapsed < kHour) return std::to_string(elapsed / kMinute) + "m ago";
  if (elapsed < kDay) return std::to_string(elapsed / kHour) + "h ago";
  if (elapsed < kMonth) return std::to_string(elapsed / kDay) + "d ago";
  if (elapsed < kYear) return std::to_string(elapsed / kMonth) + "mo ago";
  return std::to_string(elapsed / kYear) + "y ago";
}

std::string session_summary(uint64_t sessions, std::string_view domain) {
  std::string tail = "*." + std::string(domain);
  if (sessions == 0) return tail;
  if (sessions == 1) return "1 session \u00b7 " + tail;
  return std::to_string(sessions) + " sessions \u00b7 " + tail;
}

bool is_dns_label(std::string_view s) {
  if (s.empty() || s.size() > 63 || s.front() == '-' || s.back() == '-') return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool is_dns_name(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    // An empty piece fails the label check, which refuses leading, trailing and doubled dots. For
    // "dorv." the second round starts at 5, equal to the size, where substr still gives an empty
    // view.
    if (!is_dns_label(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start)))
      return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace dorv_cli::display
