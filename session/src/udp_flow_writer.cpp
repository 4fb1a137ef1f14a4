/*
 * Sends each queued reply to one client until recv() yields nothing; a failed send is ignored and
 * not repeated.
 */
#include "dorv/session/udp_flow_writer.hpp"

namespace dorv_session {

boost::asio::awaitable<void> udp_flow_writer(dorv_turn::SocketAddr client, std::shared_ptr<dorv_turn::UdpSocket> socket,
                                             std::shared_ptr<UdpReplyQueue> replies) {
  while (auto payload = co_await replies->recv()) (void)socket->send_to(*payload, client);
}

}  // namespace dorv_session
