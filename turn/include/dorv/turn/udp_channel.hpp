// The UDP-over-stream channel: any number of UDP flows (at most 64 at a time) over one reliable
// byte stream, datagram boundaries kept. Each direction of the carrying stream is the preamble
// "dud1" and then records: flow id (u16 BE), kind (1 datagram, 2 flow closed), length (u16 BE),
// payload. Nothing is retransmitted or acknowledged here, and no producer ever waits: a datagram
// that meets a full queue is dropped.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "dorv/common/error.hpp"
#include "dorv/runtime/queue.hpp"
#include "dorv/turn/local_stream.hpp"

namespace dorv_turn::udp {

inline constexpr char kPreamble[4] = {'d', 'u', 'd', '1'};
inline constexpr std::uint8_t kKindDatagram = 1;
inline constexpr std::uint8_t kKindClosed = 2;
inline constexpr std::size_t kRecordHeader = 5;
inline constexpr std::size_t kMaxPayload = 65535;
inline constexpr std::size_t kMaxFlows = 64;
inline constexpr std::size_t kOutgoingCapacity = 512;
inline constexpr std::size_t kIncomingCapacity = 512;
inline constexpr std::size_t kFlowCapacity = 256;
inline constexpr std::size_t kOutBatch = 16384;

struct UdpRecord {
  std::uint16_t flow = 0;
  std::uint8_t kind = 0;
  std::vector<std::uint8_t> payload;
};

// Appends the wire form of `r` (header and payload; the payload must fit in 16 bits).
void encode_record(const UdpRecord& r, std::vector<std::uint8_t>& out);

// A sending end of the outgoing record queue; copies share one count.
class RecordSender {
 public:
  RecordSender() = default;
  explicit RecordSender(dorv::rt::QueueSender<UdpRecord> tx) : tx_(std::move(tx)) {}
  // Never waits: false when the queue is full (the record is dropped); an error (broken pipe) when
  // the receiving side is gone.
  dorv::Result<bool> try_send(UdpRecord r) const;
  bool receiver_gone() const;
  explicit operator bool() const { return static_cast<bool>(tx_); }
  void reset() { tx_.reset(); }

 private:
  dorv::rt::QueueSender<UdpRecord> tx_;
};

using PayloadQueue = dorv::rt::Channel<std::vector<std::uint8_t>>;

struct UdpFlowTable {
  std::mutex mu;
  std::map<std::uint16_t, std::shared_ptr<PayloadQueue>> flows;
  std::uint16_t next_id = 0;
};

// The channel's face toward the carrying stream: reading gives the bytes for the peer, writing
// takes the bytes the peer sent.
class UdpChannelStream final : public LocalStream {
 public:
  // `out`: the records for the peer, which this face receives (and closes when it goes); `in_tx`:
  // a sender of the records the peer sent.
  UdpChannelStream(std::shared_ptr<dorv::rt::Channel<UdpRecord>> out, dorv::rt::QueueSender<UdpRecord> in_tx);
  ~UdpChannelStream() override;

  boost::asio::awaitable<dorv::Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override;
  boost::asio::awaitable<dorv::Result<void>> write_all(std::span<const std::uint8_t> data) override;
  boost::asio::awaitable<dorv::Result<void>> shutdown_write() override;
  void cancel() override;

  // The steps behind read_some and write_all, usable without a coroutine in tests.
  boost::asio::awaitable<dorv::Result<std::size_t>> fill_outgoing(std::span<std::uint8_t> buf);
  dorv::Result<void> read_record(std::span<const std::uint8_t> chunk);

 private:
  void copy_out(std::span<std::uint8_t> buf, std::size_t& n);
  std::vector<std::uint8_t> out_buf_;
  std::size_t out_pos_ = 0;
  bool preamble_sent_ = false;
  std::shared_ptr<dorv::rt::Channel<UdpRecord>> out_rx_;
  std::vector<std::uint8_t> in_buf_;
  bool preamble_seen_ = false;
  dorv::rt::QueueSender<UdpRecord> in_tx_;
};

enum class UdpChannelError { Closed, TooManyFlows };
std::string fmt_udp_error(UdpChannelError e);

// One flow of one local UDP peer. Dropping it closes the flow and tells the peer.
class UdpFlow {
 public:
  UdpFlow(std::uint16_t id, std::shared_ptr<PayloadQueue> rx, RecordSender tx, std::shared_ptr<UdpFlowTable> flows);
  UdpFlow(UdpFlow&&) noexcept = default;
  UdpFlow& operator=(UdpFlow&&) noexcept;
  UdpFlow(const UdpFlow&) = delete;
  UdpFlow& operator=(const UdpFlow&) = delete;
  ~UdpFlow();

  std::uint16_t id() const { return id_; }
  const RecordSender& tx() const { return tx_; }
  // The next datagram the peer sent on this flow; nullopt once the flow is over.
  boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>> recv() { return rx_->recv(); }
  // The flow's payload queue, for a task that only receives (it ends when the flow closes).
  std::shared_ptr<PayloadQueue> receiver() const { return rx_; }

 private:
  void close();
  std::uint16_t id_ = 0;
  std::shared_ptr<PayloadQueue> rx_;
  RecordSender tx_;
  std::shared_ptr<UdpFlowTable> flows_;
};

struct UdpChannel {
  std::unique_ptr<UdpChannelStream> stream;
  std::shared_ptr<UdpFlowTable> flows;
  RecordSender tx;
};

// Creates the queues, the table and the stream face and spawns the flow task on the runtime.
UdpChannel start_channel();
// A new flow with the next free id, or the error's text ("udp channel closed", "too many udp flows
// on this channel (64)").
std::variant<UdpFlow, UdpChannelError> open_flow(const std::shared_ptr<UdpFlowTable>& flows, const RecordSender& tx);
// Queues one datagram without waiting; a full queue drops it and still succeeds.
dorv::Result<void> send_datagram(const RecordSender& tx, std::uint16_t flow, std::span<const std::uint8_t> payload);

// The consumer of the incoming records: hands payloads to their flows, ends every flow at the end.
boost::asio::awaitable<void> flow_task(std::shared_ptr<dorv::rt::Channel<UdpRecord>> incoming,
                                       std::shared_ptr<UdpFlowTable> flows);

}  // namespace dorv_turn::udp
