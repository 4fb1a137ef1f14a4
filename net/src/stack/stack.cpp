/*
 * Ends TCP, UDP and other IP traffic from a packet device in userspace and hands it out through
 * Stack::accept. device_loop feeds packets to lwIP, whose input hooks call Core::take: UDP and
 * other protocols are handled there, while TCP goes on into lwIP, with listeners opened on demand.
 * Outgoing packets wait in out_ for the writer coroutine, and the timers coroutine drives lwIP's
 * timeouts and the expiry of idle UDP flows. lwIP's state is global, so one Core runs per process,
 * and its code and the connection objects must all run on the same executor without overlapping.
 */
#include "dorv/net/stack.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <tuple>

#include "dorv/common/log.hpp"
#include "stack/packet.hpp"

extern "C" {
#include "lwip/init.h"
#include "lwip/ip.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"
#include "lwip/timeouts.h"
}

namespace asio = boost::asio;
using asio::use_awaitable;
using namespace asio::experimental::awaitable_operators;

namespace dorv_net::stack {
namespace {

constexpr const char* kTarget = "dorv_net::stack";
constexpr std::size_t kAcceptQueue = 1024;
constexpr std::size_t kOutQueue = 8192;
constexpr std::size_t kUdpQueue = 256;
constexpr auto kUdpIdle = std::chrono::seconds(30);
constexpr auto kTimerTick = std::chrono::milliseconds(100);
// Failed device reads in a row after which the device loop ends rather than spin on a dead device.
constexpr int kMaxDeviceFailures = 10;

// A wake-up for one waiter on the stack's executor.
class Notify {
 public:
  explicit Notify(asio::any_io_executor ex) : t_(ex) {}
  // A wake() with nobody waiting leaves no trace. Callers therefore change the state first, then
  // wake, and waiters test the state in a loop around wait().
  asio::awaitable<void> wait() {
    // Setting the expiry also cancels a wait already pending, which is one reason why a Notify can
    // serve a single waiter.
    t_.expires_at(asio::steady_timer::time_point::max());
    boost::system::error_code ec;
    // wake() ends the wait with operation_aborted; redirected into ec, it does not throw.
    co_await t_.async_wait(asio::redirect_error(use_awaitable, ec));
  }
  void wake() { t_.cancel(); }

 private:
  asio::steady_timer t_;
};

// lwIP keeps addresses in network byte order, so the bytes are copied as they lie.
packet::IpAddr to_ip(const ip_addr_t& a) {
  packet::IpAddr out;
  if (IP_IS_V6_VAL(a)) {
    out.v6 = true;
    std::memcpy(out.bytes.data(), ip_2_ip6(&a)->addr, 16);
  } else {
    std::memcpy(out.bytes.data(), &ip_2_ip4(&a)->addr, 4);
  }
  return out;
}

asio::ip::address to_asio(const packet::IpAddr& a) {
  if (a.v6) {
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), a.bytes.data(), 16);
    return asio::ip::address_v6(b);
  }
  asio::ip::address_v4::bytes_type b;
  std::memcpy(b.data(), a.bytes.data(), 4);
  return asio::ip::address_v4(b);
}

using FlowKey = std::tuple<packet::IpAddr, std::uint16_t, packet::IpAddr, std::uint16_t>;
// IpAddr has no ordering, so the fields are compared one by one. The family of the second address
// is left out, since both ends of a packet share it.
struct KeyLess {
  bool operator()(const FlowKey& a, const FlowKey& b) const {
    auto t = [](const FlowKey& k) {
      return std::tie(std::get<0>(k).v6, std::get<0>(k).bytes, std::get<1>(k), std::get<2>(k).bytes,
                      std::get<3>(k));
    };
    return t(a) < t(b);
  }
};

// Shared by a UdpFlow, which owns it, and the Core's map, which holds it weakly. Once ended is
// set, datagrams already queued can still be received, but the flow takes no new ones.
struct UdpState {
  explicit UdpState(asio::any_io_executor ex) : notify(ex) {}
  FlowKey key;
  std::deque<std::vector<std::uint8_t>> queue;
  bool ended = false;
  dorv::rt::Clock::time_point last{};
  Notify notify;
};

// Set by Stack::create and cleared by ~Core. The lwIP hooks read it without the mutex.
Core* g_core = nullptr;
std::mutex g_core_mu;

