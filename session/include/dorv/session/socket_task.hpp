// The relay socket task: once a session's data plane runs over QUIC, one task owns the relay
// WebSocket. It keeps the connection alive with a Ping every 55 s, hands incoming control messages
// to the session, sends the ones the session queues, closes the WebSocket in order when the data
// plane closes, and marks the data plane lost when it ends. The session talks to it only through
// two unbounded control queues and the data plane's signals.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dorv/protocol/control/messages.hpp"
#include "dorv/common/error.hpp"
#include "dorv/runtime/channel.hpp"
#include "dorv/runtime/clock.hpp"
#include "dorv/runtime/sync.hpp"
#include "dorv/turn/data_plane.hpp"
#include "dorv/session/queues.hpp"
#include "dorv/session/relay_ws.hpp"

namespace dorv_session {

using ControlMessage = dorv_protocol::control::ControlMessage;
using ControlChannel = dorv::rt::Channel<ControlMessage>;
using ControlSender = QueueSender<ControlMessage>;

inline constexpr std::chrono::seconds kPingInterval{55};
inline constexpr std::string_view kPingPayload = "ping";
inline constexpr std::chrono::milliseconds kCloseAnswerWait{500};

// An unbounded control queue: sending never waits. The queue closes when its last sender goes.
Queue<ControlMessage> make_control_queue();

// The receiving end of the session's incoming control queue, shared by the session's waiters:
// whoever holds the lock reads; the others wait for it. Dropping it closes the queue, so messages
// that arrive later are dropped by the socket task.
class SharedControlReceiver {
 public:
  explicit SharedControlReceiver(std::shared_ptr<ControlChannel> rx) : rx_(std::move(rx)) {}
  ~SharedControlReceiver() { rx_->close(); }
  SharedControlReceiver(const SharedControlReceiver&) = delete;
  SharedControlReceiver& operator=(const SharedControlReceiver&) = delete;

  // Reads the queue for as long as it lives; the lock goes with it.
  class Lease {
   public:
    Lease(dorv::rt::Mutex::Guard guard, std::shared_ptr<ControlChannel> rx)
        : guard_(std::move(guard)), rx_(std::move(rx)) {}
    // The next message; nullopt once the queue is closed and drained.
    boost::asio::awaitable<std::optional<ControlMessage>> recv() { return rx_->recv(); }

   private:
    dorv::rt::Mutex::Guard guard_;
    std::shared_ptr<ControlChannel> rx_;
  };
  boost::asio::awaitable<Lease> lock();

 private:
  dorv::rt::Mutex mu_;
  std::shared_ptr<ControlChannel> rx_;
};

// Completes when a `dp_ack` with this `sid` and `seq` has been read (true), or when the incoming
// queue is closed (false). Every other message read meanwhile is discarded; `gen` and `connId` are
// not compared. Holds the receiver's lock for the whole wait.
boost::asio::awaitable<bool> wait_for_ack(std::string sid, std::shared_ptr<SharedControlReceiver> receiver,
                                          std::uint32_t seq);

// What the task needs of the relay WebSocket. RelaySocket provides it through control_socket();
// tests may stand in their own.
class ControlSocket {
 public:
  virtual ~ControlSocket() = default;
  // The next text or binary message; nullopt once the connection has ended or failed.
  virtual boost::asio::awaitable<std::optional<WsMessage>> recv() = 0;
  virtual boost::asio::awaitable<dorv::Result<void>> send_binary(std::vector<std::uint8_t> data) = 0;
  virtual boost::asio::awaitable<dorv::Result<void>> ping(std::string payload) = 0;
  // Close frame with `code` and an empty reason, flush, then discard what arrives until the peer's
  // Close, the end of the connection, or `wait`.
  virtual boost::asio::awaitable<dorv::Result<void>> close(std::uint16_t code, std::chrono::milliseconds wait) = 0;
  // Ends the transport at once.
  virtual void shutdown() = 0;
};
std::shared_ptr<ControlSocket> control_socket(std::shared_ptr<RelaySocket> socket);

struct SocketTaskInputs {
  std::shared_ptr<ControlSocket> socket;
  std::shared_ptr<dorv_turn::DataPlane> data_plane;
  // The sending end of the incoming control queue; empty: incoming messages are not forwarded.
  ControlSender incoming;
  // The receiving end of the outgoing control queue.
  std::shared_ptr<ControlChannel> outgoing;
  // The ping interval's clock; null: the system clock.
  dorv::rt::Clock* clock = nullptr;
};

// Runs until the data plane closes (then: queued messages, Close 1000, up to 500 ms for the
// relay's Close), the relay ends the connection, or a send fails; always ends by marking the data
// plane lost. Needs the runtime (it spawns its event sources).
boost::asio::awaitable<void> relay_socket_task(SocketTaskInputs in);

}  // namespace dorv_session
