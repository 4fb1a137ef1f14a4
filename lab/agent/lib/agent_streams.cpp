/*
 * Parses service arguments and serves one paired operator connection. A single loop reads relay
 * frames and routes them to the end-to-end handshake, the data planes or the stream they name. For
 * a stream, the loop keeps the opener and decrypts incoming records, while a spawned pump owns the
 * sealer and the service connection; the two share a StreamInbound. Loop, pumps and planes send
 * through one queue drained by one writer task, and pumps report finished ids on a second queue.
 * No stream opens until the handshake is complete. UDP services are wrapped as a byte stream, so
 * the same pump carries them and TCP.
 */
#include "agent_streams.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdio>
#include <cstring>
#include <map>
#include <optional>

#include "dorv/protocol/control/frame.hpp"
#include "dorv/protocol/control/messages.hpp"
#include "dorv/protocol/control/signed.hpp"
#include "dorv/runtime/channel.hpp"
#include "dorv/runtime/task.hpp"
#include "dorv/turn/channel.hpp"
#include "dorv/turn/pinning.hpp"
#include "dp_device.hpp"
#include "e2e_device.hpp"
#include "dorv/session/relay.hpp"
#include "dorv/session/streams.hpp"
#include "dorv/session/tcp_stream.hpp"
#include "dorv/turn/udp_channel.hpp"

namespace dorv_lab_agent {

namespace asio = boost::asio;
namespace pc = dorv_protocol::control;
namespace ch = dorv_turn::channel;
namespace op = dorv_session;
namespace rt = dorv::rt;
using asio::ip::udp;

dorv::Result<ServiceTarget> parse_service_arg(std::string_view text) {
  ServiceTarget t;
  const auto eq = text.find('=');
  if (eq == std::string_view::npos || eq == 0) return dorv::Error("expected NAME=tcp:HOST:PORT, NAME=udp:HOST:PORT or NAME=deny");
  t.name = std::string(text.substr(0, eq));
  auto rest = text.substr(eq + 1);
  if (rest == "deny") {
    t.deny = true;
    return t;
  }
  if (rest.starts_with("udp:")) {
    t.udp = true;
  } else if (!rest.starts_with("tcp:")) {
    return dorv::Error("unknown service kind in " + std::string(text));
  }
  // Both accepted prefixes are four characters long, so one cut serves either kind.
  rest = rest.substr(4);
  const auto colon = rest.rfind(':');
  if (colon == std::string_view::npos) return dorv::Error("missing port in " + std::string(text));
  t.host = std::string(rest.substr(0, colon));
  const auto port_text = rest.substr(colon + 1);
  unsigned long port = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') return dorv::Error("bad port in " + std::string(text));
    port = port * 10 + static_cast<unsigned long>(c - '0');
    // Testing the range after each digit stops long input before the sum can overflow: "65536" and
    // "999999999999" both fail on their fifth digit.
    if (port > 65535) return dorv::Error("bad port in " + std::string(text));
  }
  if (port == 0) return dorv::Error("bad port in " + std::string(text));
  t.port = static_cast<std::uint16_t>(port);
  return t;
}

std::vector<std::uint8_t> pong_frame(const pc::RelayFrame& ping) {
  // The frame encoder only builds the kinds an operator sends, so the pong is laid out here.
  std::vector<std::uint8_t> out;
  out.reserve(5 + ping.payload.size());
  out.push_back(pc::FrameKind::Pong.type_byte());
  // The stream id goes out most significant byte first: 0x01020304 becomes 01 02 03 04. With the
  // type byte that makes the 5 header bytes reserved above.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>((ping.stream_id >> shift) & 0xFF));
  out.insert(out.end(), ping.payload.begin(), ping.payload.end());
  return out;
}

namespace {

// Errors come back in the result tuple instead of being thrown, which lets replies() tell a
// refused port from a closed socket.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// The service end of a "dud1" stream: each flow the operator opens gets its own UDP socket toward
// the target; replies come back as records of that flow.
class UdpServiceStream final : public dorv_turn::LocalStream {
 public:
  UdpServiceStream(asio::any_io_executor ex, udp::endpoint target)
      : ex_(std::move(ex)), target_(target), out_(dorv::rt::Channel<dorv_turn::udp::UdpRecord>::bounded(512)) {}
  ~UdpServiceStream() override { cancel(); }