// lwIP's time in milliseconds. It keeps running across stacks (lwIP is set up once per process and
// its timers hold absolute due times): each stack continues from the last value the previous one
// read, at the pace of its own clock.
std::uint32_t g_lwip_last_ms = 0;
std::int64_t g_lwip_offset_ms = 0;

std::int64_t clock_ms(const dorv::rt::Clock& c) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(c.now().time_since_epoch()).count();
}

}  // namespace

// lwIP holds a raw pointer to this as the callback argument, so that must be cleared before the
// State goes. pcb is null as soon as lwIP has freed the connection or it has been detached.
struct TcpConn::State {
  explicit State(asio::any_io_executor ex) : rx_notify(ex), tx_notify(ex) {}
  tcp_pcb* pcb = nullptr;
  std::deque<pbuf*> rx;
  std::size_t rx_offset = 0;  // into rx.front()
  bool fin = false;
  std::optional<err_t> error;
  Notify rx_notify;
  Notify tx_notify;
  ~State() {
    for (pbuf* p : rx) pbuf_free(p);
  }
};

// Stack, the running coroutines and the connection objects share ownership of the Core.
// Connections waiting in accepted_ point back at it, a cycle that stop() breaks by clearing the
// queue.
class Core : public std::enable_shared_from_this<Core> {
 public:
  Core(asio::any_io_executor ex, PacketDevicePtr dev, StackOptions opts)
      : ex_(ex),
        dev_(std::move(dev)),
        opts_(opts),
        clock_(opts.clock ? *opts.clock : dorv::rt::system_clock()),
        accept_notify_(ex),
        out_notify_(ex),
        timers_stop_(ex),
        loop_stop_(ex) {}

  asio::any_io_executor ex_;
  PacketDevicePtr dev_;
  StackOptions opts_;
  dorv::rt::Clock& clock_;
  netif netif_{};
  std::map<std::uint16_t, tcp_pcb*> listeners_;
  std::deque<Accepted> accepted_;
  Notify accept_notify_;
  std::deque<std::vector<std::uint8_t>> out_;
  Notify out_notify_;
  // End the timer loop's and the device loop's sleeps on the clock when the stack stops (a manual
  // clock may never move again).
  Notify timers_stop_;
  Notify loop_stop_;
  std::map<FlowKey, std::weak_ptr<UdpState>, KeyLess> udp_;
  bool ended_ = false;
  bool stopping_ = false;
  std::optional<dorv::Error> failure_;

  // The value wraps after 2^32 milliseconds, which lwIP allows for by comparing times through
  // their difference.
  std::uint32_t lwip_now() {
    auto v = static_cast<std::uint32_t>(clock_ms(clock_) + g_lwip_offset_ms);
    g_lwip_last_ms = v;
    return v;
  }

  void start() {
    // If the last stack stopped at 5000 and this clock reads 200, the offset is 4800 and lwIP's
    // time goes on from 5000. It is set before the lwIP calls below, as those may ask for the
    // time.
    g_lwip_offset_ms = std::int64_t{g_lwip_last_ms} - clock_ms(clock_);
    static std::once_flag once;
    std::call_once(once, [] { lwip_init(); });
    ip4_addr_t any4{};
    netif_add(&netif_, &any4, &any4, &any4, this, &Core::netif_init, &ip_input);
    netif_set_up(&netif_);
    netif_set_link_up(&netif_);
    netif_set_default(&netif_);
    // Each coroutine takes a copy and so keeps the Core alive until it returns. shared_from_this
    // also means that this cannot run from the constructor.
    auto self = shared_from_this();
    asio::co_spawn(ex_, device_loop(self), asio::detached);
    asio::co_spawn(ex_, writer(self), asio::detached);
    asio::co_spawn(ex_, timers(self), asio::detached);
  }

  void stop() {
    // Set before anything is woken, so that the loops find it when they resume and leave.
    stopping_ = true;
    dev_->cancel();
    // From here on ended_ is set, so emit drops whatever segments the closes and aborts below
    // produce.
    finish();
    out_notify_.wake();
    timers_stop_.wake();
    loop_stop_.wake();
    // Flows nobody took hold the core; connections still open end with an error now, so their
    // tasks wind down instead of waiting on a device that is gone.
    accepted_.clear();
    for (auto& [port, pcb] : listeners_) tcp_close(pcb);
    listeners_.clear();
    while (tcp_active_pcbs) tcp_abort(tcp_active_pcbs);
    while (tcp_tw_pcbs) drop_time_wait(tcp_tw_pcbs);
  }

