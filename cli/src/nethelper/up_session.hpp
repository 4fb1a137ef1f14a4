// An `up` on the helper's socket: the caller's network built on its behalf (adapter, addresses,
// route, split DNS), the lease taken, and packets relayed between the adapter and the connection
// as frames until either side ends or the network is taken down; then everything removed again.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "dorv/nethelper/protocol.hpp"
#include "nethelper/server.hpp"

namespace dorv_cli::nethelper {

// The caller may bring the network up: an administrator, or named (as account or group) in the
// configuration.
bool may_use_helper(const CallerIdentity& caller, const HelperConfig& config);

// The requested domain with white space and end dots trimmed and ASCII letters lowered.
std::string normalise_domain(std::string_view domain);

// Checks the request, builds the network and relays; writes every reply itself. Fails only when a
// reply cannot be written; a refusal or a relay that ended with an error has been answered or
// logged already.
boost::asio::awaitable<dorv::Result<void>> serve_up(Socket& s, const CallerIdentity& caller, Request::Up request,
                                                    const HelperConfig& config, std::shared_ptr<LeaseState> lease);

}  // namespace dorv_cli::nethelper
