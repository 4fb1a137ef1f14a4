// Before `connect`, `vnc` and `rdp` open a tunnel: makes sure the device will accept a stream to
// the named service and finds its type, offering to enable a service that is switched off on the
// relay side (a yes/no question, only when standard input and standard error are terminals).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "api/devices.hpp"
#include "dorv/session/config.hpp"
#include "dorv/common/error.hpp"

namespace dorv::main {

// What the service lists say, before anything is asked or sent.
struct ServiceDecision {
  enum class Kind { ready, offer, refused };
  Kind kind = Kind::ready;
  std::string type;   // ready, offer
  std::string error;  // refused: the sentence to end with
};
ServiceDecision decide_service(const dorv_cli::api::DeviceServices& services, std::string_view name);

// True for exactly "y", "Y" or "yes" once white space is trimmed from both ends.
bool is_yes_answer(std::string_view line);

// The service type, or none when nothing was checked ("ssh", or the list could not be fetched).
boost::asio::awaitable<dorv::Result<std::optional<std::string>>> ensure_service_enabled(
    const dorv_session::config::Config& cfg, std::string device_id, std::string service);

}  // namespace dorv::main
