// The lab device agent's relay side: it keeps one idle WebSocket to the relay for its device,
// answers the operator's hello on it with agent_ready (its identity key and optional org vouch)
// and opens the next idle connection as soon as one is taken.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dorv/protocol/control/messages.hpp"
#include "dorv/common/error.hpp"
#include "agent_streams.hpp"
#include "dorv/session/opkey.hpp"

namespace dorv_lab_agent {

struct AgentOptions {
  std::string relay_url;   // http(s)://host:port of the lab relay
  std::string device_id;
  std::string token;       // the relay's agent token for this device (a secret)
  dorv_session::opkey::Seed seed;  // the device identity key
  std::optional<dorv_protocol::control::DeviceVouch> vouch;
  std::vector<std::string> features;
  std::string version = "0.2.56";
  std::string platform = "linux";
  // When set, sent after the hello in place of agent_ready, one WebSocket message per line:
  // "hex:<bytes in hex>" (binary), "control:<JSON>" (a control frame), "text:<text>", or "close".
  std::vector<std::string> answer;
  // The services this device forwards streams to; empty: streams are not served.
  std::vector<ServiceTarget> services;
  // How data-plane offers are met.
  DataPlaneOptions data_plane;
};

// The agent's answer to an operator's hello.
dorv_protocol::control::ControlMessage agent_ready_message(const AgentOptions& options);

// Serves the relay until the process ends. `status` gets one line per event ("waiting",
// "session <n>", "relay unreachable: <error>").
boost::asio::awaitable<void> run_agent(AgentOptions options, std::function<void(std::string_view)> status);

}  // namespace dorv_lab_agent
