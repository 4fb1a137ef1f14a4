/*
 * Keeps sending markers through the relay to the peer while listening for anything to come back,
 * and succeeds on the first datagram received. A background task sends the markers during the
 * wait, and a second, bounded one carries on after success.
 */
#include "dorv/turn/warmup.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <vector>

#include "dorv/runtime/task.hpp"

namespace dorv_turn {

using namespace boost::asio::experimental::awaitable_operators;

// Runs until a send fails or the owner aborts the task.
boost::asio::awaitable<void> permission_pinger(std::shared_ptr<DatagramConn> relay, SocketAddr peer,
                                               dorv::rt::Clock& clock) {
  for (;;) {
    auto sent = co_await relay->send_to(kPermMarker, peer);
    if (!sent) co_return;
    co_await clock.sleep_for(kMarkerEvery);
  }
}

boost::asio::awaitable<void> refresh_permissions(std::shared_ptr<DatagramConn> relay, SocketAddr peer,
                                                 dorv::rt::Clock& clock) {
  for (int i = 0; i < kRefreshMarkers; ++i) {
    auto sent = co_await relay->send_to(kPermMarker, peer);
    if (!sent) co_return;
    co_await clock.sleep_for(kMarkerEvery);
  }
}

// The clock must outlive this call, because the refresh task started on success keeps using it.
boost::asio::awaitable<dorv::Result<void>> permission_warmup(std::shared_ptr<DatagramConn> relay, SocketAddr peer,
                                                             dorv::rt::Clock& clock) {
  auto pinger = dorv::rt::spawn("permission pinger", permission_pinger(relay, peer, clock));
  // Only the arrival matters: the received datagram is discarded, not handed to the caller.
  std::vector<std::uint8_t> buf(512);
  const auto start = clock.now();
  bool heard = false;
  // Checked only between slots, so the last slot can run past the window.
  while (clock.now() - start < kWarmupWindow) {
    const auto slot_end = clock.now() + kWarmupSlot;
    auto r = co_await (relay->recv_from(buf) || clock.sleep_until(slot_end));
    if (r.index() == 0) {
      if (std::get<0>(r).ok()) {
        heard = true;
        break;
      }
      // A receive that fails at once would otherwise spin for the whole window: the next try
      // waits for the next slot.
      co_await clock.sleep_until(slot_end);
    }
  }
  // Stopped on both outcomes, since the pinger has no end of its own while sends succeed.
  pinger.abort();
  if (!heard) co_return dorv::Error(std::string(kWarmupFailed));
  auto tail = dorv::rt::spawn("permission refresh", refresh_permissions(std::move(relay), peer, clock));
  (void)tail;  // runs on by itself
  co_return dorv::Ok{};
}

}  // namespace dorv_turn
