/*
 * Loads the account from the config file in three steps: a size-limited read, a JSON parse, and a
 * move of the fields into an Account. A failure in either of the first two returns an error with
 * the step named as context.
 */
#include "dorv/common/json.hpp"
#include "dorv/platform/small_file.hpp"
#include "dorv/tray/poller.hpp"

namespace dorv_tray::app {

namespace {

// 1 << 20 is 1048576 bytes, or 1 MiB.
constexpr size_t kMaxConfigBytes = 1 << 20;

// What the tray reads of `config.json`; other members are skipped.
struct ConfigRecord {
  std::string relay_url;
  std::string api_token;
  std::optional<std::string> email;
  std::optional<std::string> org;
  static constexpr std::string_view json_name = "Config";
  template <class F, class S> static void json_fields(F& f, S& s) {
    f("relay_url", s.relay_url);
    f.secret("api_token", s.api_token);
    f("email", s.email);
    f("org", s.org);
  }
};

}  // namespace

dorv::Result<Account> load_account(const std::filesystem::path& config_path) {
  auto text = dorv::platform::read_small_file(config_path, kMaxConfigBytes);
  if (!text.ok())
    return dorv::Error(std::move(text).error())
        .context("reading config at " + config_path.string() + " (run `dorv login` first)");
  auto rec = dorv::json::from_str<ConfigRecord>(*text);
  if (!rec.ok()) return dorv::Error(std::move(rec).error()).context("parsing config file");
  // Values pass on exactly as stored; a slash at the end of relay_url is left for users of the
  // address to handle.
  return Account{std::move(rec->relay_url), std::move(rec->api_token), std::move(rec->email), std::move(rec->org)};
}

}  // namespace dorv_tray::app
