// `dorv net install` and `dorv net uninstall`: the elevated half does the work; run without root,
// each runs itself again through sudo or pkexec and reports the outcome.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "dorv/nethelper/client.hpp"
#include "dorv/platform/accounts.hpp"
#include "dorv/platform/elevate.hpp"
#include "dorv/platform/paths.hpp"
#include "main/handlers.hpp"
#include "nethelper/identity.hpp"
#include "nethelper/install.hpp"

namespace dorv::main {

namespace nh = dorv_cli::nethelper;

namespace {

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// The account the helper should admit: the one that asked for root, when root runs this on its
// behalf through sudo or pkexec, else this process's own.
unsigned installing_uid() {
  if (dorv::platform::is_elevated()) {
    for (const char* var : {"SUDO_UID", "PKEXEC_UID"}) {
      const char* v = std::getenv(var);
      if (!v || !*v || std::string_view(v).size() > 10) continue;
      char* end = nullptr;
      const unsigned long id = std::strtoul(v, &end, 10);
      if (*end == '\0' && end != v && id < 0xffffffffUL) return static_cast<unsigned>(id);
    }
  }
  return dorv::platform::current_uid();
}

}  // namespace

// Parameters are named even where unused: GCC 12 mishandles unnamed by-value parameters of
// coroutines.
Task<> run_net_install(const NetCommand::Install& args) {
  // The elevated half: install for the given account and nothing else.
  if (args.as_admin || args.as_root) {
    const std::string sid = args.as_admin ? *args.as_admin : nh::user_sid(*args.as_root);
    DORV_CO_TRY(nh::install_service(sid));
    say("helper installed for " + sid);
    co_return dorv::Ok{};
  }
  const std::string sid = args.all_users ? std::string("S-1-5-32-545") : nh::user_sid(installing_uid());
  if (dorv::platform::is_elevated()) {
    DORV_CO_TRY(nh::install_service(sid));
  } else {
    say("Installing the dorv network helper service — " + dorv::platform::elevation_program() +
        " asks for administrator approval once. Afterwards `dorv net up` needs no elevation.");
    DORV_CO_TRY(nh::run_elevated_self({"net", "install", "--as-admin", sid}));
  }
  auto version = nh::hello_helper();
  if (!version)
    co_return dorv::Error("the helper was installed but isn't answering: " + version.error().joined() +
                          "\n  log: " + dorv::platform::helper_log_path());
  say("dorv network helper " + *version + " is running. `dorv net up` now works without elevation.");
  co_return dorv::Ok{};
}

Task<> run_net_uninstall(const NetCommand::Uninstall& args) {
  if (args.as_root || dorv::platform::is_elevated()) {
    if (!dorv::platform::is_elevated()) co_return dorv::Error("`dorv net uninstall --as-root` must run elevated");
    DORV_CO_TRY(nh::uninstall_service());
    say("helper removed");
    co_return dorv::Ok{};
  }
  DORV_CO_TRY(nh::run_elevated_self({"net", "uninstall", "--as-root"}));
  say("dorv network helper service removed. `dorv net up` needs an elevated shell again.");
  co_return dorv::Ok{};
}

}  // namespace dorv::main