  // Hands out pending_ from pos_ on, and refills it once it is used up: first with the preamble,
  // then with one record at a time. A small buffer just takes more calls; with room for 3 bytes,
  // the 4-byte preamble leaves as 3 and then 1. The preamble does not wait for a reply, so the
  // peer gets it even from a silent service.
  asio::awaitable<dorv::Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    if (pos_ == pending_.size()) {
      pending_.clear();
      pos_ = 0;
      if (!preamble_sent_) {
        pending_.insert(pending_.end(), dorv_turn::udp::kPreamble, dorv_turn::udp::kPreamble + 4);
        preamble_sent_ = true;
      } else {
        auto r = co_await out_->recv();
        // Zero bytes tell the caller that the stream has ended, which happens once cancel() has
        // closed the channel.
        if (!r) co_return std::size_t{0};
        dorv_turn::udp::encode_record(*r, pending_);
      }
    }
    const std::size_t n = std::min(buf.size(), pending_.size() - pos_);
    std::memcpy(buf.data(), pending_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }

  // The chunks need not line up with records, so bytes collect in in_. Complete records are acted
  // on at once and an incomplete tail stays for the next call.
  asio::awaitable<dorv::Result<void>> write_all(std::span<const std::uint8_t> data) override {
    in_.insert(in_.end(), data.begin(), data.end());
    std::size_t pos = 0;
    if (!seen_) {
      // Fewer than 4 bytes cannot be judged yet; they stay in in_ and the check runs again when
      // more arrive.
      if (in_.size() < 4) co_return dorv::Result<void>();
      if (std::memcmp(in_.data(), dorv_turn::udp::kPreamble, 4) != 0)
        co_return dorv::Error("peer is not a udp channel (missing preamble)");
      seen_ = true;
      pos = 4;
    }
    // A record header is two bytes of flow, one of kind and two of payload length, numbers most
    // significant byte first. 00 07, the datagram kind, 00 03 means flow 7 with 3 payload bytes,
    // so pos moves on by 8.
    while (in_.size() - pos >= 5) {
      const std::uint8_t* h = in_.data() + pos;
      const std::uint16_t flow = static_cast<std::uint16_t>((h[0] << 8) | h[1]);
      const std::size_t len = static_cast<std::size_t>((h[3] << 8) | h[4]);
      // The payload is still incomplete. pos stays on the header, so the next call parses this
      // record from its start.
      if (in_.size() - pos - 5 < len) break;
      if (h[2] == dorv_turn::udp::kKindDatagram) {
        auto& sock = flow_socket(flow);
        boost::system::error_code ec;
        // A send error is not passed on: that datagram is lost, but the stream and its other flows
        // continue.
        sock->send_to(asio::buffer(h + 5, len), target_, 0, ec);
      } else if (auto it = flows_.find(flow); it != flows_.end()) {
        // A kind other than datagram ends the flow. A later datagram with the same flow number
        // gets a fresh socket from flow_socket().
        boost::system::error_code ec;
        it->second->close(ec);
        flows_.erase(it);
      }
      pos += 5 + len;
    }
    // Consumed bytes are removed once, after the loop, because h points into in_ while records are
    // being parsed.
    in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(pos));
    co_return dorv::Result<void>();
  }

  // The end of the operator's input leaves the flow sockets open, so replies still on their way
  // can be read; cancel() is what closes them.
  asio::awaitable<dorv::Result<void>> shutdown_write() override { co_return dorv::Result<void>(); }
  // Closing the channel ends the reading side, and closing the sockets makes the receive pending
  // in replies() fail, which ends that task.
  void cancel() override {
    out_->close();
    for (auto& [id, s] : flows_) {
      boost::system::error_code ec;
      s->close(ec);
    }
    flows_.clear();
  }

