/*
 * Multiplexes many UDP flows over one byte stream. Going out, records pass through a bounded queue
 * to the stream object, which turns them into bytes when its transport reads from it. Coming in,
 * bytes written to the stream are cut back into records and passed to a background task, which
 * puts payloads on the queue of the flow named by their id. Opening a flow, closing it and the
 * background task share the flow table and take its mutex. Full queues drop records instead of
 * blocking.
 */
#include "dorv/turn/udp_channel.hpp"

#include <cerrno>
#include <cstring>
#include <string>

#include "dorv/runtime/task.hpp"

namespace dorv_turn::udp {

namespace asio = boost::asio;

namespace {

dorv::Error broken_pipe() { return dorv::os_error(EPIPE); }
dorv::Error invalid_data(std::string text) { return dorv::Error(std::move(text), "InvalidData"); }

}  // namespace

// The header holds the flow id, the kind and the payload length, with both numbers high byte
// first: flow 258 with 3 payload bytes starts 1, 2, kind, 0, 3. The payload must fit in 16 bits,
// or the written length would disagree with the bytes after it.
void encode_record(const UdpRecord& r, std::vector<std::uint8_t>& out) {
  const auto len = static_cast<std::uint16_t>(r.payload.size());
  const std::uint8_t h[kRecordHeader] = {static_cast<std::uint8_t>(r.flow >> 8), static_cast<std::uint8_t>(r.flow),
                                         r.kind, static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
  out.insert(out.end(), h, h + kRecordHeader);
  out.insert(out.end(), r.payload.begin(), r.payload.end());
}

// True means queued, false means the queue was full, and an error means the stream side is gone.
dorv::Result<bool> RecordSender::try_send(UdpRecord r) const {
  if (tx_.closed()) return broken_pipe();
  if (tx_.try_send(r)) return true;
  // The queue may have closed since the first check, so a refusal is reported as full only if it
  // is still open.
  if (tx_.closed()) return broken_pipe();
  return false;
}

bool RecordSender::receiver_gone() const { return tx_.closed(); }

std::string fmt_udp_error(UdpChannelError e) {
  switch (e) {
    case UdpChannelError::Closed:
      return "udp channel closed";
    case UdpChannelError::TooManyFlows:
      return "too many udp flows on this channel (" + std::to_string(kMaxFlows) + ")";
  }
  return {};
}

UdpChannelStream::UdpChannelStream(std::shared_ptr<dorv::rt::Channel<UdpRecord>> out,
                                   dorv::rt::QueueSender<UdpRecord> in_tx)
    : out_rx_(std::move(out)), in_tx_(std::move(in_tx)) {
  out_buf_.reserve(kOutBatch);
}

// Closing the queue lets senders and open_flow see that nobody will read their records any more.
UdpChannelStream::~UdpChannelStream() { out_rx_->close(); }

void UdpChannelStream::copy_out(std::span<std::uint8_t> buf, std::size_t& n) {
  n = std::min(buf.size(), out_buf_.size() - out_pos_);
  std::memcpy(buf.data(), out_buf_.data() + out_pos_, n);
  out_pos_ += n;
  // The buffer is reset only once fully read. With 10 bytes pending and a 4-byte reader, calls
  // yield 4, 4 and 2, and the last one clears it.
  if (out_pos_ == out_buf_.size()) {
    out_buf_.clear();
    out_pos_ = 0;
  }
}

// Leftover bytes go first, then the preamble, then new records. A result of 0 for a non-empty
// buffer means end of stream.
asio::awaitable<dorv::Result<std::size_t>> UdpChannelStream::fill_outgoing(std::span<std::uint8_t> buf) {
  std::size_t n = 0;
  if (buf.empty()) co_return n;
  if (out_pos_ < out_buf_.size()) {
    copy_out(buf, n);
    co_return n;
  }
  if (!preamble_sent_) {
    out_buf_.insert(out_buf_.end(), kPreamble, kPreamble + 4);
    preamble_sent_ = true;
    copy_out(buf, n);
    co_return n;
  }
  // Only the first record is waited for. Others already queued join the batch, which may pass
  // kOutBatch by part of one record because the size is checked before each is added.
  auto first = co_await out_rx_->recv();
  if (!first) co_return n;  // every sender gone: end of stream
  encode_record(*first, out_buf_);
  while (out_buf_.size() < kOutBatch) {
    auto more = out_rx_->try_recv();
    if (!more) break;
    encode_record(*more, out_buf_);
  }
  copy_out(buf, n);
  co_return n;
}

// A chunk may end anywhere, so bytes are collected in in_buf_ and only whole records are taken. If
// 12 bytes hold a record with a 4-byte payload, 9 are used and 3 wait for the next call.
dorv::Result<void> UdpChannelStream::read_record(std::span<const std::uint8_t> chunk) {
  if (!in_tx_) return broken_pipe();
  in_buf_.insert(in_buf_.end(), chunk.begin(), chunk.end());
  std::size_t pos = 0;
  if (!preamble_seen_) {
    if (in_buf_.size() < 4) return {};
    if (std::memcmp(in_buf_.data(), kPreamble, 4) != 0)
      return invalid_data("peer is not a udp channel (missing preamble)");
    preamble_seen_ = true;
    pos = 4;
  }
  for (;;) {
    if (in_buf_.size() - pos < kRecordHeader) break;
    const std::uint8_t* h = in_buf_.data() + pos;
    const std::uint16_t flow = static_cast<std::uint16_t>((h[0] << 8) | h[1]);
    const std::uint8_t kind = h[2];
    const std::size_t len = static_cast<std::size_t>((h[3] << 8) | h[4]);
    if (kind != kKindDatagram && kind != kKindClosed)
      return invalid_data("udp channel: unknown record kind " + std::to_string(kind));
    // The header check above keeps this subtraction from going below zero.
    if (in_buf_.size() - pos - kRecordHeader < len) break;
    UdpRecord r{flow, kind, std::vector<std::uint8_t>(h + kRecordHeader, h + kRecordHeader + len)};
    if (in_tx_.closed()) return broken_pipe();
    (void)in_tx_.try_send(r);  // a full queue drops the record
    pos += kRecordHeader + len;
  }
  in_buf_.erase(in_buf_.begin(), in_buf_.begin() + static_cast<std::ptrdiff_t>(pos));
  return {};
}

asio::awaitable<dorv::Result<std::size_t>> UdpChannelStream::read_some(std::span<std::uint8_t> buf) {
  co_return co_await fill_outgoing(buf);
}

asio::awaitable<dorv::Result<void>> UdpChannelStream::write_all(std::span<const std::uint8_t> data) {
  co_return read_record(data);
}

// With the sender dropped, flow_task drains the queue and then ends, closing the remaining flows.
// Later writes fail with a broken pipe.
asio::awaitable<dorv::Result<void>> UdpChannelStream::shutdown_write() {
  in_tx_.reset();
  co_return dorv::Result<void>();
}

void UdpChannelStream::cancel() {
  out_rx_->close();
  in_tx_.reset();
}

UdpFlow::UdpFlow(std::uint16_t id, std::shared_ptr<PayloadQueue> rx, RecordSender tx, std::shared_ptr<UdpFlowTable> flows)
    : id_(id), rx_(std::move(rx)), tx_(std::move(tx)), flows_(std::move(flows)) {}

// The flow held so far is closed first, so its table entry goes and the peer is told. The
// moved-from object has no table left, so its own close does nothing.
UdpFlow& UdpFlow::operator=(UdpFlow&& o) noexcept {
  if (this != &o) {
    close();
    id_ = o.id_;
    rx_ = std::move(o.rx_);
    tx_ = std::move(o.tx_);
    flows_ = std::move(o.flows_);
  }
  return *this;
}

UdpFlow::~UdpFlow() { close(); }

// A null flows_ marks a flow as already closed, so repeated calls are harmless. The closed record
// goes out even if the entry was already removed, but is lost if the queue is full.
void UdpFlow::close() {
  if (!flows_) return;
  std::shared_ptr<PayloadQueue> entry;
  {
    std::lock_guard lk(flows_->mu);
    auto it = flows_->flows.find(id_);
    // Only our own entry: after a wrap the id may belong to a newer flow.
    if (it != flows_->flows.end() && it->second == rx_) {
      entry = std::move(it->second);
      flows_->flows.erase(it);
    }
  }
  if (entry) entry->close();
  (void)tx_.try_send(UdpRecord{id_, kKindClosed, {}});
  tx_.reset();
  flows_.reset();
  rx_.reset();
}

std::variant<UdpFlow, UdpChannelError> open_flow(const std::shared_ptr<UdpFlowTable>& flows, const RecordSender& tx) {
  if (tx.receiver_gone()) return UdpChannelError::Closed;
  std::lock_guard lk(flows->mu);
  if (flows->flows.size() > kMaxFlows - 1) return UdpChannelError::TooManyFlows;
  std::uint16_t id = flows->next_id;
  // Ids follow the last one given out, skipping 0 and ids in use: after 65535 comes 1 if it is
  // free. The flow limit must leave some id free, or this loop would not end.
  do {
    id = static_cast<std::uint16_t>(id + 1);
  } while (id == 0 || flows->flows.count(id));
  flows->next_id = id;
  auto q = PayloadQueue::bounded(kFlowCapacity);
  flows->flows.emplace(id, q);
  return UdpFlow(id, q, tx, flows);
}

// Only an oversized payload or a closed channel is an error. A datagram dropped by a full queue
// still counts as success, as with UDP itself.
dorv::Result<void> send_datagram(const RecordSender& tx, std::uint16_t flow, std::span<const std::uint8_t> payload) {
  if (payload.size() > kMaxPayload)
    return dorv::Error("datagram of " + std::to_string(payload.size()) + " bytes exceeds " + std::to_string(kMaxPayload),
                       "InvalidInput");
  auto sent = tx.try_send(UdpRecord{flow, kKindDatagram, std::vector<std::uint8_t>(payload.begin(), payload.end())});
  if (!sent.ok()) return std::move(sent).error();
  return {};
}

asio::awaitable<void> flow_task(std::shared_ptr<dorv::rt::Channel<UdpRecord>> incoming,
                                std::shared_ptr<UdpFlowTable> flows) {
  for (;;) {
    auto r = co_await incoming->recv();
    if (!r) break;
    // The lock is released at the end of each pass, so it is not held while waiting for the next
    // record.
    std::lock_guard lk(flows->mu);
    auto it = flows->flows.find(r->flow);
    if (r->kind == kKindClosed) {
      if (it != flows->flows.end()) {
        it->second->close();
        flows->flows.erase(it);
      }
    } else if (it != flows->flows.end()) {
      (void)it->second->try_send(r->payload);  // full or abandoned: dropped
    }
  }
  std::map<std::uint16_t, std::shared_ptr<PayloadQueue>> all;
  {
    std::lock_guard lk(flows->mu);
    // Taking the whole map out lets the queues be closed without holding the lock.
    all.swap(flows->flows);
  }
  for (auto& [id, q] : all) q->close();
}

UdpChannel start_channel() {
  auto out = dorv::rt::make_queue<UdpRecord>(kOutgoingCapacity);
  auto in = dorv::rt::make_queue<UdpRecord>(kIncomingCapacity);
  auto flows = std::make_shared<UdpFlowTable>();
  UdpChannel ch;
  ch.stream = std::make_unique<UdpChannelStream>(out.rx, std::move(in.tx));
  ch.flows = flows;
  ch.tx = RecordSender(std::move(out.tx));
  auto t = dorv::rt::spawn("udp channel", flow_task(in.rx, flows));
  (void)t;
  return ch;
}

}  // namespace dorv_turn::udp