  // Runs when the last owner lets go. A connection object still held therefore keeps g_core set,
  // and Stack::create refuses a new stack until it is gone.
  ~Core() {
    netif_remove(&netif_);
    std::lock_guard lock(g_core_mu);
    // A Core that create turned away because another one is running ends up here too and must
    // leave the other's entry alone.
    if (g_core == this) g_core = nullptr;
  }

  // Ends accept() and the UDP flows, once, whether the device ended or the stack stops. Open TCP
  // connections are left for stop() to abort.
  void finish() {
    if (ended_) return;
    ended_ = true;
    accept_notify_.wake();
    for (auto& [k, w] : udp_) {
      if (auto s = w.lock()) {
        s->ended = true;
        s->notify.wake();
      }
    }
  }

  static err_t netif_init(netif* n) {
    auto* core = static_cast<Core*>(n->state);
    n->mtu = static_cast<u16_t>(core->opts_.mtu);
    n->output = &Core::output4;
    n->output_ip6 = &Core::output6;
    n->flags = 0;
    n->name[0] = 'd';
    n->name[1] = 'v';
    return ERR_OK;
  }

  static err_t emit(netif* n, pbuf* p) {
    auto* core = static_cast<Core*>(n->state);
    if (core->ended_ || core->out_.size() >= kOutQueue) return ERR_OK;  // a lost packet, as on a wire
    std::vector<std::uint8_t> bytes(p->tot_len);
    // lwIP still owns p and may need it for a retransmission, so the whole chain, tot_len bytes,
    // is copied.
    pbuf_copy_partial(p, bytes.data(), p->tot_len, 0);
    core->send_packet(std::move(bytes));
    return ERR_OK;
  }
  static err_t output4(netif* n, pbuf* p, const ip4_addr_t*) { return emit(n, p); }
  static err_t output6(netif* n, pbuf* p, const ip6_addr_t*) { return emit(n, p); }

  void send_packet(std::vector<std::uint8_t> bytes) {
    if (ended_ || out_.size() >= kOutQueue) return;
    out_.push_back(std::move(bytes));
    out_notify_.wake();
  }

  void push(Accepted a) {
    accepted_.push_back(std::move(a));
    accept_notify_.wake();
  }

  // When the device loop has ended, packets still queued are written before the coroutine leaves;
  // after stop() they are not.
  static asio::awaitable<void> writer(std::shared_ptr<Core> self) {
    while (!self->stopping_) {
      if (self->out_.empty()) {
        if (self->ended_) break;
        co_await self->out_notify_.wait();
        continue;
      }
      // Moved into the coroutine's frame, so the bytes stay valid while the write is pending,
      // whatever happens to out_.
      auto bytes = std::move(self->out_.front());
      self->out_.pop_front();
      auto r = co_await self->dev_->write_packet(bytes);
      if (!r.ok()) DORV_LOG_DEBUG(kTarget, "packet write failed: {}", r.error().message());
    }
  }

  static asio::awaitable<void> timers(std::shared_ptr<Core> self) {
    while (!self->stopping_) {
      // Whichever side finishes first cancels the other.
      co_await (self->clock_.sleep_for(kTimerTick) || self->timers_stop_.wait());
      if (self->stopping_) break;
      sys_check_timeouts();
      self->expire_udp();
    }
  }

  void expire_udp() {
    auto now = clock_.now();
    for (auto it = udp_.begin(); it != udp_.end();) {
      auto s = it->second.lock();
      // An entry goes when its flow object is gone, has ended or was idle for kUdpIdle. In the
      // last case the flow is told, and its recv() returns nullopt after the queue is drained.
      if (!s || s->ended || now - s->last >= kUdpIdle) {
        if (s) {
          s->ended = true;
          s->notify.wake();
        }
        it = udp_.erase(it);
      } else {
        ++it;
      }
    }
  }