 private:
  std::shared_ptr<udp::socket>& flow_socket(std::uint16_t flow) {
    // Indexing creates an empty entry for a new flow, which is filled below. Local port 0 lets the
    // system pick one, so the socket a reply arrives on identifies its flow.
    auto& s = flows_[flow];
    if (!s) {
      s = std::make_shared<udp::socket>(ex_, udp::endpoint(udp::v4(), 0));
      asio::co_spawn(ex_, replies(s, flow, out_), asio::detached);
    }
    return s;
  }
  // Static, and holding its own references to the socket and the channel, because the detached
  // task can still be running when the stream object is gone.
  static asio::awaitable<void> replies(std::shared_ptr<udp::socket> s, std::uint16_t flow,
                                       std::shared_ptr<dorv::rt::Channel<dorv_turn::udp::UdpRecord>> out) {
    std::vector<std::uint8_t> buf(65535);
    for (;;) {
      udp::endpoint from;
      auto [ec, n] = co_await s->async_receive_from(asio::buffer(buf), from, kAwait);
      // A refusal reports on an earlier send, not on this socket, so the flow keeps listening; the
      // service may start later.
      if (ec == asio::error::connection_refused) continue;
      if (ec) co_return;
      // The result of try_send is ignored: a reply the channel does not take is dropped, and
      // receiving goes on without waiting for the reader.
      dorv_turn::udp::UdpRecord r{flow, dorv_turn::udp::kKindDatagram, std::vector<std::uint8_t>(buf.begin(), buf.begin() + n)};
      (void)out->try_send(r);
    }
  }

  asio::any_io_executor ex_;
  udp::endpoint target_;
  std::shared_ptr<dorv::rt::Channel<dorv_turn::udp::UdpRecord>> out_;
  std::vector<std::uint8_t> pending_;
  std::size_t pos_ = 0;
  bool preamble_sent_ = false;
  std::vector<std::uint8_t> in_;
  bool seen_ = false;
  std::map<std::uint16_t, std::shared_ptr<udp::socket>> flows_;
};

op::WsOut frame(pc::FrameKind::Sent kind, std::uint32_t id, std::span<const std::uint8_t> payload) {
  return op::WsOut{op::WsOut::Kind::binary, pc::encode_frame(kind, id, payload), 1000};
}

}  // namespace

asio::awaitable<dorv::Result<dorv_turn::LocalStreamPtr>> connect_service(const ServiceTarget& target) {
  if (target.udp) {
    boost::system::error_code ec;
    // This parses address literals and does no name lookup, so a host name is an error for a UDP
    // service.
    auto addr = asio::ip::make_address(target.host, ec);
    if (ec) co_return dorv::Error("not an IP address: " + target.host);
    co_return dorv_turn::LocalStreamPtr(
        std::make_unique<UdpServiceStream>(co_await asio::this_coro::executor, udp::endpoint(addr, target.port)));
  }
  co_return co_await op::connect_tcp_stream(target.host, target.port);
}

namespace {

// Connects the service and runs the device side's pump for one stream.
asio::awaitable<void> run_device_stream(std::uint32_t id, ServiceTarget target, ch::E2eSealer sealer,
                                        std::shared_ptr<op::StreamInbound> inbound, op::OutSender out,
                                        op::DoneSender done) {
  // The loop has already queued Opened by now, so a failed connect is reported with End rather
  // than Reject, and the id is posted as done.
  auto conn = co_await connect_service(target);
  if (!conn.ok()) {
    auto end = frame(pc::FrameKind::End, id, {});
    (void)co_await out.send(std::move(end));
    (void)co_await done.send(id);
    co_return;
  }
  dorv_turn::LocalStreamPtr local = std::move(*conn);
  co_await op::relay_stream_pump(id, std::move(local), std::move(sealer), std::move(inbound), std::move(out),
                                 std::move(done), op::PumpOptions{.read_after_peer_end = true});
}


}  // namespace

