/*
 * Drives a TURN client over one datagram connection: a state machine decides what to send, and the
 * coroutines here bring it input and time and carry out its output. A caller creates the client,
 * calls listen() to start the receive and timer tasks, then asks for a binding or an allocation. A
 * request changes the state machine under the core's mutex, collects what is to be sent, sends it
 * with the mutex released and waits on a channel for the answer. Peer data passes through a queue
 * to the relay connection. Closing waits for the release before it stops the tasks.
 */
#include <sodium.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/multiple_exceptions.hpp>

#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "dorv/common/log.hpp"
#include "dorv/runtime/channel.hpp"
#include "dorv/runtime/runtime.hpp"
#include "dorv/runtime/sync.hpp"
#include "dorv/runtime/task.hpp"
#include "dorv/turn/demux.hpp"
#include "dorv/turn/turn.hpp"
#include "dorv/turn/turn_client.hpp"
#include "dorv/turn/udp_socket.hpp"
#include "dorv/turn/turn_config.hpp"
#include "dorv/turn/turn_tls.hpp"

namespace dorv_turn {

using boost::asio::awaitable;
namespace rt = dorv::rt;
using Transmit = stun::TurnClient::Transmit;

namespace detail {

constexpr const char* kLog = "turn::io";
// Used only where next_burst takes a single datagram; the batch receives fill the burst
// themselves.
constexpr std::size_t kRecvBuffer = 4096;
// Datagrams from the server taken in one wake.
constexpr std::size_t kRecvBurst = 64;

template <class T>
using Slot = std::shared_ptr<rt::Channel<T>>;

// Shared by the client, its relay connections and the two tasks. The tasks hold this core and not
// the TurnClient, so the client's destructor can run while they wait.
struct TurnCore {
  TurnCore(stun::ClientConfig cfg, std::shared_ptr<DatagramConn> c, rt::Clock& clk)
      : sm(std::move(cfg), [](std::span<std::uint8_t> out) { randombytes_buf(out.data(), out.size()); }),
        conn(std::move(c)),
        clock(clk) {}

  std::mutex mu;
  // Guarded by `mu`. Whatever feeds it input, time or a request calls collect() under the same
  // lock, or its events and datagrams would stay inside until some later call.
  stun::TurnClient sm;
  std::shared_ptr<DatagramConn> conn;
  // Held by reference, so the clock must outlive the core and with it both tasks.
  rt::Clock& clock;
  SocketAddr turn_server;
  // Waiters by the id start_binding gave, so several binding requests can be under way at once.
  std::map<std::uint64_t, Slot<dorv::Result<SocketAddr>>> bindings;
  // Null when no allocation is in progress; a single slot, which is why allocate() refuses a
  // second call meanwhile.
  Slot<dorv::Result<SocketAddr>> allocating;
  // One channel for each close that waits. They are closed, not sent to, when the release is over.
  std::vector<Slot<int>> releasing;
  Slot<demux::Datagram> peer_q = rt::Channel<demux::Datagram>::bounded(demux::kQueueCapacity);
  // Room for one is enough: a kick only makes the timer task read the deadline again, so a second
  // one pending would add nothing.
  Slot<int> kick = rt::Channel<int>::bounded(1);
  std::vector<demux::Datagram> peer_run;  // peer data collected in one pass
  // Set when the receive loop ends on an error; from then on requests are refused with this
  // reason.
  std::optional<dorv::Error> failed;
  bool listening = false;
  // What the timer task waits for: the deadline it read last (none: only a kick wakes it).
  std::optional<decltype(sm.next_timeout())::value_type> timer_at;
  rt::Task<void> reader, timer;

