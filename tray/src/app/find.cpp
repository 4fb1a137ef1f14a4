/*
 * Connects the Find device window's page with the tray state. page_data_json writes the devices,
 * pins and recent names as JSON, and push_page_script wraps that in the call the page receives. In
 * the other direction handle_page_message parses the page's text, lets through a fixed set of menu
 * ids and passes them to the same dispatcher the tray menu uses.
 */
#include "dorv/tray/find.hpp"

#include <set>

#include "dorv/common/json.hpp"
#include "dorv/tray/display.hpp"

namespace dorv_tray::app {

namespace json = dorv::json;
namespace display = dorv_cli::display;

namespace {

constexpr size_t kMaxPageMsg = 64 * 1024;

void opt_string(json::Writer& w, const std::optional<std::string>& s) {
  if (s) w.string(*s);
  else w.null();
}

void strings(json::Writer& w, const std::vector<std::string>& v) {
  w.begin_array();
  for (const auto& s : v) w.string(s);
  w.end_array();
}

// The host is built once and serves both the shown name and the service endpoints. canOpen needs
// the device online and the network up, whereas the copy texts are written regardless.
void device(json::Writer& w, const TrayDevice& d, std::string_view domain, bool net_up, int64_t now) {
  const std::string host = d.name + "." + std::string(domain);
  w.begin_object();
  w.key("id"), w.string(d.id);
  w.key("name"), w.string(d.name);
  w.key("host"), w.string(host);
  w.key("online"), w.boolean(d.online);
  w.key("canOpen"), w.boolean(d.online && net_up);
  w.key("platform"), opt_string(w, d.platform);
  w.key("detail"), opt_string(w, display::device_detail(d.platform, d.agent_version, d.online, d.last_seen, now));
  w.key("tags"), strings(w, d.tags);
  w.key("services");
  w.begin_array();
  for (const auto& s : d.services) {
    const auto ep = display::service_endpoint(s.kind, host, s.port);
    w.begin_object();
    w.key("name"), w.string(s.name);
    w.key("kind"), w.string(s.kind);
    w.key("port"), w.u64(s.port);
    w.key("open");
    if (ep.open) w.string(display::open_label(s.kind, s.name, s.port));
    else w.null();
    w.key("copy"), w.string(ep.copy);
    w.end_object();
  }
  w.end_array();
  w.end_object();
}

}  // namespace

std::string page_data_json(const AppState& st, Host& host) {
  const int64_t now = host.now_millis();
  std::string out;
  json::Writer w(out);
  // Before the first snapshot this is false and the device list is empty, but pins and recent
  // names are still written.
  const bool net_up = st.snapshot && st.snapshot->net.has_value();
  w.begin_object();
  w.key("devices");
  w.begin_array();
  if (st.snapshot) {
    const std::string domain = device_domain(*st.snapshot);
    for (const auto& d : st.snapshot->devices) device(w, d, domain, net_up, now);
  }
  w.end_array();
  w.key("pinned"), strings(w, st.settings.pinned);
  w.key("recent"), strings(w, st.settings.recent);
  w.key("netUp"), w.boolean(net_up);
  w.end_object();
  return out;
}

// data is placed in the script as it stands, so it must already be a complete JSON value such as
// page_data_json returns.
std::string push_page_script(std::string_view data, bool reset) {
  return "window.dorv.setData(" + std::string(data) + ", " + (reset ? "true" : "false") + ")";
}

std::optional<PageMsg> parse_page_msg(std::string_view text) {
  // The page's messages are a menu id and two flags: anything near this size is not one of them.
  if (text.size() > kMaxPageMsg) return std::nullopt;
  auto doc = json::parse(text, json::ParseOptions{.max_depth = 16});
  if (!doc.ok() || doc->root.type != json::Type::Object) return std::nullopt;
  PageMsg msg;
  std::set<std::string_view> seen;
  for (const auto& m : doc->root.members) {
    // A repeated name rejects the whole message, even a name that is otherwise ignored, so no flag
    // can be given twice with different values.
    if (!seen.insert(m.name).second) return std::nullopt;
    const auto& v = m.value;
    if (m.name == "menu") {
      if (v.type == json::Type::String) msg.menu = v.str;
      else if (v.type != json::Type::Null) return std::nullopt;
    } else if (m.name == "stay" || m.name == "close") {
      if (v.type != json::Type::Bool) return std::nullopt;
      (m.name == "stay" ? msg.stay : msg.close) = v.boolean_value;
    }
  }
  return msg;
}

bool is_page_menu_id(std::string_view id) {
  for (std::string_view prefix : {"open:", "copy:", "dev:", "pin:", "dash:"})
    if (id.starts_with(prefix)) return id.size() > prefix.size();
  return false;
}

// Text that doesn't parse changes nothing. An accepted id with stay set keeps the window open and
// refreshes it; other parsed messages hide it, including one whose id is refused.
void handle_page_message(AppState& st, Host& host, std::string_view text) {
  auto msg = parse_page_msg(text);
  if (!msg) return;
  if (msg->menu && is_page_menu_id(*msg->menu)) {
    (void)dispatch_menu_event(st, host, *msg->menu);
    if (msg->stay) {
      host.refresh_find_window(st);
      return;
    }
  }
  host.hide_find_window();
}

FindPlacement find_window_position(double x, double y, double w, double h, double scale) {
  // Written as a negation so that NaN falls back to 1 along with zero and negative values.
  if (!(scale > 0)) scale = 1;
  // Converts to scaled units, centres across and starts a fifth of the way down. For an area at
  // 0,0 of 2880 by 1800 with scale 2, the left edge is (1440 - kFindWidth) / 2 and the top is 180.
  return {x / scale + (w / scale - kFindWidth) * 0.5, y / scale + (h / scale) * 0.2};
}

}  // namespace dorv_tray::app