asio::awaitable<void> serve_device_streams(std::shared_ptr<op::RelaySocket> socket, DeviceStreamsOptions options) {
  auto fail = [](std::string why) { std::fprintf(stderr, "dorv-lab-agent: session ended: %s\n", why.c_str()); };
  auto identity = dorv_turn::RawKeyIdentity::from_ed25519_seed(options.seed.bytes);
  if (!identity.ok()) co_return fail(identity.error().joined());
  auto outgoing = op::make_queue<op::WsOut>(op::kOutgoingCapacity);
  auto done = op::make_queue<std::uint32_t>(op::kDoneCapacity);
  auto writer = rt::spawn("agent writer", op::ws_writer_task(socket, outgoing.rx));
  // Empty until the first e2e_handshake message. Open frames are rejected until it is both set and
  // complete.
  std::optional<ch::E2eHandshake> hs;
  // The loop's half of a stream. inbound is shared with the pump; the opener stays here because
  // records are opened in the loop, in the order they arrive.
  struct Entry {
    std::shared_ptr<op::StreamInbound> inbound;
    ch::E2eOpener opener;
    bool ended = false;  // the sealed end record came
  };
  std::map<std::uint32_t, Entry> streams;
  DeviceDataPlanes planes(options.data_plane, options, outgoing.tx, options.status);

  for (;;) {
    // Ended pumps leave the map.
    while (auto n = done.rx->try_recv()) {
      auto it = streams.find(*n);
      // A done id may be stale: after End removed the stream, the operator can have opened the
      // same number again. An open channel marks such a newer entry, which must stay.
      if (it != streams.end() && it->second.inbound->ch->is_closed()) streams.erase(it);
    }
    auto m = co_await socket->recv();
    if (!m) break;
    if (m->kind != op::WsMessage::Kind::binary) continue;
    auto f = pc::peek_frame(m->data);
    if (!f.ok()) continue;
    const std::uint32_t id = f->stream_id;
    switch (f->kind.tag()) {
      case pc::FrameKind::Tag::Control: {
        auto msg = pc::decode_message(f->payload);
        if (!msg.ok()) break;
        if (auto* offer = msg->get<pc::ControlMessage::DpOffer>()) {
          co_await planes.on_offer(std::move(*offer));
          break;
        }
        if (auto* cands = msg->get<pc::ControlMessage::DpCandidates>()) {
          co_await planes.on_candidates(std::move(*cands));
          break;
        }
        auto* e2e = msg->get<pc::ControlMessage::E2eHandshake>();
        if (!e2e) break;
        // The first message fixes the operator key for the whole connection; a key in later
        // messages is not looked at.
        if (!hs) {
          if (!e2e->operator_key) co_return fail("the first e2e_handshake names no operator key");
          auto key = pc::decode_b64url(*e2e->operator_key);
          if (!key || key->size() != 32) co_return fail("the operator key is not 32 bytes of base64url");
          std::array<std::uint8_t, 32> k{};
          std::copy(key->begin(), key->end(), k.begin());
          auto started = start_e2e_device(*identity, k);
          if (!started.ok()) co_return fail(started.error().joined());
          hs.emplace(std::move(*started));
        }
        auto bytes = pc::decode_b64url(e2e->data);
        if (!bytes) co_return fail("e2e_handshake data is not base64url");
        if (auto fed = ch::feed_handshake(*hs, *bytes); !fed.ok()) co_return fail(fed.error().joined());
        auto out = ch::take_handshake_output(*hs);
        if (!out.ok()) co_return fail(out.error().joined());
        // A step can leave nothing to send, in which case no message goes out.
        if (!out->empty()) {
          pc::ControlMessage::E2eHandshake reply;
          reply.data = dorv_session::opkey::b64url(out->data(), out->size());
          pc::ControlMessage msg(std::move(reply));
          op::WsOut item{op::WsOut::Kind::binary, pc::encode_message(msg), 1000};
          (void)co_await outgoing.tx.send(std::move(item));
        }
        break;
      }
      case pc::FrameKind::Tag::Ping: {
        auto ping = pc::decode_frame(m->data);
        op::WsOut item{op::WsOut::Kind::binary, pong_frame(*ping), 1000};
        (void)co_await outgoing.tx.send(std::move(item));
        break;
      }
      case pc::FrameKind::Tag::Open: {
        const std::string name(f->payload.begin(), f->payload.end());
        const ServiceTarget* target = nullptr;
        // The search does not stop at a match, so if two entries share a name the later one is
        // used.
        for (const auto& s : options.services)
          if (s.name == name) target = &s;
        // Only a denied service gets its own reason. An unknown name, an unfinished handshake and
        // an id already in use are all answered with kUnknownService.
        if (!target || target->deny || !hs || !hs->complete || streams.count(id)) {
          const std::string why = target && target->deny ? "unauthorized_service" : std::string(kUnknownService);
          auto item = frame(pc::FrameKind::Reject, id, pc::as_bytes(why));
          (void)co_await outgoing.tx.send(std::move(item));
          break;
        }
        auto chan = ch::derive_channel(*hs, static_cast<std::uint16_t>(id & 0xFFFF));
        if (!chan.ok()) {
          auto item = frame(pc::FrameKind::Reject, id, pc::as_bytes("no_keys"));
          (void)co_await outgoing.tx.send(std::move(item));
          break;
        }
        auto [sealer, opener] = std::move(*chan).split();
        auto inbound = std::make_shared<op::StreamInbound>();
        streams.emplace(id, Entry{inbound, std::move(opener), false});
        // Opened must be queued before the pump starts. Both use the same queue, so the operator
        // sees it ahead of the stream's data, or of the End from a failed connect.
        auto item = frame(pc::FrameKind::Opened, id, {});
        (void)co_await outgoing.tx.send(std::move(item));
        auto t = rt::spawn("agent stream", run_device_stream(id, *target, std::move(sealer), inbound, outgoing.tx, done.tx));
        (void)t;
        break;
      }
      case pc::FrameKind::Tag::Data: {
        auto it = streams.find(id);
        if (it == streams.end()) break;
        auto record = std::span<std::uint8_t>(m->data).subspan(pc::kFrameHeader);
        auto rec = ch::open_in_place(it->second.opener, record);
        if (!rec.ok()) {
          // The flags are set before the channel closes, so a pump woken by the close finds them.
          // A record that does not open ends this stream; the connection goes on.
          it->second.inbound->aborted = true;
          it->second.inbound->tell_peer = true;
          it->second.inbound->ch->close();
          streams.erase(it);
          break;
        }
        if (rec->kind == ch::kKindData) {
          // Moving a vector keeps its heap buffer, so a view into the record stays valid. Delivery
          // is awaited here, so no further frame is read from the relay until it returns.
          auto message = std::move(m->data);
          (void)co_await op::deliver_opened(*it->second.inbound, std::move(message), rec->data);
        } else {
          // The entry stays after the sealed end record, so that an End frame following it finds
          // ended set and is not taken for a cut.
          it->second.ended = true;
          it->second.inbound->ch->close();
        }
        break;
      }
      case pc::FrameKind::Tag::End: {
        auto it = streams.find(id);
        if (it == streams.end()) break;
        // The End frame itself is not sealed. Without the sealed end record before it, the stream
        // counts as cut short and the pump sees aborted.
        if (!it->second.ended) it->second.inbound->aborted = true;
        it->second.inbound->ch->close();
        streams.erase(it);
        break;
      }
      default:
        break;
    }
  }
  // The operator's connection is gone: every stream still open was cut, so its service connection
  // is reset rather than closed as if the request had been whole.
  for (auto& [id, e] : streams) {
    if (!e.ended) e.inbound->aborted = true;
    e.inbound->ch->close();
  }
  streams.clear();
  // Detaches the planes so that their QUIC paths outlive this connection, and drops their sender.
  // The loop's own sender goes next, while pumps still hold copies for their last frames.
  planes.release();
  outgoing.tx.reset();
  done.tx.reset();
  // Nobody reads finished ids after the loop, so the receiving end is closed instead of being left
  // for pumps to fill.
  done.rx->close();
  (void)co_await writer.join();
}

}  // namespace dorv_lab_agent
