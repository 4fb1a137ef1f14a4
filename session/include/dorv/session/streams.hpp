// The relay stream phase of an operator session: when no QUIC path stands, every local stream
// travels inside the relay WebSocket as a relay stream — an OPEN frame naming the service, sealed
// records in frames of type 0x10 keyed per stream from the end-to-end handshake, then end frames.
// One writer task owns the socket's sending side, one pump task per stream moves its bytes, and
// the loop reads the socket, opens the device's records and hands the plain bytes to the pumps.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dorv/common/error.hpp"
#include "dorv/runtime/channel.hpp"
#include "dorv/runtime/clock.hpp"
#include "dorv/turn/channel.hpp"
#include "dorv/turn/data_plane.hpp"
#include "dorv/session/queues.hpp"
#include "dorv/session/relay_ws.hpp"

namespace dorv_session {

inline constexpr std::size_t kOutgoingCapacity = 256;
inline constexpr std::size_t kDoneCapacity = 64;
inline constexpr std::size_t kInboundCapacity = 256;
inline constexpr std::size_t kPumpBuffer = 16384;
inline constexpr std::uint32_t kMaxStreamNumber = 65535;
inline constexpr std::chrono::seconds kKeepalive{55};
inline constexpr std::chrono::milliseconds kCloseWait{500};

// One message for the relay WebSocket; `close` makes the writer send a Close frame and end;
// `ping` is a WebSocket Ping, which the peer must answer.
struct WsOut {
  enum class Kind { binary, text, close, ping };
  Kind kind = Kind::binary;
  std::vector<std::uint8_t> data;
  std::uint16_t close_code = 1000;
};
using OutQueue = dorv::rt::Channel<WsOut>;
using OutSender = QueueSender<WsOut>;
using DoneSender = QueueSender<std::uint32_t>;

// Plain bytes from the peer for the local side: `buf` from `offset` on, opened where the record
// arrived; the pump gives the buffer back to its thread's store once written.
struct InboundChunk {
  std::vector<std::uint8_t> buf;
  std::size_t offset = 0;
};

// The inbound side of one relay stream: plain chunks from the peer for the local side.
// The queue closing is a clean end only when the peer's sealed end record came. `aborted` tells
// the pump, when the queue closes, that the stream ended any other way, so the local connection is
// reset rather than closed (a short stream never looks complete); `tell_peer` that the peer does
// not know yet, so the pump sends it one end frame.
struct StreamInbound {
  std::shared_ptr<dorv::rt::Channel<InboundChunk>> ch = dorv::rt::Channel<InboundChunk>::bounded(kInboundCapacity);
  std::atomic<bool> aborted{false};
  std::atomic<bool> tell_peer{false};
};

// The first stream of a session that ended uncleanly, in words for the user: a command that
// carries one stream (stdio) reports it when its connection is reset.
class StreamFaults {
 public:
  void note(std::string text) {
    std::lock_guard lk(mu_);
    if (!first_) first_ = std::move(text);
  }
  std::optional<std::string> first() const {
    std::lock_guard lk(mu_);
    return first_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<std::string> first_;
};

// Hands the opened data record in `message` (a whole relay frame, its record opened in place as
// `data`) to the stream's pump without copying it; false when the inbound queue is closed.
boost::asio::awaitable<bool> deliver_opened(StreamInbound& inbound, std::vector<std::uint8_t> message,
                                            std::span<const std::uint8_t> data);

// The single writer of the relay socket during the relay phase: sends each queued message and
// flushes it; at the end of the queue, on a close message or a failed send, closes the WebSocket.
// `sent`, when given, counts the binary messages the peer's transport has taken.
boost::asio::awaitable<void> ws_writer_task(std::shared_ptr<RelaySocket> socket, std::shared_ptr<OutQueue> rx,
                                            std::shared_ptr<std::atomic<std::uint64_t>> sent = nullptr);

// Moves one local stream's bytes: local reads become sealed data frames (one read of at most
// 16384 bytes, one record, read into the frame's buffer and sealed there); the local end of input becomes the sealed end record and an end
// frame, after which the device's remaining data is still delivered until the device ends; device
// chunks from `inbound` are written to the local side. Every other end — a local read or write
// error, a sealing failure, an aborted inbound side — resets the local connection and, unless the
// peer already knows, sends the peer one plain end frame (no sealed end record). Reports its end
// on `done`.
struct PumpOptions {
  // After the peer's clean end, half-close the local side and keep carrying what it still sends
  // (the device side of a stream, whose service answers after the request has ended).
  bool read_after_peer_end = false;
};
boost::asio::awaitable<void> relay_stream_pump(std::uint32_t stream, LocalStreamPtr local,
                                               dorv_turn::channel::E2eSealer sealer,
                                               std::shared_ptr<StreamInbound> inbound, OutSender out,
                                               DoneSender done, PumpOptions options = {});

// The number for a new relay stream: starting at the counter, the first number not in `streams`
// (0 never; after 65535 comes 1), at most 65535 tries; the counter is left after the last number
// tried. When every number is in use the last one tried is returned (the caller must check).
template <class Map>
std::uint32_t next_stream_id(const Map& streams, std::uint32_t& counter) {
  std::uint32_t candidate = counter == 0 ? 1 : counter;
  for (std::uint32_t tries = 0; tries < kMaxStreamNumber; ++tries) {
    candidate = counter == 0 || counter > kMaxStreamNumber ? 1 : counter;
    counter = candidate < kMaxStreamNumber ? candidate + 1 : 1;
    if (streams.empty() || streams.find(candidate) == streams.end()) return candidate;
  }
  return candidate;
}

struct RelayLoopOptions {
  dorv::rt::Clock* clock = nullptr;  // the keepalive's clock; null: the system clock
  // Keepalive period and silence bound; unset: relay_bounds().
  std::optional<std::chrono::milliseconds> keepalive;
  std::optional<std::chrono::milliseconds> silence;
  std::string device;                    // the device's name, for the user's messages
  std::shared_ptr<StreamFaults> faults;  // where unclean stream ends are noted (may be null)
  // Open the first relay stream at once, before a local connection comes, for a client known to
  // connect soon: the first local connection takes it, with whatever the device sent meanwhile;
  // later ones open their own, as does the first when that stream has already failed or ended. A
  // stream nobody took ends cleanly with the loop.
  bool open_ahead = false;
};

// The relay stream phase. Success when the local streams queue ends or the data plane's owner
// closes it; an error naming the cause and the next step when the relay connection ends, fails,
// is closed by the relay or falls silent (no frame within the silence bound after a keepalive
// ping), or when a device record fails to open (the relay dropped, altered or replayed data).
// Every stream still open then is reset. Sets `lost` once the writer has ended.
boost::asio::awaitable<dorv::Result<void>> relay_stream_loop(std::shared_ptr<RelaySocket> socket,
                                               dorv_turn::channel::E2eHandshake handshake,
                                               std::shared_ptr<LocalStreamQueue> local_streams,
                                               std::string service_name,
                                               std::shared_ptr<dorv_turn::DataPlane> data_plane,
                                               RelayLoopOptions options = {});

// Text from bytes, invalid UTF-8 replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace dorv_session
