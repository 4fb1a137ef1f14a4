/*
 * Installs and removes the helper service and reruns the program with elevated rights.
 * install_service does its checks first, then stops the service, replaces the program and the
 * settings, starts the service again and waits for its socket. That order matters, because the
 * helper reads its settings only at start and the socket is the sign that it is serving. Removal
 * takes the service away before its files.
 */
#include "nethelper/install.hpp"

#include <chrono>
#include <thread>

#include "dorv/common/json.hpp"
#include "dorv/platform/accounts.hpp"
#include "dorv/platform/elevate.hpp"
#include "dorv/platform/helper_paths.hpp"
#include "dorv/platform/paths.hpp"
#include "dorv/platform/program_files.hpp"
#include "dorv/platform/small_file.hpp"
#include "dorv/platform/tun.hpp"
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

// The program folder and the file it holds are run as root: the folder must be root's alone.
dorv::Result<void> prepare_program_dir(const fs::path& dir) {
  std::error_code ec;
  // Only the missing parents are made here. The folder itself is left to prepare_socket_dir, so it
  // is not created with the default permissions first.
  if (dir.has_parent_path() && !fs::exists(dir.parent_path(), ec)) fs::create_directories(dir.parent_path(), ec);
  if (ec) return dorv::Error(ec.message()).context("creating " + dir.string());
  return plat::prepare_socket_dir(dir).context("creating " + dir.string());
}

// symlink_status does not follow links, so a symbolic link to a socket does not count. A missing
// path or an error gives another file type and therefore false.
bool socket_present(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() == fs::file_type::socket;
}

}  // namespace

// Installation and removal both build this spec and take the folder from its program path, so they
// agree on the service's name and place.
plat::ServiceSpec helper_service_spec() {
  return plat::ServiceSpec{std::string(kServiceName), "dorv network helper",
                           plat::helper_program_dir() / std::string(kProgramName), {"net", "helper-serve"}};
}

// An entry that differs only in letter case counts as present and keeps its spelling, so
// installing again from the same account does not lengthen the list.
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
  DORV_TRY(plat::replace_file_with(path, dorv::json::to_string_pretty(config) + "\n", 0644).context("writing " + path.string()));
  return dorv::Ok{};
}

dorv::Result<void> install_service(std::string_view sid) {
  // The tests from here to the TUN check come before anything on the machine changes, so a refusal
  // leaves an installed helper as it was.
  if (!plat::is_elevated()) return dorv::Error("`dorv net install --as-admin` must run elevated");
  if (!is_well_formed_sid(sid)) return dorv::Error("not a SID: " + std::string(sid));

  // Nothing to check beside the program here but that the kernel offers TUN devices at all.
  if (!plat::tun_driver_present())
    return dorv::Error("/dev/net/tun not found — the virtual network needs the kernel's TUN driver (modprobe tun), "
                       "then run `dorv net install` again");

  const plat::ServiceSpec svc = helper_service_spec();
  const fs::path dir = svc.program.parent_path();
  DORV_TRY(prepare_program_dir(dir));

  const auto manager = plat::service_manager();
  DORV_TRY(manager->stop(svc));
  // A socket the stopped helper left behind would pass for the new one's.
  const fs::path socket = plat::helper_socket_path();
  if (socket_present(socket)) {
    std::error_code ec;
    fs::remove(socket, ec);
  }

  // The running program's own file, whatever path it was started by.
  DORV_TRY(plat::replace_file_with_copy(svc.program, plat::running_program_image(), 0755)
               .context("copying the helper to " + svc.program.string()));

  DORV_TRY(update_config(dir / "net-helper.json", sid));
  DORV_TRY(manager->install_and_start(svc));

  // A successful start is not proof of serving: run_service still has to load the settings and
  // open the socket. Fifty looks 100 ms apart give it about 5 seconds.
  for (int i = 0; i < 50; ++i) {
    if (socket_present(socket)) return dorv::Ok{};
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return dorv::Error("the service started but its socket never appeared — see " + plat::helper_log_path());
}

dorv::Result<void> uninstall_service() {
  const plat::ServiceSpec svc = helper_service_spec();
  // A failure here returns with the program and settings still in place, so the service is not
  // left pointing at a deleted file.
  DORV_TRY(plat::service_manager()->remove(svc));
  const fs::path dir = svc.program.parent_path();
  std::error_code ec;
  // The names must match kProgramName and the settings file that install_service writes; a file
  // left under another name would keep the folder from being removed. A file already gone is not
  // an error, so a removal can be repeated.
  for (const char* name : {"dorv-net-helper", "net-helper.json"}) fs::remove(dir / name, ec);
  fs::remove(dir, ec);  // only when empty
  return dorv::Ok{};
}

dorv::Result<void> run_elevated_self(const std::vector<std::string>& args) {
  DORV_TRY_AS(fs::path exe, plat::own_program_path().context("current exe"));
  DORV_TRY_AS(int code, plat::run_elevated(exe, args).context("launching the elevated command"));
  // A cancelled prompt and a failed command both show up as a nonzero exit code, so the message
  // has to name both.
  if (code != 0)
    return dorv::Error("the elevated step did not complete (cancelled at the " + plat::elevation_program() +
                       " prompt, or it failed: exit " + std::to_string(code) + ") — see " + plat::helper_log_path());
  return dorv::Ok{};
}

}  // namespace dorv_cli::nethelper
