// The JSON form of `Config`.
#include "dorv/session/config.hpp"
#include "dorv/common/json.hpp"

namespace dorv_session::config {

namespace {
// Mirror of `Config` for the JSON layer; member order is the file's order.
struct ConfigRecord {
  std::string relay_url;
  std::string api_token;
  std::optional<std::string> email;
  std::optional<std::string> org;

  static constexpr std::string_view json_name = "Config";
  template <class F, class S>
  static void json_fields(F& f, S& s) {
    f("relay_url", s.relay_url);
    f.secret("api_token", s.api_token);
    f("email", s.email);
    f("org", s.org);
  }
};
}  // namespace

std::string to_text(const Config& cfg) {
  const ConfigRecord rec{cfg.relay_url, cfg.api_token, cfg.email, cfg.org};
  return dorv::json::to_string_pretty(rec);
}

dorv::Result<Config> from_text(std::string_view text) {
  auto rec = dorv::json::from_str<ConfigRecord>(text);
  if (!rec.ok()) return std::move(rec).error();
  return Config{std::move(rec->relay_url), std::move(rec->api_token), std::move(rec->email),
                std::move(rec->org)};
}

}  // namespace dorv_session::config