  // Under `mu`: hands the state machine's events to their waiters and gives what is to be sent.
  // Outside the timer task the timer is woken, since its next deadline may have moved.
  std::vector<Transmit> collect(bool wake_timer = true) {
    while (auto e = sm.poll_event()) {
      if (auto* b = std::get_if<stun::TurnClient::BindingDone>(&*e)) {
        auto it = bindings.find(b->id);
        // No one waits for this id any more, so the result is dropped.
        if (it == bindings.end()) continue;
        dorv::Result<SocketAddr> r = b->mapped.ok() ? dorv::Result<SocketAddr>(to_socket_addr(*b->mapped))
                                                    : dorv::Result<SocketAddr>(b->mapped.error());
        // The channel has room for one and gets one answer, as the entry is erased right after;
        // the answer keeps there even if the waiter has not reached its recv() yet.
        it->second->try_send(r);
        bindings.erase(it);
      } else if (auto* a = std::get_if<stun::TurnClient::AllocateDone>(&*e)) {
        if (!allocating) continue;
        dorv::Result<SocketAddr> r = a->relayed.ok() ? dorv::Result<SocketAddr>(to_socket_addr(*a->relayed))
                                                     : dorv::Result<SocketAddr>(a->relayed.error());
        allocating->try_send(r);
        allocating.reset();
      } else if (auto* p = std::get_if<stun::TurnClient::PeerData>(&*e)) {
        peer_run.push_back(demux::Datagram{std::move(p->data), to_socket_addr(p->from)});
      } else {
        // What remains is the end of the allocation. Peer data collected before it is queued
        // first, because the queue is closed just below.
        queue_peer_run();
        for (auto& r : releasing) r->close();
        releasing.clear();
        peer_q->close();
      }
    }
    queue_peer_run();
    std::vector<Transmit> out;
    while (auto t = sm.poll_transmit()) out.push_back(std::move(*t));
    // Only a deadline earlier than the one the timer waits for needs it woken: a datagram that
    // leaves the timers as they were (as nearly all peer data does) costs no wake of another task.
    if (wake_timer) {
      auto next = sm.next_timeout();
      // With the timer waiting for 500 ms, a new deadline of 200 ms kicks it, while one of 800 ms
      // does not: the timer wakes at 500, then reads 800 as its next deadline.
      if (next && (!timer_at || *next < *timer_at)) {
        int one = 1;
        kick->try_send(one);
      }
    }
    return out;
  }

  // Under `mu`: the peer data of one pass into the queue under one lock of its own; a full queue
  // drops what does not fit.
  void queue_peer_run() {
    if (peer_run.empty()) return;
    peer_q->try_send_many(peer_run);
    peer_run.clear();
  }

