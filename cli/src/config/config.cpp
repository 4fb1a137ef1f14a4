#include "config/config.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "config/private_file.hpp"
#include "util/files.hpp"

namespace dorv_cli::config {

namespace {

// A config file is a few hundred bytes; anything far larger is not one.
constexpr size_t kMaxConfigBytes = 1 << 20;

// The temporary file of one save: beside the config file, named after it with the extension
// "json.tmp", and unique to this writer so that concurrent saves never share a file.
std::filesystem::path temp_path_for(const std::filesystem::path& config_path) {
  unsigned char rnd[6] = {};
  if (::getrandom(rnd, sizeof rnd, 0) != static_cast<ssize_t>(sizeof rnd)) {
    static unsigned counter = 0;
    const unsigned c = ++counter;
    for (size_t i = 0; i < sizeof rnd; ++i) rnd[i] = static_cast<unsigned char>(c >> (8 * (i % 4)));
  }
  char tag[64];
  std::snprintf(tag, sizeof tag, ".%ld-%02x%02x%02x%02x%02x%02x", static_cast<long>(::getpid()),
                rnd[0], rnd[1], rnd[2], rnd[3], rnd[4], rnd[5]);
  std::filesystem::path tmp = config_path;
  tmp.replace_filename(config_path.stem().string() + tag + ".json.tmp");
  return tmp;
}

// Makes a finished rename durable. A file system that cannot flush folders is no error.
dorv::Result<void> sync_folder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return dorv::os_error(errno);
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0 && err != EINVAL && err != ENOTSUP) return dorv::os_error(err);
  return {};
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
  auto text = util::read_text_file(config_path, kMaxConfigBytes);
  if (!text.ok())
    return std::move(text).error().context("reading config at " + config_path.string() +
                                           " (run `dorv login` first)");
  auto cfg = from_text(*text);
  if (!cfg.ok()) return std::move(cfg).error().context("parsing config file");
  return cfg;
}

dorv::Result<void> save(const Config& cfg, const std::filesystem::path& config_path) {
  const std::filesystem::path folder = config_path.parent_path();
  if (!folder.empty()) {
    auto made = util::create_folders(folder);
    if (!made.ok()) return std::move(made).error().context("creating " + folder.string());
  }

  const std::string text = to_text(cfg);
  const std::filesystem::path tmp = temp_path_for(config_path);
  auto written = detail::write_private_file(tmp, text, /*durable=*/true);
  if (!written.ok()) {
    ::unlink(tmp.c_str());
    return std::move(written).error().context("writing config to " + tmp.string());
  }

  if (::rename(tmp.c_str(), config_path.c_str()) != 0) {
    const int err = errno;
    // The temporary file holds the token; do not leave copies of it behind.
    ::unlink(tmp.c_str());
    return dorv::os_error(err).context("installing config at " + config_path.string());
  }
  auto synced = sync_folder(state_folder(config_path));
  if (!synced.ok())
    return std::move(synced).error().context("installing config at " + config_path.string());
  return {};
}

}  // namespace dorv_cli::config
