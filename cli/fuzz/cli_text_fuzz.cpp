// libFuzzer target for the console program's readers of outside text: the typed relay API reply
// records, and the local OpenSSH files (known_hosts entries and their carrying over, the Include
// check of the user's ssh config, the `ssh -V` report). The first byte picks the reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "api/account.hpp"
#include "api/devices.hpp"
#include "api/org.hpp"
#include "dorv/common/json.hpp"
#include "main/known_hosts.hpp"
#include "sshconfig/sshconfig.hpp"
#include "turn_creds/turn_creds.hpp"

namespace api = dorv_cli::api;

namespace {

// A record that reads must write, and its written form must read again.
template <class T>
void record(std::string_view text) {
  auto r = dorv::json::from_str<T>(text);
  if (!r) return;
  auto again = dorv::json::from_str<T>(dorv::json::to_string(*r));
  if (!again) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 12) {
    case 0: record<api::DeviceList>(text); break;
    case 1: record<api::DeviceDetail>(text); break;
    case 2: record<api::DeviceServices>(text); break;
    case 3: record<api::UpdateRequestResponse>(text); break;
    case 4: record<api::Me>(text); break;
    case 5: record<api::EnrollTokenResponse>(text); break;
    case 6: record<api::EnrollTokenList>(text); break;
    case 7: record<api::OrgLockResult>(text); break;
    case 8: record<api::CustodianList>(text); break;
    case 9: record<api::TurnCredsResponse>(text); break;
    case 10: {
      (void)dorv_cli::sshconfig::parse_openssh_version(text);
      (void)dorv_cli::sshconfig::has_include(text, "/home/u/.config/dorv/ssh_config");
      break;
    }
    default: {
      (void)dorv::main::parse_known_hosts(text);
      auto once = dorv::main::carry_known_hosts(text, "dorv.local", "dorv.lan");
      // Carrying over twice adds nothing the second time.
      if (dorv::main::carry_known_hosts(once.text, "dorv.local", "dorv.lan").added != 0) __builtin_trap();
      break;
    }
  }
  return 0;
}
