// Opening the TURN relay toward the peer before QUIC runs over it: a 4-byte marker goes to the
// peer's relayed address every 200 ms (the first send through the relay connection makes the
// server's permission) while this side listens up to 3 s for anything from the other side.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "dorv/common/error.hpp"
#include "dorv/runtime/clock.hpp"
#include "dorv/turn/datagram_conn.hpp"

namespace dorv_turn {

inline constexpr std::array<std::uint8_t, 4> kPermMarker = {'p', 'e', 'r', 'm'};
inline constexpr std::string_view kWarmupFailed = "TURN permission warmup failed (no packets from peer)";
inline constexpr std::chrono::milliseconds kWarmupWindow{3000};
inline constexpr std::chrono::milliseconds kWarmupSlot{300};
inline constexpr std::chrono::milliseconds kMarkerEvery{200};
inline constexpr int kRefreshMarkers = 6;

// Succeeds once any datagram has arrived on `relay` (sender and content are not looked at), fails
// with kWarmupFailed when nothing came within the window. Ends by itself within about 3.3 s. Reads
// `relay` for its whole run; on success leaves refresh_permissions running behind it. Its subtasks
// run on the home of the task that runs it.
boost::asio::awaitable<dorv::Result<void>> permission_warmup(std::shared_ptr<DatagramConn> relay, SocketAddr peer,
                                                             dorv::rt::Clock& clock = dorv::rt::system_clock());

// The marker every 200 ms until a send fails or the task is aborted.
boost::asio::awaitable<void> permission_pinger(std::shared_ptr<DatagramConn> relay, SocketAddr peer,
                                               dorv::rt::Clock& clock = dorv::rt::system_clock());

// Six more markers, 200 ms apart; stops at the first failed send.
boost::asio::awaitable<void> refresh_permissions(std::shared_ptr<DatagramConn> relay, SocketAddr peer,
                                                 dorv::rt::Clock& clock = dorv::rt::system_clock());

}  // namespace dorv_turn