  // Under `mu`: the connection is finished; every waiter hears why.
  void fail_all(const dorv::Error& e) {
    // A relay receive that finds the queue closed looks here under `mu`, and so reports this error
    // instead of a plain "TURN allocation closed".
    failed = e;
    for (auto& [id, ch] : bindings) {
      dorv::Result<SocketAddr> r = e;
      ch->try_send(r);
    }
    bindings.clear();
    if (allocating) {
      dorv::Result<SocketAddr> r = e;
      allocating->try_send(r);
      allocating.reset();
    }
    for (auto& r : releasing) r->close();
    releasing.clear();
    peer_q->close();
  }
};

// Sends in the order given, joining only neighbours with the same destination. For datagrams to A,
// A, B the first two leave as one batch and the third by send_to. Call it without `mu`, since a
// send may wait.
awaitable<void> send_all(std::shared_ptr<TurnCore> core, std::vector<Transmit> out) {
  std::vector<std::uint8_t> run;
  std::vector<std::size_t> sizes;
  for (std::size_t i = 0; i < out.size();) {
    const SocketAddr to = to_socket_addr(out[i].to);
    // A run to one address on a plain UDP socket leaves in offloaded batches, on a stream to the
    // server in one write.
    std::size_t j = i + 1;
    while (j < out.size() && out[j].to == out[i].to) ++j;
    if (j - i > 1) {
      auto socket = core->conn->send_socket(to);
      run.clear();
      sizes.clear();
      for (std::size_t k = i; k < j; ++k) {
        // The batch calls take the datagrams back to back, with `sizes` marking where each one
        // ends.
        run.insert(run.end(), out[k].bytes.begin(), out[k].bytes.end());
        sizes.push_back(out[k].bytes.size());
      }
      if (socket) co_await socket->send_batch(to, run, sizes);
      else co_await core->conn->send_batch_to(run, sizes, to);
      i = j;
      continue;
    }
    for (; i < j; ++i) {
      auto r = co_await core->conn->send_to(out[i].bytes, to);
      if (!r) DORV_LOG_DEBUG(kLog, "send to {} failed: {}", out[i].to.to_string(), r.error().message());
    }
  }
}

// The next datagrams from the server: a burst from the demultiplexer's queue or the TLS stream's
// frames in one wake, else one datagram.
awaitable<dorv::Result<void>> next_burst(DatagramConn& conn, std::vector<std::uint8_t>& buf,
                                         std::vector<Datagram>& burst) {
  if (auto* queue = conn.as<demux::ChannelConn>()) co_return co_await queue->recv_batch(burst, kRecvBurst);
  if (auto* stream = conn.as<TurnTlsConn>()) co_return co_await stream->recv_batch(burst, kRecvBurst);
  auto r = co_await conn.recv_from(buf);
  if (!r) co_return std::move(r).error();
  burst.push_back(Datagram{take_payload(std::span(buf.data(), r->size)), r->from});
  co_return dorv::Ok{};
}

// Runs until the connection fails for good or the task is aborted. It brings the answers that the
// waiting requests and closes depend on, so nothing may stop it while one of them waits.
awaitable<void> receive_loop(std::shared_ptr<TurnCore> core) {
  std::vector<std::uint8_t> buf(kRecvBuffer);
  std::vector<Datagram> burst;
  burst.reserve(kRecvBurst);
  for (;;) {
    burst.clear();
    auto r = co_await next_burst(*core->conn, buf, burst);
    if (!r) {
      // A passing error leaves the connection in use: the waiters are not told and the next
      // receive follows.
      if (is_transient_recv_error(r.error())) continue;
      std::lock_guard lk(core->mu);
      core->fail_all(r.error().context("TURN connection failed"));
      co_return;
    }
    // Declared outside the locked block so that the send below runs after `mu` is released; a
    // mutex held across a co_await would block the other users of the core for the whole wait.
    std::vector<Transmit> out;
    {
      // The whole burst under one lock, its peer data queued together.
      std::lock_guard lk(core->mu);
      const auto now = core->clock.now();
      for (auto& d : burst) core->sm.handle_input(d.payload, to_stun_addr(d.from), now);
      out = core->collect();
    }
    // The payloads are given back only after handle_input has read them, and before a send that
    // may wait.
    for (auto& d : burst) give_payload(std::move(d.payload));
    if (!out.empty()) co_await send_all(core, std::move(out));
  }
}

// Sleeps until the state machine's next deadline or a kick, lets it act on the time, and starts
// again with a fresh deadline.
awaitable<void> timer_loop(std::shared_ptr<TurnCore> core) {
  using namespace boost::asio::experimental::awaitable_operators;
  for (;;) {
    std::optional<rt::Clock::time_point> deadline;
    {
      std::lock_guard lk(core->mu);
      deadline = core->sm.next_timeout();
      // Stored under the same lock as the read. A collect() that runs before the wait below begins
      // compares with this value, and its kick stays in the channel until the wait takes it.
      core->timer_at = deadline;
    }
    if (deadline) {
      try {
        co_await (core->clock.sleep_until(*deadline) || core->kick->recv());
      } catch (const boost::asio::multiple_exceptions& e) {
        // Both waits were cancelled at once (the task was aborted): end as a cancelled task.
        std::rethrow_exception(e.first_exception());
      }
    } else {
      // Without a deadline there is nothing to sleep for; the first deadline to appear sends the
      // kick, as `timer_at` is empty.
      co_await core->kick->recv();
    }
    std::vector<Transmit> out;
    {
      std::lock_guard lk(core->mu);
      // Also runs after a kick, when no deadline may be due yet.
      core->sm.handle_timeout(core->clock.now());
      // No kick from here: the top of the loop reads the new deadline anyway.
      out = core->collect(false);
    }
    if (!out.empty()) co_await send_all(core, std::move(out));
  }
}

// Starts the release and gives the channel that closes when it is over (nothing when there is no
// allocation to release).
Slot<int> start_release(TurnCore& core, std::vector<Transmit>& out) {
  std::lock_guard lk(core.mu);
  // After a failure the receive loop has ended, so no answer could end a wait.
  if (core.failed || core.sm.state() == stun::TurnClient::State::Closed) return nullptr;
  // A release already under way counts too: a second close gets its own channel and waits for the
  // same end, without starting the release again.
  bool held = core.sm.state() == stun::TurnClient::State::Allocated ||
              core.sm.state() == stun::TurnClient::State::Releasing;
  Slot<int> done;
  if (held) {
    done = rt::Channel<int>::bounded(1);
    // Added before collect(), which may already deliver the end of the release; the channel is
    // then closed when the caller comes to wait on it.
    core.releasing.push_back(done);
  }
  if (core.sm.state() != stun::TurnClient::State::Releasing) core.sm.release(core.clock.now());
  out = core.collect();
  return done;
}

}  // namespace detail

using detail::TurnCore;

// Checks the addresses and the connection and builds the core. Nothing is sent and no task starts
// until listen().
dorv::Result<std::shared_ptr<TurnClient>> TurnClient::create(TurnClientConfig config, rt::Clock& clock) {
  auto stun_server = parse_socket_addr(config.stun_server);
  if (!stun_server) return std::move(stun_server).error().context("invalid STUN server address");
  auto turn_server = parse_socket_addr(config.turn_server);
  if (!turn_server) return std::move(turn_server).error().context("invalid TURN server address");
  if (!config.conn) return dorv::Error("TURN client needs a datagram connection");
  stun::ClientConfig cfg;
  cfg.stun_server = to_stun_addr(*stun_server);
  cfg.turn_server = to_stun_addr(*turn_server);
  cfg.username = std::move(config.username);
  cfg.password = std::move(config.password);
  cfg.realm = std::move(config.realm);
  cfg.software = std::move(config.software);
  cfg.rto = config.rto;
  auto core = std::make_shared<TurnCore>(std::move(cfg), std::move(config.conn), clock);
  core->turn_server = *turn_server;
  return std::make_shared<TurnClient>(std::move(core));
}

TurnClient::TurnClient(std::shared_ptr<TurnCore> core) : core_(std::move(core)) {}

// Stops the tasks, which would otherwise keep the core alive and go on running. It sends no
// release, since a destructor cannot wait for one; that is the work of close().
TurnClient::~TurnClient() {
  std::lock_guard lk(core_->mu);
  core_->reader.abort();
  core_->timer.abort();
}

// Must come before a request, because only the receive loop started here reads the answers. It
// works once per client, as the flag is not set back.
dorv::Result<void> TurnClient::listen() {
  if (!rt::Runtime::current()) return dorv::Error("TURN client needs a running runtime");
  {
    std::lock_guard lk(core_->mu);
    if (core_->listening) return dorv::Error("TURN client is already listening");
    // Set before the lock is let go for the spawns, so that a second call made meanwhile is
    // refused.
    core_->listening = true;
  }
  // Spawned outside the lock: a new task may start running at once on this thread.
  auto reader = rt::spawn("turn receive loop", detail::receive_loop(core_));
  auto timer = rt::spawn("turn timers", detail::timer_loop(core_));
  std::lock_guard lk(core_->mu);
  core_->reader = std::move(reader);
  core_->timer = std::move(timer);
  return {};
}

awaitable<dorv::Result<SocketAddr>> TurnClient::send_binding_request() {
  auto ch = rt::Channel<dorv::Result<SocketAddr>>::bounded(1);
  std::vector<Transmit> out;
  {
    std::lock_guard lk(core_->mu);
    if (core_->failed) co_return *core_->failed;
    std::uint64_t id = core_->sm.start_binding(core_->clock.now());
    // Registered under the lock that started the request and before anything is sent, so an answer
    // cannot arrive ahead of its waiter.
    core_->bindings[id] = ch;
    out = core_->collect();
  }
  co_await detail::send_all(core_, std::move(out));
  auto r = co_await ch->recv();
  if (!r) co_return dorv::Error("TURN client is closed");
  co_return std::move(*r);
}

awaitable<dorv::Result<std::shared_ptr<RelayConn>>> TurnClient::allocate() {
  auto ch = rt::Channel<dorv::Result<SocketAddr>>::bounded(1);
  std::vector<Transmit> out;
  {
    std::lock_guard lk(core_->mu);
    if (core_->failed) co_return *core_->failed;
    if (core_->allocating) co_return dorv::Error("TURN allocation already in progress");
    // In place before collect() runs, which drops an allocation result when this slot is empty.
    core_->allocating = ch;
    core_->sm.start_allocate(core_->clock.now());
    out = core_->collect();
  }
  co_await detail::send_all(core_, std::move(out));
  auto r = co_await ch->recv();
  if (!r) co_return dorv::Error("TURN client is closed");
  if (!r->ok()) co_return std::move(*r).error();
  // The relay connection holds the client, which therefore lives at least as long as the relay
  // does.
  co_return std::make_shared<RelayConn>(shared_from_this(), r->value());
}

awaitable<dorv::Result<void>> TurnClient::close() {
  // A receive on the relay connection ends now, not once the server has answered the release.
  core_->peer_q->close();
  std::vector<Transmit> out;
  auto done = detail::start_release(*core_, out);
  co_await detail::send_all(core_, std::move(out));
  if (done) (void)co_await done->recv();
  std::lock_guard lk(core_->mu);
  // Only now, after the wait: the receive loop had to stay alive to bring the answer that ends the
  // release.
  core_->reader.abort();
  core_->timer.abort();
  core_->peer_q->close();
  co_return dorv::Ok{};
}

RelayConn::RelayConn(std::shared_ptr<TurnClient> client, SocketAddr relayed)
    : client_(std::move(client)), relayed_(relayed) {}

// Nothing to connect: the peer is named with each send_to.
awaitable<dorv::Result<void>> RelayConn::connect(SocketAddr) { co_return dorv::Ok{}; }

awaitable<dorv::Result<std::size_t>> RelayConn::recv(std::span<std::uint8_t> buf) {
  auto r = co_await recv_from(buf);
  if (!r) co_return std::move(r).error();
  co_return r->size;
}

awaitable<dorv::Result<Received>> RelayConn::recv_from(std::span<std::uint8_t> buf) {
  auto item = co_await client_->core_->peer_q->recv();
  if (!item) {
    std::lock_guard lk(client_->core_->mu);
    if (client_->core_->failed) co_return *client_->core_->failed;
    co_return io_error("TURN allocation closed", kConnClosed);
  }
  // A payload larger than `buf` is cut: 1500 bytes received into a buffer of 1200 give a size of
  // 1200, and the other 300 are lost.
  std::size_t n = std::min(buf.size(), item->payload.size());
  std::copy_n(item->payload.begin(), n, buf.begin());
  co_return Received{n, item->from};
}

// Waits only for the first datagram, then adds what is already queued. With a `max` of 64 and 10
// datagrams queued it gives 10 and does not wait for more.
awaitable<dorv::Result<void>> RelayConn::recv_batch(std::vector<Datagram>& out, std::size_t max) {
  // Without this a call for no datagrams would wait, and still take one.
  if (max == 0) co_return dorv::Ok{};
  auto& q = *client_->core_->peer_q;
  auto item = co_await q.recv();
  if (!item) {
    std::lock_guard lk(client_->core_->mu);
    if (client_->core_->failed) co_return *client_->core_->failed;
    co_return io_error("TURN allocation closed", kConnClosed);
  }
  out.push_back(std::move(*item));
  if (max > 1) q.try_recv_many(out, max - 1);
  co_return dorv::Ok{};
}

awaitable<dorv::Result<std::size_t>> RelayConn::send(std::span<const std::uint8_t>) {
  co_return io_error("the relay connection requires send_to");
}

// Gives the full size once the data was handed to the state machine, which is no sign that it was
// delivered.
awaitable<dorv::Result<std::size_t>> RelayConn::send_to(std::span<const std::uint8_t> data, SocketAddr to) {
  auto& core = client_->core_;
  std::vector<Transmit> out;
  {
    std::lock_guard lk(core->mu);
    if (core->failed) co_return *core->failed;
    if (core->sm.state() != stun::TurnClient::State::Allocated)
      co_return io_error("TURN allocation closed", kConnClosed);
    // A datagram the client cannot take now (its peer's queue is full) is lost, as on a network.
    (void)core->sm.send_to_peer(data, to_stun_addr(to), core->clock.now());
    out = core->collect();
  }
  co_await detail::send_all(core, std::move(out));
  co_return data.size();
}

// True when the path to the server is a plain UDP socket. turn_relay_path then sends batches
// directly instead of through a writer task.
bool RelayConn::sends_on_udp() const {
  const auto& core = *client_->core_;  // both are fixed when the client is made
  return core.conn->send_socket(core.turn_server) != nullptr;
}

// Frames the whole batch under one lock and collects once, so send_all can join the results. Sizes
// of 1200, 1200 and 300 are cut at offsets 0, 1200 and 2400; together they must not exceed `data`.
// Errors are not reported to the caller.
awaitable<void> RelayConn::send_batch_to(std::span<const std::uint8_t> data, std::span<const std::size_t> sizes,
                                         SocketAddr to) {
  auto& core = client_->core_;
  std::vector<Transmit> out;
  {
    std::lock_guard lk(core->mu);
    if (core->failed || core->sm.state() != stun::TurnClient::State::Allocated) co_return;
    const auto peer = to_stun_addr(to);
    const auto now = core->clock.now();
    std::size_t off = 0;
    for (auto n : sizes) {
      (void)core->sm.send_to_peer(data.subspan(off, n), peer, now);  // one it cannot take is lost
      off += n;
    }
    out = core->collect();
  }
  co_await detail::send_all(core, std::move(out));
}

// Releases the allocation but leaves the client's tasks running; TurnClient::close() stops those.
awaitable<dorv::Result<void>> RelayConn::close() {
  // A receive waiting here ends now, not once the server has answered the release.
  client_->core_->peer_q->close();
  std::vector<Transmit> out;
  auto done = detail::start_release(*client_->core_, out);
  co_await detail::send_all(client_->core_, std::move(out));
  if (done) (void)co_await done->recv();
  co_return dorv::Ok{};
}

TurnAllocation& TurnAllocation::operator=(TurnAllocation&& other) noexcept {
  if (this != &other) {
    // The allocation held so far is released before its members are overwritten. Assigning to
    // itself must not get here, as it would give up the very allocation it keeps.
    retire();
    relayed_addr = other.relayed_addr;
    client = std::move(other.client);
    relay_conn = std::move(other.relay_conn);
    previous = std::move(other.previous);
  }
  return *this;
}

TurnAllocation::~TurnAllocation() { retire(); }

// Neither a destructor nor an assignment can co_await, so the release runs in a task that shares
// ownership of the relay and the client. Without a running runtime the handles are simply dropped.
void TurnAllocation::retire() {
  if (relay_conn && client && rt::Runtime::current())
  {
    auto detached = rt::spawn("close relay", close_relay(relay_conn, client));
  }
  relay_conn.reset();
  client.reset();
  previous.reset();
}

awaitable<void> close_relay(std::shared_ptr<DatagramConn> relay_conn, std::shared_ptr<TurnClient> client) {
  // The relay goes first, while the client's receive loop still runs to bring the server's answer.
  if (relay_conn) (void)co_await relay_conn->close();
  if (client) (void)co_await client->close();
}

awaitable<dorv::Result<TurnAllocation>> turn_allocate(std::shared_ptr<DatagramConn> conn, std::string server,
                                                      const TurnSettings& settings) {
  TurnClientConfig cfg{.stun_server = server,
                       .turn_server = server,
                       .username = settings.username,
                       .password = settings.credential,
                       .realm = "",
                       .software = "dorv",
                       .rto = std::chrono::milliseconds(0),
                       .conn = std::move(conn)};
  DORV_CO_TRY_AS(auto client, TurnClient::create(std::move(cfg)));
  // Before allocate(), whose answer arrives through the receive loop started here.
  DORV_CO_TRY(client->listen());
  DORV_CO_TRY_AS(auto relay, co_await client->allocate());
  DORV_CO_TRY_AS(auto relayed, relay->local_addr());
  co_return TurnAllocation(relayed, std::move(client), std::move(relay));
}

}  // namespace dorv_turn