  static asio::awaitable<void> device_loop(std::shared_ptr<Core> self) {
    std::vector<std::uint8_t> buf(self->opts_.mtu);
    int failures = 0;
    while (!self->stopping_) {
      auto r = co_await self->dev_->read_packet(buf);
      if (self->stopping_) break;
      if (!r.ok()) {
        if (++failures >= kMaxDeviceFailures) {
          self->failure_ = std::move(r).error().context("the packet device keeps failing");
          DORV_LOG_ERROR(kTarget, "{}", self->failure_->message());
          break;
        }
        // The factor doubles from 1 up to 128 and the pause is capped at one second. With a
        // backoff of 10 ms the pauses run 10, 20, 40 up to 640 ms, then 1 s twice, and the tenth
        // failure ends the loop.
        auto wait = self->opts_.failure_backoff * (1 << std::min(failures - 1, 7));
        const auto pause = std::min<std::chrono::milliseconds>(wait, std::chrono::seconds(1));
        co_await (self->clock_.sleep_for(pause) || self->loop_stop_.wait());
        continue;
      }
      failures = 0;
      // A read of zero bytes means that the device has ended, which leaves failure_ unset. It also
      // keeps input() from indexing an empty packet.
      if (*r == 0) break;
      self->input({buf.data(), *r});
    }
    self->finish();
    // The writer may be asleep on an empty queue and has to see ended_ to leave.
    self->out_notify_.wake();
  }

