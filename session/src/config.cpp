#include "dorv/session/config.hpp"

#include <atomic>
#include <system_error>

#include "dorv/common/log.hpp"
#include "dorv/platform/small_file.hpp"
#include "dorv/session/files.hpp"
#include "private_file.hpp"

namespace dorv_session::config {

namespace {

// A config file is a few hundred bytes; anything far larger is not one.
constexpr size_t kMaxConfigBytes = 1 << 20;

// The temporary file of one save: beside the config file, named after it with the extension
// "json.tmp", and unique to this writer so that concurrent saves never share a file.
std::filesystem::path temp_path_for(const std::filesystem::path& config_path) {
  std::filesystem::path tmp = config_path;
  tmp.replace_filename(config_path.stem().string() + "." + dorv::platform::writer_tag() + ".json.tmp");
  return tmp;
}

// A token in a file that other users can read is theirs too: say so, once per run.
void warn_if_shared(const std::filesystem::path& config_path, const Config& cfg) {
  static std::atomic<bool> warned{false};
  if (cfg.api_token.empty() || warned.load()) return;
  namespace fs = std::filesystem;
  std::error_code ec;
  const auto perms = fs::status(config_path, ec).permissions();
  if (ec || (perms & (fs::perms::group_all | fs::perms::others_all)) == fs::perms::none) return;
  if (warned.exchange(true)) return;
  DORV_LOG_WARN("dorv_session::config",
                "the config file {} holds your API token and other users can read it; make it private with "
                "`chmod 600 {}`",
                config_path.string(), config_path.string());
}

}  // namespace

std::filesystem::path state_folder(const std::filesystem::path& config_path) {
  std::filesystem::path folder = config_path.parent_path();
  if (folder.empty()) return ".";
  return folder;
}

std::filesystem::path state_file(const std::filesystem::path& config_path, std::string_view file_name) {
  return state_folder(config_path) / std::filesystem::path(file_name);
}

dorv::Result<Config> load(const std::filesystem::path& config_path) {
  auto text = dorv_session::util::read_text_file(config_path, kMaxConfigBytes);
  if (!text.ok())
    return std::move(text).error().context("reading config at " + config_path.string() +
                                           " (run `dorv login` first)");
  auto cfg = from_text(*text);
  if (!cfg.ok()) return std::move(cfg).error().context("parsing config file " + config_path.string());
  warn_if_shared(config_path, *cfg);
  return cfg;
}

dorv::Result<void> save(const Config& cfg, const std::filesystem::path& config_path) {
  const std::filesystem::path folder = config_path.parent_path();
  if (!folder.empty()) {
    auto made = dorv_session::util::create_folders(folder);
    if (!made.ok()) return std::move(made).error().context("creating " + folder.string());
  }

  const std::string text = to_text(cfg);
  const std::filesystem::path tmp = temp_path_for(config_path);
  return detail::replace_through(tmp, config_path, text, "writing config to " + tmp.string(),
                                 "installing config at " + config_path.string());
}

}  // namespace dorv_session::config
