#include "nethelper/install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "dorv/common/json.hpp"
#include "dorv/platform/accounts.hpp"
#include "dorv/platform/elevate.hpp"
#include "dorv/platform/helper_paths.hpp"
#include "dorv/platform/paths.hpp"
#include "dorv/platform/program_files.hpp"
#include "dorv/platform/unix_socket.hpp"
#include "nethelper/identity.hpp"

namespace dorv_cli::nethelper {

namespace fs = std::filesystem;
namespace plat = dorv::platform;

namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Copies `from` (an open descriptor) to `to` through a temporary file renamed into place, so a
// running copy is never written over and a failure leaves the old one whole.
dorv::Result<void> copy_fd_replacing(int from, const fs::path& to, mode_t mode) {
  const std::string tmp = to.string() + ".tmp";
  ::unlink(tmp.c_str());
  const int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) return dorv::os_error(errno);
  auto fail = [&](int e) -> dorv::Result<void> {
    ::close(out);
    ::unlink(tmp.c_str());
    return dorv::os_error(e);
  };
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(from, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno);
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return fail(errno);
      done += w;
    }
  }
  if (::fchmod(out, mode) != 0 || ::fsync(out) != 0) return fail(errno);
  if (::close(out) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return dorv::os_error(e);
  }
  if (::rename(tmp.c_str(), to.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return dorv::os_error(e);
  }
  return dorv::Ok{};
}

dorv::Result<void> write_text_replacing(const fs::path& path, const std::string& text) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return dorv::os_error(errno);
  // The text is small (bounded by the configuration reader), so it fits the pipe's buffer.
  if (text.size() > 60000 || ::write(fds[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    ::close(fds[0]);
    ::close(fds[1]);
    return dorv::Error("the configuration is too large to write");
  }
  ::close(fds[1]);
  auto r = copy_fd_replacing(fds[0], path, 0644);
  ::close(fds[0]);
  return r;
}

// The program folder and the file it holds are run as root: the folder must be root's alone.
dorv::Result<void> prepare_program_dir(const fs::path& dir) {
  std::error_code ec;
  if (dir.has_parent_path() && !fs::exists(dir.parent_path(), ec)) fs::create_directories(dir.parent_path(), ec);
  if (ec) return dorv::Error(ec.message()).context("creating " + dir.string());
  return plat::prepare_socket_dir(dir).context("creating " + dir.string());
}

bool socket_present(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace

plat::ServiceSpec helper_service_spec() {
  return plat::ServiceSpec{std::string(kServiceName), "dorv network helper",
                           plat::helper_program_dir() / std::string(kProgramName), {"net", "helper-serve"}};
}

HelperConfig admit_sid(HelperConfig config, std::string_view sid) {
  for (const auto& s : config.allowed_sids)
    if (iequals(s, sid)) return config;
  config.allowed_sids.emplace_back(sid);
  return config;
}

dorv::Result<void> update_config(const fs::path& path, std::string_view sid) {
  auto loaded = load_config(path);
  if (!loaded)
    return std::move(loaded).error().context(path.string() +
                                             " was left as it is, so no admitted account is lost — fix or remove "
                                             "it, then run `dorv net install` again");
  const HelperConfig config = admit_sid(std::move(*loaded), sid);
  DORV_TRY(write_text_replacing(path, dorv::json::to_string_pretty(config) + "\n").context("writing " + path.string()));
  return dorv::Ok{};
}

dorv::Result<void> install_service(std::string_view sid) {
  if (!plat::is_elevated()) return dorv::Error("`dorv net install --as-admin` must run elevated");
  if (!is_well_formed_sid(sid)) return dorv::Error("not a SID: " + std::string(sid));

  // Nothing to check beside the program here but that the kernel offers TUN devices at all.
  struct stat tun{};
  if (::stat("/dev/net/tun", &tun) != 0 || !S_ISCHR(tun.st_mode))
    return dorv::Error("/dev/net/tun not found — the virtual network needs the kernel's TUN driver (modprobe tun), "
                       "then run `dorv net install` again");

  const plat::ServiceSpec svc = helper_service_spec();
  const fs::path dir = svc.program.parent_path();
  DORV_TRY(prepare_program_dir(dir));

  const auto manager = plat::service_manager();
  DORV_TRY(manager->stop(svc));
  // A socket the stopped helper left behind would pass for the new one's.
  const fs::path socket = plat::helper_socket_path();
  if (socket_present(socket)) ::unlink(socket.c_str());

  // The running program's own file, whatever path it was started by.
  const int self = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (self < 0) return dorv::os_error(errno).context("current exe");
  auto copied = copy_fd_replacing(self, svc.program, 0755);
  ::close(self);
  DORV_TRY(std::move(copied).context("copying the helper to " + svc.program.string()));

  DORV_TRY(update_config(dir / "net-helper.json", sid));
  DORV_TRY(manager->install_and_start(svc));

  for (int i = 0; i < 50; ++i) {
    if (socket_present(socket)) return dorv::Ok{};
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return dorv::Error("the service started but its socket never appeared — see " + plat::helper_log_path());
}

dorv::Result<void> uninstall_service() {
  const plat::ServiceSpec svc = helper_service_spec();
  DORV_TRY(plat::service_manager()->remove(svc));
  const fs::path dir = svc.program.parent_path();
  for (const char* name : {"dorv-net-helper", "net-helper.json"}) ::unlink((dir / name).c_str());
  ::rmdir(dir.c_str());  // only when empty
  return dorv::Ok{};
}

dorv::Result<void> run_elevated_self(const std::vector<std::string>& args) {
  DORV_TRY_AS(fs::path exe, plat::own_program_path().context("current exe"));
  DORV_TRY_AS(int code, plat::run_elevated(exe, args).context("launching the elevated command"));
  if (code != 0)
    return dorv::Error("the elevated step did not complete (cancelled at the " + plat::elevation_program() +
                       " prompt, or it failed: exit " + std::to_string(code) + ") — see " + plat::helper_log_path());
  return dorv::Ok{};
}

}  // namespace dorv_cli::nethelper