  void input(std::span<const std::uint8_t> bytes) {
    int version = bytes[0] >> 4;
    if (version != 4 && version != 6) {
      push(NotIp{bytes.size()});
      return;
    }
    // PBUF_RAM gives one contiguous buffer, which take() relies on when it reads the packet
    // through p->payload and p->len.
    pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(bytes.size()), PBUF_RAM);
    if (!p) return;
    pbuf_take(p, bytes.data(), static_cast<u16_t>(bytes.size()));
    // The hooks take UDP and the rest; TCP goes on into lwIP.
    if (netif_.input(p, &netif_) != ERR_OK) pbuf_free(p);
  }

  // The hook's half: returns true when it took the packet.
  bool take(pbuf* p, bool v6) {
    // The result decides who owns p: on true it has been freed here, on false lwIP goes on with
    // it. Packets that do not parse, or whose destination the filter rejects, count as taken, so
    // lwIP does not see them.
    std::span<const std::uint8_t> bytes(static_cast<const std::uint8_t*>(p->payload), p->len);
    auto ip = packet::parse_ip(bytes);
    if (!ip || (opts_.accepts && !opts_.accepts(to_asio(ip->destination)))) {
      pbuf_free(p);
      return true;
    }
    if (ip->protocol == 6) {
      // Let lwIP take this destination as its own; a SYN to a new port gets a listener first.
      if (v6) {
        ip_addr_t a;
        IP_ADDR6(&a, 0, 0, 0, 0);
        std::memcpy(ip_2_ip6(&a)->addr, ip->destination.bytes.data(), 16);
        ip6_addr_copy(*ip_2_ip6(&netif_.ip6_addr[0]), *ip_2_ip6(&a));
        IP_SET_TYPE_VAL(netif_.ip6_addr[0], IPADDR_TYPE_V6);
        // lwIP accepts packets only for addresses in a valid state, so the state is set along with
        // the address.
        netif_.ip6_addr_state[0] = IP6_ADDR_PREFERRED;
      } else {
        std::memcpy(&ip_2_ip4(&netif_.ip_addr)->addr, ip->destination.bytes.data(), 4);
      }
      // The ports and flags are read by hand, which needs the full 20-byte TCP header.
      if (ip->payload.size() >= 20) {
        std::uint16_t port = static_cast<std::uint16_t>(ip->payload[2] << 8 | ip->payload[3]);
        std::uint8_t flags = ip->payload[13];
        // SYN without ACK marks the first segment of a new connection.
        if ((flags & 0x02) && !(flags & 0x10)) {
          const std::uint16_t source_port = static_cast<std::uint16_t>(ip->payload[0] << 8 | ip->payload[1]);
          // Must happen before lwIP sees the SYN, because it searches TIME-WAIT connections before
          // listeners.
          end_time_wait(ip->destination, port, ip->source, source_port);
          listen_on(port);
        }
      }
      return false;
    }
    if (ip->protocol == 17) {
      if (auto udp = packet::parse_udp(*ip)) deliver_udp(*ip, *udp);
      pbuf_free(p);
      return true;
    }
    OtherPacket o;
    o.protocol = ip->protocol;
    o.source = to_asio(ip->source);
    o.destination = to_asio(ip->destination);
    o.payload.assign(ip->payload.begin(), ip->payload.end());
    // The packet may sit in the Core's own queue, so a strong pointer in the callback would keep
    // the Core alive through itself.
    std::weak_ptr<Core> weak = weak_from_this();
    // The reply travels the other way, so the destination becomes its source.
    auto src = ip->destination;
    auto dst = ip->source;
    auto proto = ip->protocol;
    o.reply = [weak, src, dst, proto](std::span<const std::uint8_t> payload) -> dorv::Result<void> {
      auto core = weak.lock();
      if (!core || core->ended_) return dorv::Error("the stack has stopped");
      std::size_t head = src.v6 ? 40 : 20;
      if (payload.size() + head > core->opts_.mtu) return dorv::Error("reply larger than the MTU");
      core->send_packet(packet::build_ip(src, dst, proto, payload));
      return dorv::Ok{};
    };
    // ip's payload points into p, so this has to follow the copy above.
    pbuf_free(p);
    if (accepted_.size() < kAcceptQueue) push(std::move(o));
    return true;
  }

  // Finds the flow for the address and port pair, or starts one and queues it for accept(), then
  // copies the datagram in. Datagrams are dropped when the accept queue is full for a new flow or
  // the flow's own queue is full.
  void deliver_udp(const packet::IpPacket& ip, const packet::UdpDatagram& d) {
    FlowKey key{ip.source, d.source_port, ip.destination, d.destination_port};
    auto now = clock_.now();
    auto it = udp_.find(key);
    std::shared_ptr<UdpState> st = it == udp_.end() ? nullptr : it->second.lock();
    if (!st || st->ended) {
      if (accepted_.size() >= kAcceptQueue) return;
      st = std::make_shared<UdpState>(ex_);
      st->key = key;
      // May replace the entry of an ended flow whose object still exists; ~UdpFlow checks for that
      // before it erases.
      udp_[key] = st;
      push(std::make_unique<UdpFlow>(shared_from_this(), st, Endpoint{to_asio(ip.destination), d.destination_port},
                                     Endpoint{to_asio(ip.source), d.source_port}));
    }
    // A datagram that is dropped below still counts as activity and postpones the expiry.
    st->last = now;
    if (st->queue.size() >= kUdpQueue) return;
    st->queue.emplace_back(d.payload.begin(), d.payload.end());
    st->notify.wake();
  }

  // A new connection from the port of one that this side closed first. The local kernel reuses a
  // client port as soon as its own side is closed, while lwIP would keep the old connection in
  // TIME-WAIT for two minutes, answering each SYN with a bare ACK (or a reset) and ignoring the
  // client's resets: the new connection hung until then. Over this link, from the local kernel,
  // no stray segment of the old connection can still arrive, so the old one gives way at once.
  void end_time_wait(const packet::IpAddr& local, std::uint16_t local_port, const packet::IpAddr& remote,
                     std::uint16_t remote_port) {
    for (tcp_pcb* pcb = tcp_tw_pcbs; pcb; pcb = pcb->next) {
      if (pcb->local_port == local_port && pcb->remote_port == remote_port && to_ip(pcb->local_ip) == local &&
          to_ip(pcb->remote_ip) == remote) {
        // The search has to stop here, since pcb is freed and its next pointer with it.
        drop_time_wait(pcb);
        return;
      }
    }
  }

  // Frees a TIME-WAIT connection (nothing is sent). lwIP tells nobody, so a connection object that
  // still holds it learns here that it is gone, rather than use freed memory later.
  static void drop_time_wait(tcp_pcb* pcb) {
    if (auto* st = static_cast<TcpConn::State*>(pcb->callback_arg)) {
      st->pcb = nullptr;
      st->error = ERR_CLSD;
      st->rx_notify.wake();
      st->tx_notify.wake();
    }
    tcp_abort(pcb);
  }

  // One listener per port serves all destination addresses and stays open until stop(), so later
  // connections to the port find it ready.
  void listen_on(std::uint16_t port) {
    if (listeners_.count(port)) return;
    tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_ANY);
    if (!pcb) return;
    if (tcp_bind(pcb, IP_ANY_TYPE, port) != ERR_OK) {
      tcp_close(pcb);
      return;
    }
    // On success lwIP replaces pcb with a smaller listening one and frees the original; on failure
    // pcb is still ours to close.
    tcp_pcb* l = tcp_listen_with_backlog(pcb, 255);
    if (!l) {
      tcp_close(pcb);
      return;
    }
    // lwIP passes this argument to on_accept, which takes it back as the Core.
    tcp_arg(l, this);
    tcp_accept(l, &Core::on_accept);
    listeners_[port] = l;
  }

  static err_t on_accept(void* arg, tcp_pcb* pcb, err_t err) {
    auto* core = static_cast<Core*>(arg);
    if (err != ERR_OK || !pcb) return ERR_VAL;
    if (core->ended_ || core->accepted_.size() >= kAcceptQueue) {
      tcp_abort(pcb);
      // Tells lwIP that the pcb has been freed inside the callback and must not be touched again.
      return ERR_ABRT;
    }
    core->push(std::make_unique<TcpConn>(core->shared_from_this(), pcb));
    return ERR_OK;
  }
};

namespace {
// With no stack running the answer is false, and lwIP treats the packet by its own rules.
bool hook(pbuf* p, bool v6) {
  Core* core = g_core;
  if (!core) return false;
  return core->take(p, v6);
}
}  // namespace

// ---- TCP ----

namespace {
// lwIP's receive callback. Returning ERR_OK takes over p, so each path frees it or queues it. A
// null p means that the peer has closed its sending side.
err_t on_recv(void* arg, tcp_pcb* pcb, pbuf* p, err_t err) {
  auto* st = static_cast<TcpConn::State*>(arg);
  if (!st) {
    if (p) pbuf_free(p);
    return ERR_OK;
  }
  if (!p) {
    st->fin = true;
    // Both ends are closed: lwIP keeps the connection in TIME-WAIT and then frees it without a
    // callback, so the connection object lets go of it now (nothing is left to send or receive).
    if (pcb && pcb->state == TIME_WAIT) {
      tcp_arg(pcb, nullptr);
      tcp_recv(pcb, nullptr);
      tcp_sent(pcb, nullptr);
      tcp_err(pcb, nullptr);
      st->pcb = nullptr;
    }
  } else if (err != ERR_OK) {
    pbuf_free(p);
    return ERR_OK;
  } else {
    // The queue is bounded by the TCP window, because read_some reopens that only for bytes the
    // reader has taken.
    st->rx.push_back(p);
  }
  st->rx_notify.wake();
  return ERR_OK;
}
// Acknowledged data has freed room in the send buffer, which write_all may be waiting for.
err_t on_sent(void* arg, tcp_pcb*, u16_t) {
  if (auto* st = static_cast<TcpConn::State*>(arg)) st->tx_notify.wake();
  return ERR_OK;
}
void on_err(void* arg, err_t err) {
  auto* st = static_cast<TcpConn::State*>(arg);
  if (!st) return;
  st->pcb = nullptr;  // lwIP has freed it
  st->error = err;
  st->rx_notify.wake();
  st->tx_notify.wake();
}
dorv::Error tcp_error(err_t e) {
  return dorv::Error(e == ERR_RST ? "connection reset by the local program" : "connection aborted");
}
}  // namespace

TcpConn::TcpConn(std::shared_ptr<Core> core, void* raw) : core_(std::move(core)) {
  auto* pcb = static_cast<tcp_pcb*>(raw);
  // Shared rather than held in place, so that a read or write still suspended keeps its state when
  // the TcpConn is destroyed.
  st_ = std::make_shared<State>(core_->ex_);
  st_->pcb = pcb;
  local_ = {to_asio(to_ip(pcb->local_ip)), pcb->local_port};
  remote_ = {to_asio(to_ip(pcb->remote_ip)), pcb->remote_port};
  // Replaces the argument inherited from the listener, which is the Core, before the callbacks
  // that expect a State are set.
  tcp_arg(pcb, st_.get());
  tcp_recv(pcb, on_recv);
  tcp_sent(pcb, on_sent);
  tcp_err(pcb, on_err);
  // Small writes go out at once instead of waiting for earlier data to be acknowledged.
  tcp_nagle_disable(pcb);
}

// The pcb can live on in lwIP while the close completes, so it must forget the State and the
// callbacks first.
TcpConn::~TcpConn() {
  if (tcp_pcb* pcb = st_->pcb) {
    tcp_arg(pcb, nullptr);
    tcp_recv(pcb, nullptr);
    tcp_sent(pcb, nullptr);
    tcp_err(pcb, nullptr);
    // tcp_close fails when there is no memory for the FIN; aborting frees the pcb in any case.
    if (tcp_close(pcb) != ERR_OK) tcp_abort(pcb);
    st_->pcb = nullptr;
  }
}

// Hands out queued data first, so bytes that arrived before a FIN or an error are still delivered.
// A result of 0 for a non-empty buffer means the end of the stream.
asio::awaitable<dorv::Result<std::size_t>> TcpConn::read_some(std::span<std::uint8_t> buf) {
  auto st = st_;
  while (st->rx.empty()) {
    // Tested before pcb, because on_recv also clears pcb when a connection ends normally in
    // TIME-WAIT.
    if (st->fin) co_return std::size_t{0};
    if (st->error || !st->pcb) co_return tcp_error(st->error.value_or(ERR_ABRT));
    co_await st->rx_notify.wait();
  }
  std::size_t n = 0;
  while (n < buf.size() && !st->rx.empty()) {
    pbuf* p = st->rx.front();
    // rx_offset marks how much of the front buffer was read earlier. With buffers of 600 and 700
    // bytes and room for 1000, the first is freed and the second stays with an offset of 400.
    std::size_t left = p->tot_len - st->rx_offset;
    std::size_t take = std::min(left, buf.size() - n);
    pbuf_copy_partial(p, buf.data() + n, static_cast<u16_t>(take), static_cast<u16_t>(st->rx_offset));
    n += take;
    st->rx_offset += take;
    if (st->rx_offset == p->tot_len) {
      st->rx.pop_front();
      st->rx_offset = 0;
      pbuf_free(p);
    }
  }
  // Opens the receive window again by what was read; without it the peer would stall once the
  // window is full.
  if (st->pcb) tcp_recved(st->pcb, static_cast<u16_t>(n));
  co_return n;
}

// Done when lwIP has accepted all the data, not when the peer has acknowledged it. The caller's
// buffer must stay valid until then, as the coroutine reads from it after each wait.
asio::awaitable<dorv::Result<void>> TcpConn::write_all(std::span<const std::uint8_t> data) {
  auto st = st_;
  while (!data.empty()) {
    // Tested again in each round, since the connection can be lost during a wait.
    if (st->error || !st->pcb) co_return tcp_error(st->error.value_or(ERR_ABRT));
    std::size_t room = tcp_sndbuf(st->pcb);
    if (room == 0 || tcp_sndqueuelen(st->pcb) >= TCP_SND_QUEUELEN - 1) {
      co_await st->tx_notify.wait();
      continue;
    }
    std::size_t n = std::min({room, data.size(), std::size_t{0xffff}});
    // With the copy flag lwIP keeps its own copy, so the caller may reuse the buffer after the
    // call ends.
    err_t e = tcp_write(st->pcb, data.data(), static_cast<u16_t>(n), TCP_WRITE_FLAG_COPY);
    if (e == ERR_MEM) {
      // Sends what is already queued, since only its acknowledgement frees memory and wakes this
      // coroutine.
      tcp_output(st->pcb);
      co_await st->tx_notify.wait();
      continue;
    }
    if (e != ERR_OK) co_return dorv::Error("the stack refused the data");
    data = data.subspan(n);
    tcp_output(st->pcb);
  }
  co_return dorv::Ok{};
}

// Closes the sending side alone, so reading goes on. kWouldBlock means that the connection is
// intact and the caller can try again later.
dorv::Result<void> TcpConn::shutdown_write() {
  if (st_->error || !st_->pcb) return tcp_error(st_->error.value_or(ERR_ABRT));
  if (tcp_shutdown(st_->pcb, 0, 1) != ERR_OK) return dorv::Error("no room for the FIN yet", kWouldBlock);
  tcp_output(st_->pcb);
  return dorv::Ok{};
}

// The state is updated by hand because on_err is detached first. Waiting reads and writes then
// fail, though a read still returns data already queued.
void TcpConn::abort() {
  if (tcp_pcb* pcb = st_->pcb) {
    tcp_arg(pcb, nullptr);
    tcp_err(pcb, nullptr);
    st_->pcb = nullptr;
    st_->error = ERR_ABRT;
    tcp_abort(pcb);
    st_->rx_notify.wake();
    st_->tx_notify.wake();
  }
}

// ---- UDP ----

UdpFlow::UdpFlow(std::shared_ptr<Core> core, std::shared_ptr<void> state, Endpoint local, Endpoint remote)
    : core_(std::move(core)), st_(std::move(state)), local_(std::move(local)), remote_(std::move(remote)) {}

UdpFlow::~UdpFlow() {
  auto* st = static_cast<UdpState*>(st_.get());
  st->ended = true;
  auto it = core_->udp_.find(st->key);
  // A newer flow may have taken over the key; its entry must stay.
  if (it != core_->udp_.end() && it->second.lock().get() == st) core_->udp_.erase(it);
}

// Keeps its own reference to the state, so the flow object may go away during the wait. Queued
// datagrams are returned even after the flow has ended.
asio::awaitable<std::optional<std::vector<std::uint8_t>>> UdpFlow::recv() {
  auto keep = st_;
  auto* st = static_cast<UdpState*>(keep.get());
  while (st->queue.empty()) {
    if (st->ended) co_return std::nullopt;
    co_await st->notify.wait();
  }
  auto d = std::move(st->queue.front());
  st->queue.pop_front();
  co_return d;
}

// Ends a waiting recv() once the queue is empty. The next datagram with the same addresses and
// ports starts a new flow.
void UdpFlow::cancel() {
  auto* st = static_cast<UdpState*>(st_.get());
  st->ended = true;
  st->notify.wake();
}

dorv::Result<void> UdpFlow::send(std::span<const std::uint8_t> payload) {
  auto* st = static_cast<UdpState*>(st_.get());
  if (st->ended || core_->ended_) return dorv::Error("the UDP flow has ended");
  // The key is written from the peer's side: src is the remote end, so the reply below swaps the
  // two.
  const auto& [src, sport, dst, dport] = st->key;
  // The IP header plus 8 bytes of UDP: 40 + 8 or 20 + 8.
  std::size_t head = src.v6 ? 48 : 28;
  if (payload.size() + head > core_->opts_.mtu) return dorv::Error("datagram larger than the MTU");
  st->last = core_->clock_.now();
  core_->send_packet(packet::build_udp(dst, dport, src, sport, payload));
  return dorv::Ok{};
}

// ---- Stack ----

dorv::Result<std::unique_ptr<Stack>> Stack::create(asio::any_io_executor ex, PacketDevicePtr device,
                                                  StackOptions opts) {
  // 1280 is the smallest MTU that IPv6 permits, and lwIP's packet lengths have 16 bits.
  if (opts.mtu < 1280 || opts.mtu > 65535) return dorv::Error("invalid MTU " + std::to_string(opts.mtu));
  auto core = std::make_shared<Core>(ex, std::move(device), opts);
  {
    std::lock_guard lock(g_core_mu);
    if (g_core) return dorv::Error("a userspace network stack is already running in this process");
    // Must be set before start(), because lwIP reaches the Core's clock and interface through it.
    g_core = core.get();
  }
  core->start();
  return std::unique_ptr<Stack>(new Stack(core));
}

// Calls straight into lwIP, so it must run on the stack's executor.
Stack::~Stack() { core_->stop(); }

// Items queued before the end are still handed out; nullopt follows when none are left. failure()
// then holds an error if the device was given up, and nothing after a normal end.
asio::awaitable<std::optional<Accepted>> Stack::accept() {
  auto core = core_;
  while (core->accepted_.empty()) {
    if (core->ended_) co_return std::nullopt;
    co_await core->accept_notify_.wait();
  }
  auto a = std::move(core->accepted_.front());
  core->accepted_.pop_front();
  co_return a;
}

std::optional<dorv::Error> Stack::failure() const { return core_->failure_; }

}  // namespace dorv_net::stack

extern "C" {
// A result of 1 tells lwIP that the packet has been consumed.
int dorv_lwip_ip4_input(struct pbuf* p, struct netif*) { return dorv_net::stack::hook(p, false) ? 1 : 0; }
int dorv_lwip_ip6_input(struct pbuf* p, struct netif*) { return dorv_net::stack::hook(p, true) ? 1 : 0; }
// Sends all outgoing traffic through the stack's one interface, whatever the address.
struct netif* dorv_lwip_route(void) {
  dorv_net::stack::Core* core = dorv_net::stack::g_core;
  return core ? &core->netif_ : nullptr;
}
// Only called from lwIP, on the running stack's executor.
u32_t sys_now(void) {
  dorv_net::stack::Core* core = dorv_net::stack::g_core;
  // Between stacks time stands still at the last value read, so it does not jump back.
  return core ? core->lwip_now() : dorv_net::stack::g_lwip_last_ms;
}
}
