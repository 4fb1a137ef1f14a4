#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <ngtcp2/ngtcp2.h>

#include <atomic>
#include <chrono>
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include "dorv/platform/thread.hpp"
#include "dorv/platform/udp_batch.hpp"
#include "dorv/runtime/channel.hpp"
#include "dorv/runtime/wait.hpp"
#include "dorv/turn/quic.hpp"
#include "dorv/turn/quic_protect.hpp"

namespace dorv_turn::quic {

namespace asio = boost::asio;
using dorv::rt::detail::WaitNode;
using Node = std::shared_ptr<WaitNode>;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kBatch = 64;
// Datagrams written per pass: as many full ones as one offloaded send takes (65507 bytes of UDP
// payload), so a pass costs one system call and not a full one and a short one.
constexpr std::size_t kSendBatch = 65507 / kDatagramSize;
constexpr std::size_t kMaxServerConnections = 256;
// How much a received batch takes at most before it goes to its connections (kRecvBatchBytes
// when the packets are opened on the endpoint's thread, kApartBatchBytes otherwise). The endpoint's
// other work (the acknowledgements and stream credit the batch earns, the streams' readers)
// waits for the batch, and with a stream window of about a thousand packets the peer soon waits
// for that credit: four coalesced reads of the socket measured best with the packets opened on
// the endpoint's thread, one with them opened apart, where a batch also waits for the opening
// thread (bench/quic_threads.sh, alternating runs).
constexpr std::size_t kApartBatchBytes = 65536;
// After a rebind the old path is still read: the peer keeps sending there until it hears this
// side on the new one, and what it sent before is still on its way. It is let go a while after
// the new path has carried a packet, and in any case a few seconds after the rebind, so that a
// new path that carries nothing is noticed as such.
constexpr Timestamp kOldPathAfterTraffic = 1'000 * kMillis;
constexpr Timestamp kOldPathAtMost = 3'000 * kMillis;

namespace {

Timestamp now_ts() {
  return static_cast<Timestamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

bool running_here(const asio::any_io_executor& ex) {
  if (auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) return s->running_in_this_thread();
  if (auto* e = ex.target<asio::io_context::executor_type>()) return e->running_in_this_thread();
  if (auto* s = ex.target<asio::strand<asio::any_io_executor>>()) return s->running_in_this_thread();
  return false;
}

// Runs `f` on the home executor and gives back its result: at once when already there, else by a
// post. `f` must own what it touches, since a cancelled caller does not wait for it.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> on_home(const asio::any_io_executor& ex, F f) {
  using R = std::invoke_result_t<F&>;
  if (running_here(ex)) co_return f();
  struct State {
    std::optional<R> value;
    Node node = std::make_shared<WaitNode>();
  };
  auto st = std::make_shared<State>();
  asio::post(ex, [st, f = std::move(f)]() mutable {
    st->value.emplace(f());
    st->node->fire();
  });
  co_await dorv::rt::detail::wait(st->node);
  co_return std::move(*st->value);
}

struct Waiters {
  std::vector<Node> nodes;
  Node add() {
    auto n = std::make_shared<WaitNode>();
    nodes.push_back(n);
    return n;
  }
  void fire_all() {
    auto taken = std::move(nodes);
    nodes.clear();
    for (auto& n : taken) n->fire();
  }
};

// One batch of datagrams for one path, on its way from a connection to the path.
struct SendBatch {
  DatagramBuf buf;
  std::vector<std::size_t> sizes;
  std::vector<SealJob> jobs;  // its application packets, still in the clear
  Address to;
  std::shared_ptr<DatagramSender> via;  // at the sealer: the path it was written for
};
using BatchPtr = std::unique_ptr<SendBatch>;

// The work waiting for a thread of the endpoint's (the sealer, the opener), taken in the order it
// came; the thread sleeps while there is none and is woken only from that sleep.
template <class T>
class WorkQueue {
 public:
  void push(T item) {
    bool wake = false;
    {
      std::lock_guard lock(mu_);
      todo_.push_back(std::move(item));
      wake = idle_;
    }
    // A busy thread finds the item when it looks again; only a sleeping one needs a wake-up.
    if (wake) cv_.notify_one();
  }
  // The next item, waiting for one; false once stopped.
  bool pop(T& out) {
    std::unique_lock lock(mu_);
    while (!stop_ && todo_.empty()) {
      idle_ = true;
      cv_.wait(lock);
      idle_ = false;
    }
    if (stop_) return false;
    out = std::move(todo_.front());
    todo_.pop_front();
    return true;
  }
  // Ends pop() for good; gives back what was never taken.
  std::deque<T> stop() {
    std::deque<T> left;
    {
      std::lock_guard lock(mu_);
      stop_ = true;
      left.swap(todo_);
    }
    cv_.notify_one();
    return left;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> todo_;
  bool stop_ = false, idle_ = false;
};

// Batches at the sealer and not yet sent: one being sealed while the next is written.
constexpr std::size_t kBatchesInFlight = 16;
// Smaller batches, with none in flight, are sealed on the endpoint's thread.
constexpr std::size_t kSealApartFrom = 16;

// Seals the application packets of each batch and sends it, on a thread of its own, in the order
// the batches come, while the endpoint's thread writes the next one. A batch never comes back to
// the endpoint's thread: its buffers wait here to be taken again, and the endpoint hears of a
// batch done only while it waits for room. A batch that could not be sealed is never sent.
class Sealer {
 public:
  // `on_room` runs on the sealing thread after a batch is done, once for each want_room().
  static std::shared_ptr<Sealer> start(std::function<void()> on_room) {
    auto s = std::shared_ptr<Sealer>(new Sealer(std::move(on_room)));
    auto t = dorv::platform::Thread::start("dorv-quic-seal", [raw = s.get()] { raw->run(); });
    if (!t.ok()) return nullptr;  // sealed on the endpoint's thread instead
    s->thread_ = std::move(*t);
    return s;
  }
  ~Sealer() { stop(); }

  void submit(BatchPtr b) {
    in_flight_.fetch_add(1);
    todo_.push(std::move(b));
  }
  // Batches submitted and not yet sent (nor dropped). At 0 the sealer touches no packet keys.
  std::size_t in_flight() const { return in_flight_.load(); }
  // Asks for on_room after the next batch is done; look at in_flight() again after asking.
  void want_room() { want_room_.store(true); }
  BatchPtr take_spare() {
    std::lock_guard lock(mu_);
    if (spares_.empty()) return nullptr;
    auto b = std::move(spares_.back());
    spares_.pop_back();
    return b;
  }
  // Ends the thread once it has finished the batch under way; batches not yet begun are dropped.
  void stop() {
    (void)todo_.stop();
    if (thread_) std::exchange(thread_, nullptr)->join();
  }

 private:
  explicit Sealer(std::function<void()> on_room) : on_room_(std::move(on_room)) {}
  void run() {
    BatchPtr b;
    while (todo_.pop(b)) {
      if (seal_packets(b->buf, b->jobs)) b->via->send(b->to, b->buf, b->sizes);
      b->jobs.clear();
      b->via.reset();
      {
        std::lock_guard lock(mu_);
        if (spares_.size() < kBatchesInFlight) spares_.push_back(std::move(b));
      }
      b.reset();
      in_flight_.fetch_sub(1);
      if (want_room_.exchange(false)) on_room_();
    }
  }
  std::function<void()> on_room_;
  WorkQueue<BatchPtr> todo_;
  std::mutex mu_;  // the spares
  std::vector<BatchPtr> spares_;
  std::atomic<std::size_t> in_flight_{0};
  std::atomic<bool> want_room_{false};
  std::unique_ptr<dorv::platform::Thread> thread_;
};

// -1: chosen by the machine's load; 0: always on the endpoint's thread; 1: always apart.
std::atomic<int> g_seal_forced{-1};
// The same for opening received packets apart.
std::atomic<int> g_open_forced{-1};

// Which connection each connection id belongs to, for the opening thread: rebuilt when ids come
// or go, shared by the batches in flight.
struct OpenTable {
  std::size_t cid_len = 0;  // 0: the ids differ in length, nothing is opened apart
  std::map<std::string, std::size_t, std::less<>> conn_of;  // index into a batch's keys
};

// One received batch on its way to its connections. Opened apart, it goes to the opening thread
// whole and comes back with each short-header packet it could open (its plaintext beside the
// datagrams, which stay as they came): its connection takes the result only when it would have
// opened the very same bytes with the very same key and nonce, and opens anything else itself.
struct InBatch {
  RecvBatch batch;
  std::shared_ptr<DatagramIo> path;
  std::shared_ptr<const OpenTable> table;
  std::vector<OpenKeys> keys;  // each connection's, as the batch left
  std::vector<OpenedPacket> opened;
  std::vector<std::uint8_t, UninitAllocator<std::uint8_t>> plain;  // at the datagrams' offsets
  bool apart = false;                  // went to the opening thread
  std::atomic<bool> done{false};       // the opening thread is finished with it

  // Before the batch goes to the opening thread.
  void prepare() {
    opened.resize(batch.sizes.size());
    plain.resize(batch.data.size());
    apart = true;
    done.store(false, std::memory_order_relaxed);
  }

  // On the opening thread. `last` carries each key's newest packet number from one batch to the
  // next: the batches before this one may not have reached their connections yet, so the keys'
  // own numbers can lag behind by a few batches. (It holds the keys, so that an address is never
  // taken for another key's.)
  void open_all(std::vector<std::pair<std::shared_ptr<PacketAead>, std::uint64_t>>& last) {
    for (auto& k : keys) {
      for (auto& [aead, pn] : last)
        if (aead == k.aead && pn > k.largest_pn) k.largest_pn = pn;
    }
    std::size_t off = 0;
    for (std::size_t i = 0; i < batch.sizes.size(); ++i) {
      const std::span<const std::uint8_t> d(batch.data.data() + off, batch.sizes[i]);
      opened[i].opened = false;
      if (table->cid_len && d.size() > table->cid_len && !(d[0] & 0x80)) {
        const std::string_view cid(reinterpret_cast<const char*>(d.data() + 1), table->cid_len);
        if (auto it = table->conn_of.find(cid); it != table->conn_of.end()) {
          OpenKeys& k = keys[it->second];
          if (open_packet(d, table->cid_len, k, plain.data() + off, opened[i])) {
            const std::uint64_t pn = packet_number(opened[i], k);
            if (pn > k.largest_pn) k.largest_pn = pn;
          }
        }
      }
      off += batch.sizes[i];
    }
    last.clear();
    for (auto& k : keys)
      if (k.aead) last.emplace_back(k.aead, k.largest_pn);
  }

  // The record of datagram `i` when it was opened apart, else null (its connection opens it).
  const OpenedPacket* result(std::size_t i) const { return apart && opened[i].opened ? &opened[i] : nullptr; }

  // What is kept for the next use: the buffers, not the keys.
  void reset() {
    batch.clear();
    path.reset();
    table.reset();
    keys.clear();
    apart = false;
  }

  static std::uint64_t packet_number(const OpenedPacket& o, const OpenKeys& k) {
    std::uint64_t pn = 0;
    for (std::size_t i = kPacketIv - 8; i < kPacketIv; ++i)
      pn = pn << 8 | static_cast<std::uint8_t>(o.nonce[i] ^ k.iv[i]);
    return pn;
  }
};
using InBatchPtr = std::unique_ptr<InBatch>;

// Opens whole received batches on a thread of its own, in the order they come, while the
// endpoint's thread reads the next ones; `on_done` runs on that thread after each batch.
class Opener {
 public:
  static std::shared_ptr<Opener> start(std::function<void()> on_done) {
    auto o = std::shared_ptr<Opener>(new Opener(std::move(on_done)));
    auto t = dorv::platform::Thread::start("dorv-quic-open", [raw = o.get()] { raw->run(); });
    if (!t.ok()) return nullptr;  // opened on the endpoint's thread instead
    o->thread_ = std::move(*t);
    return o;
  }
  ~Opener() { stop(); }

  void submit(InBatch* b) { todo_.push(b); }
  // Ends the thread once the batch under way is done. Nothing of any batch is touched after this
  // returns; batches not yet begun are marked done as they are (their connections open them).
  void stop() {
    const auto left = todo_.stop();
    if (thread_) std::exchange(thread_, nullptr)->join();
    for (auto* b : left) {
      b->apart = false;
      b->done.store(true, std::memory_order_release);
    }
  }

 private:
  explicit Opener(std::function<void()> on_done) : on_done_(std::move(on_done)) {}
  void run() {
    InBatch* b = nullptr;
    std::vector<std::pair<std::shared_ptr<PacketAead>, std::uint64_t>> last;
    while (todo_.pop(b)) {
      b->open_all(last);
      b->done.store(true, std::memory_order_release);
      on_done_();
    }
  }
  std::function<void()> on_done_;
  WorkQueue<InBatch*> todo_;
  std::unique_ptr<dorv::platform::Thread> thread_;
};

// Batches read ahead of their connections while the opening thread works: the reader waits for
// room past this.
constexpr std::size_t kOpenHeld = 4;
// Smaller batches, with none at the opener, are taken on the endpoint's thread: the trip to the
// other thread costs more than opening them here.
constexpr std::size_t kOpenApartFrom = 8;

// Sealing apart costs the process more CPU in all (the hand-offs, each batch's bytes crossing to
// another core) and takes work off the endpoint's thread, the one that limits a stream: it wins
// where processors are idle and loses where every one is busy (bench/quic_path.sh, alternating
// runs). So it is chosen while at most half the processors' worth of threads wait to run, on a
// machine with four or more, and looked at again every second. Opening received packets apart is
// chosen the same way when asked to choose.
constexpr Timestamp kSealChoiceEvery = 1'000 * kMillis;
bool spare_cpus() {
  const auto l = dorv::platform::cpu_load();
  return l && l->cpus >= 4 && l->load <= l->cpus / 2.0;
}

// One such choice: as forced (0 or 1), else the machine's load, looked at again once a second.
struct ApartChoice {
  Timestamp checked = 0;
  bool chosen = false;
  bool at(Timestamp t, int forced) {
    if (forced >= 0) {
      chosen = forced == 1;
    } else if (t >= checked + kSealChoiceEvery || checked == 0) {
      checked = t;
      chosen = spare_cpus();
    }
    return chosen;
  }
};

// The end of the run of datagrams from `i` that one offloaded send takes: equal sizes, and one
// shorter datagram that may end them; adds their bytes to `len`.
std::size_t run_end(std::span<const std::size_t> sizes, std::size_t i, std::size_t& len) {
  const std::size_t seg = sizes[i];
  std::size_t j = i + 1;
  len = seg;
  while (j < sizes.size() && j - i < kBatch && sizes[j] == seg) len += sizes[j++];
  if (j < sizes.size() && j - i < kBatch && sizes[j] < seg) len += sizes[j++];
  return j;
}

class UdpFdSender final : public DatagramSender {
 public:
  UdpFdSender(int fd, std::optional<Address> to) : fd_(fd), to_(std::move(to)) {}
  ~UdpFdSender() override { dorv::platform::udp_close(fd_); }
  void send(const Address& batch_to, std::span<const std::uint8_t> data, std::span<const std::size_t> sizes) override {
    const Address& to = to_ ? *to_ : batch_to;
    std::size_t i = 0, off = 0;
    while (i < sizes.size()) {
      std::size_t len = 0;
      const std::size_t j = run_end(sizes, i, len);
      // A full socket drains within microseconds on a live path; one that stays full for long
      // is treated as a lost send.
      for (int waits = 0;; ++waits) {
        auto r = dorv::platform::udp_send_segments(fd_, to.sa(), to.len, data.subspan(off, len), sizes[i]);
        const bool full = r.error == EAGAIN || r.error == EWOULDBLOCK || r.error == ENOBUFS;
        if (!full || waits == kWaits || !dorv::platform::udp_wait_writable(fd_, kWaitMs)) break;
      }
      off += len;
      i = j;
    }
  }

 private:
  static constexpr int kWaits = 10, kWaitMs = 10;
  int fd_;
  std::optional<Address> to_;
};

std::string cid_key(const std::uint8_t* p, std::size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

bool ended(ConnState s) { return s != ConnState::handshaking && s != ConnState::established; }

}  // namespace

struct ConnEntry {
  std::unique_ptr<QuicConn> conn;
  std::map<std::int64_t, Waiters> stream_waiters;
  Waiters accept_waiters, credit_waiters, state_waiters;
  bool announced = false;  // handed to accept()
  std::vector<std::string> keys;  // connection ids in the endpoint's map
  // Mirrors for readers on other threads.
  std::atomic<std::uint64_t> tx{0}, rx{0}, tx_count{0}, rx_count{0};
  std::atomic<bool> finished{false};
  mutable std::mutex mu;
  std::optional<dorv::Error> error;
  Address remote;
};

struct EndpointCore : std::enable_shared_from_this<EndpointCore> {
  EndpointCore(asio::any_io_executor e, std::unique_ptr<DatagramIo> d) : ex(std::move(e)), io(std::move(d)), timer(ex) {}
  // The opener lets go of every batch before the batches go.
  ~EndpointCore() {
    if (opener) opener->stop();
  }

  asio::any_io_executor ex;
  // The path. A rebind puts another one in its place; the reader and a send under way hold the
  // old one until they are done with it.
  std::shared_ptr<DatagramIo> io;
  // The path before the last rebind, read until `old_until`.
  std::shared_ptr<DatagramIo> old_io;
  Timestamp old_until = kNever;
  bool new_path_heard = false;
  std::shared_ptr<const ServerTlsConfig> server;
  Address local;  // of the path the endpoint was made with: the one its connections know
  mutable std::mutex path_mu;
  Address path_local;  // of the path in use, for readers on other threads
  std::vector<std::shared_ptr<ConnEntry>> conns;
  std::map<std::string, std::shared_ptr<ConnEntry>, std::less<>> by_cid;
  // The id the last datagram was routed by: a stream's datagrams come under one id, batch after
  // batch. by_cid.end() when none (an erased id takes it along).
  std::map<std::string, std::shared_ptr<ConnEntry>, std::less<>>::iterator last_routed = by_cid.end();
  std::deque<std::shared_ptr<ConnEntry>> accept_queue;
  Waiters accept_waiters, idle_waiters;
  asio::steady_timer timer;
  Timestamp armed = kNever;
  bool flush_wanted = false;
  Node sender_node;
  std::shared_ptr<Sealer> sealer;  // null: batches sealed on this thread
  // Where the sealer sends on the path in use; null: that path is sent on from here only.
  std::shared_ptr<DatagramSender> io_sender;
  Node room_node;  // the sender, waiting for the sealer's batches in flight to drop
  ApartChoice seal_choice;
  bool sealer_failed = false;
  std::vector<BatchPtr> spare_batches;
  bool stopping = false, stopped = false;
  std::vector<std::shared_ptr<ConnEntry>> touched;  // fed during the current receive batch
  std::vector<InBatchPtr> spare_in;
  // Read and not yet taken, in the order they came: the first ones at the opener, or opened.
  std::deque<InBatchPtr> opening;
  // The readers (of the path, and of the one before it) waiting for `opening` to shrink.
  Waiters opening_room;
  std::shared_ptr<Opener> opener;   // null: received batches opened on this thread alone
  ApartChoice open_choice;
  bool opener_failed = false;
  std::shared_ptr<const OpenTable> open_table;  // null: to be built before the next batch leaves
  // Each path's reader stops on its signal the moment the path is let go, whether or not the
  // path's own close ends a receive under way.
  std::map<const DatagramIo*, std::shared_ptr<asio::cancellation_signal>> reader_stops;

  void start() {
    auto self = shared_from_this();
    use_path_sender();
    spawn_reader(io);
    asio::co_spawn(ex, sender(self), asio::detached);
    asio::co_spawn(ex, timer_loop(self), asio::detached);
  }

  // The path in use is sent on from the sealing thread where it lets another thread send; the
  // sealer starts with the first such path.
  void use_path_sender() { io_sender = g_seal_forced.load() == 0 ? nullptr : io->thread_sender(); }

  // Whether this pass's batches go to the sealer (started the first time they do).
  bool seal_apart(Timestamp t) {
    if (!io_sender) return false;
    const bool apart_chosen = seal_choice.at(t, g_seal_forced.load());
    if (apart_chosen && !sealer && !sealer_failed) {
      sealer = Sealer::start([ex = ex, weak = weak_from_this()] {
        asio::post(ex, [weak] {
          auto self = weak.lock();
          if (self && self->room_node) std::exchange(self->room_node, nullptr)->fire();
        });
      });
      sealer_failed = !sealer;  // sealed here from then on
    }
    return apart_chosen && sealer;
  }

  std::size_t in_flight() const { return sealer ? sealer->in_flight() : 0; }

  // Whether received batches are opened apart as well (the opener started the first time).
  bool open_apart(Timestamp t) {
    const bool open_chosen = open_choice.at(t, g_open_forced.load());
    if (open_chosen && !opener && !opener_failed) {
      opener = Opener::start([ex = ex, weak = weak_from_this(), posted = std::make_shared<std::atomic<bool>>(false)] {
        // One hand-back at a time: it takes every batch done by then.
        if (posted->exchange(true)) return;
        asio::post(ex, [weak, posted] {
          posted->store(false);
          if (auto self = weak.lock()) self->take_opened();
        });
      });
      opener_failed = !opener;  // opened here from then on
    }
    return open_chosen && opener;
  }

  void request_flush() {
    if (flush_wanted) return;
    flush_wanted = true;
    if (sender_node) std::exchange(sender_node, nullptr)->fire();
  }

  void index(ConnEntry& e) {
    for (auto& cid : e.conn->local_cids()) {
      auto key = cid_key(cid.data(), cid.size());
      if (by_cid.count(key)) continue;
      e.keys.push_back(key);
      open_table.reset();
    }
  }

  void add(std::shared_ptr<ConnEntry> e) {
    {
      std::lock_guard lock(e->mu);
      e->remote = e->conn->remote();
    }
    index(*e);
    for (auto& k : e->keys) by_cid[k] = e;
    conns.push_back(std::move(e));
    open_table.reset();
  }

  // Turns the connection's change marks into wake-ups.
  void dispatch(ConnEntry& e) {
    auto ch = e.conn->take_changes();
    for (auto id : ch.streams)
      if (auto it = e.stream_waiters.find(id); it != e.stream_waiters.end()) it->second.fire_all();
    if (ch.accepted) e.accept_waiters.fire_all();
    if (ch.credit) {
      e.credit_waiters.fire_all();
      for (auto& [id, w] : e.stream_waiters) w.fire_all();
    }
    if (ch.state) {
      e.state_waiters.fire_all();
      if (ended(e.conn->state())) {
        {
          std::lock_guard lock(e.mu);
          if (!e.error) e.error = e.conn->close_error() ? *e.conn->close_error() : dorv::Error("the QUIC connection closed");
        }
        e.finished.store(true);
        e.accept_waiters.fire_all();
        e.credit_waiters.fire_all();
        for (auto& [id, w] : e.stream_waiters) w.fire_all();
      } else if (server && !e.announced && e.conn->state() == ConnState::established) {
        e.announced = true;
        for (auto& c : conns)
          if (c.get() == &e) accept_queue.push_back(c);
        accept_waiters.fire_all();
      }
    }
    e.tx.store(e.conn->udp_bytes_sent());
    e.rx.store(e.conn->udp_bytes_received());
    e.tx_count.store(e.conn->udp_datagrams_sent());
    e.rx_count.store(e.conn->udp_datagrams_received());
    if (!(e.conn->remote() == e.remote)) {
      std::lock_guard lock(e.mu);
      e.remote = e.conn->remote();
    }
  }

  void reap() {
    bool removed = false;
    for (auto it = conns.begin(); it != conns.end();) {
      if ((*it)->conn->is_dead()) {
        last_routed = by_cid.end();
        for (auto& k : (*it)->keys) by_cid.erase(k);
        it = conns.erase(it);
        removed = true;
        open_table.reset();
      } else {
        ++it;
      }
    }
    if (removed && conns.empty()) idle_waiters.fire_all();
  }

  // Moves the timer only when the next expiry comes earlier: a later one (the common case, as
  // acknowledgements push the library's timers on) waits for the timer to fire and look again,
  // which costs far fewer timer updates than following every move.
  void rearm() {
    Timestamp next = old_io ? old_until : kNever;
    for (auto& e : conns) next = std::min(next, e->conn->expiry());
    if (stopped || next >= armed) return;
    armed = next;
    if (next == kNever)
      timer.expires_at(std::chrono::steady_clock::time_point::max());
    else
      timer.expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(next)));
  }

  void deliver(const std::shared_ptr<ConnEntry>& e, std::span<const std::uint8_t> d, const Address& from, Timestamp t,
               const OpenedPacket* opened) {
    e->conn->on_datagram(d, from, t, opened);
    // Wake-ups wait for the end of the batch.
    if (std::find(touched.begin(), touched.end(), e) == touched.end()) touched.push_back(e);
  }

  // True when the datagram was for a connection of this endpoint.
  bool route(std::span<const std::uint8_t> d, const Address& from, Timestamp t, const OpenedPacket* opened) {
    // A short header's id is the kCidLen bytes after its first byte: a stream's datagrams come
    // under the id the last one did, looked at in place before the header is decoded at all.
    if (last_routed != by_cid.end() && d.size() > kCidLen && !(d[0] & 0x80) &&
        last_routed->first.size() == kCidLen &&
        same_bytes(d.data() + 1, reinterpret_cast<const std::uint8_t*>(last_routed->first.data()), kCidLen)) {
      deliver(last_routed->second, d, from, t, opened);
      return true;
    }
    ngtcp2_version_cid vc{};
    const int rv = ngtcp2_pkt_decode_version_cid(&vc, d.data(), d.size(), kCidLen);
    if (rv != 0) return false;  // not QUIC, or a version nobody here speaks
    const std::string_view key(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen);
    auto it = by_cid.find(key);
    if (it == by_cid.end()) {
      // New connection ids are issued as the connection goes; pick them up.
      for (auto& e : conns) {
        index(*e);
        for (auto& k : e->keys) by_cid[k] = e;
      }
      it = by_cid.find(key);
    }
    if (it != by_cid.end()) {
      last_routed = it;
      deliver(it->second, d, from, t, opened);
      return true;
    }
    if (!server || stopping || conns.size() >= kMaxServerConnections) return false;
    auto c = QuicConn::accept(server, d, local, from, t);
    if (!c.ok()) return false;
    auto e = std::make_shared<ConnEntry>();
    e->conn = std::move(*c);
    e->keys.emplace_back(key);  // the id the client chose, until it learns ours
    add(e);
    dispatch(*e);
    return true;
  }

  void spawn_reader(std::shared_ptr<DatagramIo> path) {
    auto stop = std::make_shared<asio::cancellation_signal>();
    reader_stops[path.get()] = stop;
    asio::co_spawn(ex, reader(shared_from_this(), path, stop), asio::bind_cancellation_slot(stop->slot(), asio::detached));
  }

  void stop_reader(const DatagramIo* path) {
    auto it = reader_stops.find(path);
    if (it == reader_stops.end()) return;
    auto stop = std::move(it->second);
    reader_stops.erase(it);
    stop->emit(asio::cancellation_type::terminal);
  }

  void retire_old_path() {
    if (!old_io) return;
    stop_reader(old_io.get());
    std::exchange(old_io, nullptr)->close();
    old_until = kNever;
  }

  void fail_all(const dorv::Error& why) {
    for (auto& e : conns) {
      {
        std::lock_guard lock(e->mu);
        if (!e->error) e->error = why;
      }
      e->conn->close(0, "", now_ts());
      dispatch(*e);
    }
  }

  void stop_now() {
    if (stopped) return;
    stopped = true;
    stop_reader(io.get());
    if (old_io) stop_reader(old_io.get());
    io->close();
    retire_old_path();
    timer.cancel();
    accept_waiters.fire_all();
    for (auto& e : conns) {
      e->finished.store(true);
      e->state_waiters.fire_all();
      e->accept_waiters.fire_all();
      e->credit_waiters.fire_all();
      for (auto& [id, w] : e->stream_waiters) w.fire_all();
    }
    conns.clear();
    by_cid.clear();
    last_routed = by_cid.end();
    idle_waiters.fire_all();
    if (sender_node) std::exchange(sender_node, nullptr)->fire();
    if (sealer) sealer->stop();
    if (opener) opener->stop();
    opening.clear();
    opening_room.fire_all();
    if (room_node) std::exchange(room_node, nullptr)->fire();
  }

  void shutdown() {
    if (stopping) return;
    stopping = true;
    for (auto& e : conns) {
      e->conn->close(0, "", now_ts());
      dispatch(*e);
    }
    request_flush();
  }

  // The connection ids of this endpoint's own connections (the ids they issued; an id a client
  // chose for its first packets never comes in a short header) and, for each, where its keys go.
  const OpenTable& table_for_opener() {
    if (open_table) return *open_table;
    auto t = std::make_shared<OpenTable>();
    std::size_t len = 0;
    bool mixed = false;
    for (std::size_t i = 0; i < conns.size(); ++i) {
      for (auto& cid : conns[i]->conn->local_cids()) {
        if (len && cid.size() != len) mixed = true;
        len = cid.size();
        t->conn_of.emplace(cid_key(cid.data(), cid.size()), i);
      }
    }
    t->cid_len = mixed ? 0 : len;
    open_table = std::move(t);
    return *open_table;
  }

  InBatchPtr fresh_in() {
    if (!spare_in.empty()) {
      auto b = std::move(spare_in.back());
      spare_in.pop_back();
      return b;
    }
    return std::make_unique<InBatch>();
  }

  void recycle(InBatchPtr b) {
    b->reset();
    if (spare_in.size() < kOpenHeld + 1) spare_in.push_back(std::move(b));
  }

  // Hands a batch to the opener with every connection's receive keys as they are now.
  void to_opener(InBatch& b) {
    table_for_opener();
    b.table = open_table;
    b.keys.resize(conns.size());
    for (std::size_t i = 0; i < conns.size(); ++i) {
      const OpenKeys* k = conns[i]->conn->open_keys();
      b.keys[i] = k ? *k : OpenKeys{};
    }
    b.prepare();
    opener->submit(&b);
  }

  // Feeds the batches the opener is done with to their connections, in the order they came.
  void take_opened() {
    bool took = false;
    while (!opening.empty() && opening.front()->done.load(std::memory_order_acquire)) {
      auto b = std::move(opening.front());
      opening.pop_front();
      if (!stopped) take(*b);
      recycle(std::move(b));
      took = true;
    }
    if (took) opening_room.fire_all();
  }

  // Feeds a received batch to its connections.
  void take(InBatch& b) {
    const bool current = b.path == io;
    // A path let go while the batch was read or opened: what it brought is not for anyone.
    if (!current && b.path != old_io) return;
    const Timestamp t = now_ts();
    const RecvBatch& batch = b.batch;
    std::size_t off = 0;
    bool for_us = false;
    for (std::size_t i = 0; i < batch.sizes.size(); ++i) {
      // The opening thread wrote the next packet's plaintext on another core, and its
      // connection copies it in whole: fetched while the library reads this packet, it no
      // longer stalls that copy line by line.
      if (i + 1 < batch.sizes.size())
        if (const OpenedPacket* next = b.result(i + 1))
          for (std::size_t p = 0; p + kPacketTag < next->sealed_len; p += 64) __builtin_prefetch(next->plain + p);
      for_us |= route(std::span<const std::uint8_t>(batch.data.data() + off, batch.sizes[i]), batch.from[i], t,
                      b.result(i));
      off += batch.sizes[i];
    }
    if (current && for_us && old_io && !new_path_heard) {
      new_path_heard = true;
      old_until = std::min(old_until, t + kOldPathAfterTraffic);
    }
    for (auto& e : touched) dispatch(*e);
    touched.clear();
    request_flush();
  }

  // Reads one path: the current one, or the one before it while it is kept after a rebind.
  static asio::awaitable<void> reader(std::shared_ptr<EndpointCore> self, std::shared_ptr<DatagramIo> path,
                                      std::shared_ptr<asio::cancellation_signal> stop) {
    try {
      co_await read_path(self, path);
    } catch (const boost::system::system_error&) {
      // Stopped: the path was let go.
    }
    if (auto it = self->reader_stops.find(path.get()); it != self->reader_stops.end() && it->second == stop)
      self->reader_stops.erase(it);
  }

  static asio::awaitable<void> read_path(std::shared_ptr<EndpointCore> self, std::shared_ptr<DatagramIo> path) {
    // Opened apart only where that was measured to win: a UDP socket, or a datagram connection
    // straight on one (the paths another thread may send on). Through a relay the relay bounds
    // the stream and the opening thread would only cost.
    const bool may_open_apart = path->can_send_apart();
    for (;;) {
      if (self->stopped) co_return;
      InBatchPtr b = self->fresh_in();
      const bool apart = may_open_apart && self->open_apart(now_ts());
      b->batch.enough = apart ? kApartBatchBytes : kRecvBatchBytes;
      auto r = co_await path->receive(b->batch);
      if (self->stopped) co_return;
      const bool current = path == self->io;
      if (!r.ok()) {
        // A path that was swapped out or let go ends its reader and nothing else.
        if (!current) co_return;
        self->fail_all(r.error());
        self->request_flush();
        co_return;
      }
      if (!current && path != self->old_io) co_return;
      b->path = path;
      // Behind batches still at the opener even when small, so that packets reach their
      // connections in the order they came (a reordered run reads to the peer as loss).
      if (!self->opening.empty() || (apart && b->batch.sizes.size() >= kOpenApartFrom)) {
        if (self->opener) self->to_opener(*b);
        else b->done.store(true);
        self->opening.push_back(std::move(b));
        while (self->opening.size() >= kOpenHeld && !self->stopped) {
          co_await dorv::rt::detail::wait(self->opening_room.add());
        }
        self->take_opened();
      } else {
        self->take(*b);
        self->recycle(std::move(b));
      }
      // A burst can keep the socket readable for a long time: let the sender pass (the
      // acknowledgements and the stream credit this batch earned) and the streams' readers run
      // before the next batch, or the peer waits for them behind the whole burst.
      co_await asio::post(self->ex, asio::use_awaitable);
    }
  }


  // Until fewer than `limit` batches are in flight (or the endpoint stops).
  static asio::awaitable<void> wait_in_flight(std::shared_ptr<EndpointCore> self, std::size_t limit) {
    while (self->in_flight() >= limit && !self->stopped) {
      auto node = std::make_shared<WaitNode>();
      self->room_node = node;
      self->sealer->want_room();
      if (self->in_flight() < limit) {
        self->room_node = nullptr;
        break;
      }
      co_await dorv::rt::detail::wait(node);
    }
  }

  BatchPtr fresh_batch() {
    if (sealer)
      if (auto b = sealer->take_spare()) return b;
    if (!spare_batches.empty()) {
      auto b = std::move(spare_batches.back());
      spare_batches.pop_back();
      return b;
    }
    auto b = std::make_unique<SendBatch>();
    b->buf.reserve(kSendBatch * kDatagramSize);
    return b;
  }

  static asio::awaitable<void> sender(std::shared_ptr<EndpointCore> self) {
    for (;;) {
      while (!self->flush_wanted && !self->stopped) {
        auto node = std::make_shared<WaitNode>();
        self->sender_node = node;
        co_await dorv::rt::detail::wait(node);
      }
      if (self->stopped) co_return;
      // Let whatever else is ready on this thread (more stream writes, more received datagrams)
      // run first, so one pass sends it all in fewer, fuller batches.
      co_await asio::post(self->ex, asio::use_awaitable);
      if (self->stopped) co_return;
      self->flush_wanted = false;
      const bool apart = self->seal_apart(now_ts());
      auto conns = self->conns;
      for (auto& e : conns) {
        for (;;) {
          co_await wait_in_flight(self, kBatchesInFlight);
          if (self->stopped) co_return;
          BatchPtr b = self->fresh_batch();
          b->buf.clear();
          b->sizes.clear();
          const auto n = e->conn->write_datagrams(now_ts(), b->buf, b->sizes, kSendBatch, &b->to,
                                                  self->sealer ? &b->jobs : nullptr);
          self->dispatch(*e);
          // (A rebind while this pass waited may have put a path in place that only this thread
          // sends on.)
          if (n && apart && self->io_sender && (self->in_flight() || n >= kSealApartFrom)) {
            // Behind a batch in flight even with little to seal, so that batches leave in order.
            b->via = self->io_sender;
            self->sealer->submit(std::move(b));
          } else if (n) {
            // A few packets (acknowledgements, the end of a burst) cost less to seal here than
            // the trip to the sealer. What the sealer still holds (for a path swapped out) leaves
            // first.
            co_await wait_in_flight(self, 1);
            if (self->stopped) co_return;
            auto path = self->io;
            if (seal_packets(b->buf, b->jobs)) co_await path->send(b->to, b->buf, b->sizes);
            b->jobs.clear();
          }
          if (b) self->spare_batches.push_back(std::move(b));
          if (self->stopped) co_return;
          if (n < kSendBatch) break;
        }
      }
      self->reap();
      if (self->stopping) {
        // The close packets go out before the endpoint stops.
        co_await wait_in_flight(self, 1);
        self->stop_now();
        co_return;
      }
      self->rearm();
    }
  }

  static asio::awaitable<void> timer_loop(std::shared_ptr<EndpointCore> self) {
    self->timer.expires_at(std::chrono::steady_clock::time_point::max());
    for (;;) {
      auto [ec] = co_await self->timer.async_wait(kAwait);
      if (self->stopped) co_return;
      if (ec == asio::error::operation_aborted) continue;  // re-armed
      self->armed = kNever;
      self->timer.expires_at(std::chrono::steady_clock::time_point::max());
      const Timestamp t = now_ts();
      auto conns = self->conns;
      for (auto& e : conns) {
        if (e->conn->expiry() <= t) {
          e->conn->handle_expiry(t);
          self->dispatch(*e);
        }
      }
      if (self->old_io && self->old_until <= t) self->retire_old_path();
      self->reap();
      self->request_flush();
      self->rearm();
    }
  }
};

// --- the UDP socket ---

namespace {

class UdpIo final : public DatagramIo {
 public:
  UdpIo(const asio::any_io_executor& ex) : sock_(ex) {}

  dorv::Result<void> open(const Address& bind) {
    boost::system::error_code ec;
    asio::ip::udp::endpoint ep;
    std::memcpy(ep.data(), bind.sa(), bind.len);
    ep.resize(bind.len);
    sock_.open(ep.protocol(), ec);
    if (!ec) sock_.bind(ep, ec);
    if (ec) return dorv::Error("opening the UDP socket: " + ec.message());
    sock_.non_blocking(true, ec);
    // Room for a burst at full speed in both directions.
    sock_.set_option(asio::socket_base::receive_buffer_size(4 << 20), ec);
    sock_.set_option(asio::socket_base::send_buffer_size(4 << 20), ec);
    gro_ = dorv::platform::udp_enable_gro(sock_.native_handle());
    auto le = sock_.local_endpoint(ec);
    local_ = Address::from(le.data(), static_cast<socklen_t>(le.size()));
    return {};
  }

  Address local_address() const override { return local_; }

  std::shared_ptr<DatagramSender> thread_sender() override {
    if (!sender_ && sock_.is_open()) sender_ = udp_thread_sender(sock_.native_handle());
    return sender_;
  }
  bool can_send_apart() const override { return sock_.is_open(); }

  asio::awaitable<dorv::Result<void>> receive(RecvBatch& batch) override {
    for (;;) {
      if (!sock_.is_open()) co_return dorv::Error("the UDP socket is closed");
      const int err = read_coalesced(sock_.native_handle(), batch,
                                     [&](std::size_t at, std::size_t total, std::size_t seg,
                                         const sockaddr_storage& from, socklen_t from_len) {
                                       const auto addr = Address::from(reinterpret_cast<const sockaddr*>(&from), from_len);
                                       for (std::size_t off = at; off < at + total; off += seg) {
                                         batch.sizes.push_back(std::min(seg, at + total - off));
                                         batch.from.push_back(addr);
                                       }
                                     });
      if (err) co_return dorv::os_error(err).context("receiving on the UDP socket");
      if (!batch.sizes.empty()) co_return dorv::Result<void>();
      auto [ec] = co_await sock_.async_wait(asio::socket_base::wait_read, kAwait);
      if (ec) co_return dorv::Error("the UDP socket is closed");
    }
  }

  asio::awaitable<void> send(const Address& to, std::span<const std::uint8_t> data,
                             std::span<const std::size_t> sizes) override {
    std::size_t i = 0, off = 0;
    while (i < sizes.size()) {
      std::size_t len = 0;
      const std::size_t j = run_end(sizes, i, len);
      for (;;) {
        if (!sock_.is_open()) co_return;
        auto r = dorv::platform::udp_send_segments(sock_.native_handle(), to.sa(), to.len, data.subspan(off, len), sizes[i]);
        if (r.error == EAGAIN || r.error == EWOULDBLOCK || r.error == ENOBUFS) {
          auto [ec] = co_await sock_.async_wait(asio::socket_base::wait_write, kAwait);
          if (ec) co_return;
          continue;
        }
        break;  // sent, or dropped with an error
      }
      off += len;
      i = j;
    }
  }

  void close() override {
    boost::system::error_code ec;
    sock_.close(ec);
  }

 private:
  asio::ip::udp::socket sock_;
  std::shared_ptr<DatagramSender> sender_;
  bool gro_ = false;
  Address local_;
};

}  // namespace

std::shared_ptr<DatagramSender> udp_thread_sender(int fd, std::optional<Address> to) {
  const int own = dorv::platform::udp_dup(fd);
  if (own < 0) return nullptr;
  return std::make_shared<UdpFdSender>(own, std::move(to));
}

dorv::Result<std::unique_ptr<DatagramIo>> udp_datagram_io(const asio::any_io_executor& ex, const Address& bind) {
  auto io = std::make_unique<UdpIo>(ex);
  DORV_TRY(io->open(bind));
  return std::unique_ptr<DatagramIo>(std::move(io));
}

// --- endpoint ---

void set_seal_apart(std::optional<bool> forced) { g_seal_forced.store(forced ? (*forced ? 1 : 0) : -1); }
void set_open_apart(std::optional<bool> forced) { g_open_forced.store(forced ? (*forced ? 1 : 0) : -1); }

std::shared_ptr<QuicEndpoint> QuicEndpoint::create(const asio::any_io_executor& ex, std::unique_ptr<DatagramIo> io,
                                                   std::shared_ptr<const ServerTlsConfig> server) {
  auto core = std::make_shared<EndpointCore>(ex, std::move(io));
  core->server = std::move(server);
  core->local = core->io->local_address();
  core->path_local = core->local;
  core->start();
  return std::shared_ptr<QuicEndpoint>(new QuicEndpoint(std::move(core)));
}

QuicEndpoint::~QuicEndpoint() {
  auto core = core_;
  if (running_here(core->ex))
    core->shutdown();
  else
    asio::post(core->ex, [core] { core->shutdown(); });
}

Address QuicEndpoint::local_address() const {
  std::lock_guard lock(core_->path_mu);
  return core_->path_local;
}

asio::awaitable<dorv::Result<void>> QuicEndpoint::rebind(std::unique_ptr<DatagramIo> io) {
  if (!io) co_return dorv::Error("rebinding the QUIC endpoint: no datagram path given");
  auto core = core_;
  std::shared_ptr<DatagramIo> next(std::move(io));
  auto home_fn = [core, next]() -> dorv::Result<void> {
    if (core->stopping || core->stopped) return dorv::Error("rebinding the QUIC endpoint: the endpoint has stopped");
    if (core->server) return dorv::Error("rebinding the QUIC endpoint: only a client endpoint moves to another path");
    // The path before this one goes; the one in use stays readable for a while.
    core->retire_old_path();
    core->old_io = std::exchange(core->io, next);
    // Batches at the sealer go out on the path they were written for, which is read a while yet.
    core->use_path_sender();
    const Timestamp t = now_ts();
    core->old_until = t + kOldPathAtMost;
    core->new_path_heard = false;
    {
      std::lock_guard lock(core->path_mu);
      core->path_local = next->local_address();
    }
    core->spawn_reader(next);
    // Every connection sends on the new path at once, with or without anything waiting, which
    // shows the peer where this side is now.
    for (auto& e : core->conns) {
      e->conn->probe_path(t);
      core->dispatch(*e);
    }
    core->request_flush();
    return {};
  };
  auto r = co_await on_home(core->ex, std::move(home_fn));
  if (!r.ok()) {
    // The path that was refused is closed on its own executor, not left half in use.
    next->close();
  }
  co_return r;
}
const asio::any_io_executor& QuicEndpoint::executor() const { return core_->ex; }

asio::awaitable<dorv::Result<std::shared_ptr<QuicConnection>>> QuicEndpoint::connect(TlsClientConfig tls,
                                                                                     Address remote,
                                                                                     TransportOptions options) {
  auto self = shared_from_this();
  auto core = core_;
  auto home_fn = [core, tls = std::move(tls), remote,
                                             options]() mutable -> dorv::Result<std::shared_ptr<ConnEntry>> {
    if (core->stopping) return dorv::Error("the QUIC endpoint has stopped");
    DORV_TRY_AS(auto c, QuicConn::client(std::move(tls), core->local, remote, now_ts(), options));
    auto e = std::make_shared<ConnEntry>();
    e->conn = std::move(c);
    core->add(e);
    core->request_flush();
    return e;
  };
  auto created = co_await on_home(core->ex, std::move(home_fn));
  if (!created.ok()) co_return std::move(created).error();
  auto entry = *created;
  for (;;) {
    auto home_fn = [entry]() -> std::pair<int, Node> {
      if (entry->conn->handshake_confirmed() && !ended(entry->conn->state())) return {1, nullptr};
      if (entry->finished.load() || ended(entry->conn->state())) return {2, nullptr};
      return {0, entry->state_waiters.add()};
    };
    auto step = co_await on_home(core->ex, std::move(home_fn));
    if (step.first == 1) break;
    if (step.first == 2) {
      std::lock_guard lock(entry->mu);
      co_return entry->error ? *entry->error : dorv::Error("the QUIC connection closed");
    }
    co_await dorv::rt::detail::wait(step.second);
  }
  co_return std::make_shared<QuicConnection>(self, entry);
}

asio::awaitable<std::shared_ptr<QuicConnection>> QuicEndpoint::accept() {
  // A waiting accept does not keep the endpoint: dropping its last holder stops it and ends the
  // wait. Nothing of `this` is touched after a suspension.
  std::weak_ptr<QuicEndpoint> weak = weak_from_this();
  auto core = core_;
  for (;;) {
    auto home_fn = [core]() -> std::pair<std::shared_ptr<ConnEntry>, Node> {
      while (!core->accept_queue.empty()) {
        auto e = core->accept_queue.front();
        core->accept_queue.pop_front();
        if (!e->finished.load()) return {e, nullptr};
      }
      if (core->stopped || core->stopping) return {nullptr, nullptr};
      return {nullptr, core->accept_waiters.add()};
    };
    auto step = co_await on_home(core->ex, std::move(home_fn));
    if (step.first) {
      auto self = weak.lock();
      if (!self) co_return nullptr;
      co_return std::make_shared<QuicConnection>(std::move(self), step.first);
    }
    if (!step.second) co_return nullptr;
    co_await dorv::rt::detail::wait(step.second);
  }
}

asio::awaitable<void> QuicEndpoint::wait_idle() {
  auto core = core_;
  for (;;) {
    auto home_fn = [core]() -> Node {
      core->reap();
      if (core->conns.empty()) return nullptr;
      return core->idle_waiters.add();
    };
    auto node = co_await on_home(core->ex, std::move(home_fn));
    if (!node) co_return;
    co_await dorv::rt::detail::wait(node);
  }
}

dorv::Result<std::shared_ptr<QuicEndpoint>> quic_client_config(const asio::any_io_executor& ex,
                                                               std::unique_ptr<DatagramIo> io, const Address& peer,
                                                               std::span<const std::uint8_t, 32> device_key,
                                                               std::shared_ptr<const RawKeyIdentity> identity) {
  DORV_TRY_AS(auto tls, device_spki(device_key, std::move(identity)));
  tls.alpn = {"dorv/1"};
  auto ep = QuicEndpoint::create(ex, std::move(io));
  ep->default_client = std::move(tls);
  ep->default_peer = peer;
  return ep;
}

asio::awaitable<dorv::Result<std::shared_ptr<QuicConnection>>> quic_connect(std::shared_ptr<QuicEndpoint> endpoint,
                                                                            TransportOptions options) {
  if (!endpoint->default_client || !endpoint->default_peer)
    co_return dorv::Error("the QUIC endpoint has no client configuration");
  co_return co_await endpoint->connect(*endpoint->default_client, *endpoint->default_peer, options);
}

// --- connection ---

QuicConnection::QuicConnection(std::shared_ptr<QuicEndpoint> endpoint, std::shared_ptr<ConnEntry> entry)
    : endpoint_(std::move(endpoint)), entry_(std::move(entry)) {}

QuicConnection::~QuicConnection() {
  // A connection nobody holds any more ends; its streams hold it, so they are gone too.
  close(0, "");
}

QuicConnectionHandle::UdpTotals QuicConnection::udp_totals() const {
  return UdpTotals{entry_->tx.load(), entry_->rx.load()};
}

void QuicConnection::close(std::uint64_t code, std::string_view reason) {
  auto core = endpoint_->core();
  auto entry = entry_;
  auto act = [core, entry, code, r = std::string(reason)] {
    if (core->stopped) return;
    entry->conn->close(code, r, now_ts());
    core->dispatch(*entry);
    core->request_flush();
  };
  if (running_here(core->ex))
    act();
  else
    asio::post(core->ex, act);
}

asio::awaitable<void> QuicConnection::wait_closed() {
  auto core = endpoint_->core();
  auto entry = entry_;
  for (;;) {
    auto home_fn = [entry]() -> Node {
      if (entry->finished.load() || ended(entry->conn->state())) return nullptr;
      return entry->state_waiters.add();
    };
    auto node = co_await on_home(core->ex, std::move(home_fn));
    if (!node) co_return;
    co_await dorv::rt::detail::wait(node);
  }
}

std::optional<dorv::Error> QuicConnection::close_error() const {
  std::lock_guard lock(entry_->mu);
  return entry_->error;
}

Address QuicConnection::remote() const {
  std::lock_guard lock(entry_->mu);
  return entry_->remote;
}

QuicConnection::UdpCounts QuicConnection::udp_counts() const {
  return UdpCounts{entry_->tx_count.load(), entry_->rx_count.load()};
}

asio::awaitable<dorv::Result<std::unique_ptr<QuicStream>>> QuicConnection::open_bi() {
  auto core = endpoint_->core();
  auto entry = entry_;
  for (;;) {
    auto home_fn = [core, entry]() -> std::pair<std::optional<std::int64_t>, Node> {
      if (entry->finished.load() || ended(entry->conn->state())) return {std::nullopt, nullptr};
      if (auto id = entry->conn->open_bidi()) return {id, nullptr};
      return {std::nullopt, entry->credit_waiters.add()};
    };
    auto step = co_await on_home(core->ex, std::move(home_fn));
    if (step.first) co_return std::make_unique<QuicStream>(shared_from_this(), *step.first);
    if (!step.second) {
      auto why = close_error();
      co_return why ? why->context("the QUIC connection is closed") : dorv::Error("the QUIC connection is closed");
    }
    co_await dorv::rt::detail::wait(step.second);
  }
}

asio::awaitable<dorv::Result<std::unique_ptr<QuicStream>>> QuicConnection::accept_bi() {
  auto core = endpoint_->core();
  auto entry = entry_;
  for (;;) {
    auto home_fn = [entry]() -> std::pair<std::optional<std::int64_t>, Node> {
      if (auto id = entry->conn->accept_stream()) return {id, nullptr};
      if (entry->finished.load() || ended(entry->conn->state())) return {std::nullopt, nullptr};
      return {std::nullopt, entry->accept_waiters.add()};
    };
    auto step = co_await on_home(core->ex, std::move(home_fn));
    if (step.first) co_return std::make_unique<QuicStream>(shared_from_this(), *step.first);
    if (!step.second) co_return dorv::Error("the QUIC connection is closed");
    co_await dorv::rt::detail::wait(step.second);
  }
}

// --- stream ---

QuicStream::QuicStream(std::shared_ptr<QuicConnection> conn, std::int64_t id)
    : conn_(std::move(conn)),
      id_(id),
      cancelled_(std::make_shared<std::atomic<bool>>(false)),
      read_cancelled_(std::make_shared<std::atomic<bool>>(false)) {}

const asio::any_io_executor& QuicStream::home() const { return conn_->endpoint()->core()->ex; }

bool QuicStream::at_home() const { return running_here(home()); }

QuicStream::~QuicStream() {
  auto core = conn_->endpoint()->core();
  auto entry = conn_->entry();
  auto act = [core, entry, id = id_, abort = abort_] {
    if (core->stopped) return;
    if (abort) entry->conn->stream_reset(id, 0);
    entry->conn->stream_release(id);
    entry->stream_waiters.erase(id);
    core->dispatch(*entry);
    core->request_flush();
  };
  if (running_here(core->ex))
    act();
  else
    asio::post(core->ex, act);
}

namespace {

dorv::Error stream_error(ConnEntry& e, const char* what) {
  std::lock_guard lock(e.mu);
  if (e.error) return e.error->context(what);
  return dorv::Error(what);
}

}  // namespace

asio::awaitable<dorv::Result<std::size_t>> QuicStream::read_some(std::span<std::uint8_t> buf) {
  co_return co_await read_impl(buf, nullptr);
}

asio::awaitable<dorv::Result<std::size_t>> QuicStream::read_chunk(Bytes& out) {
  if (!at_home()) {
    // Away from home the data is copied anyway.
    out.resize(kAwayReadSize);
    auto n = co_await read_some(out);
    out.resize(n.ok() ? *n : 0);
    co_return n;
  }
  co_return co_await read_impl({}, &out);
}

std::optional<std::size_t> QuicStream::try_read_chunk(Bytes& out) {
  if (!at_home()) return std::nullopt;
  auto core = conn_->endpoint()->core();
  if (cancelled_->load() || read_cancelled_->load() || core->stopped) return std::nullopt;
  // The stream's end or reset stays where it is, for the next read to give.
  auto r = conn_->entry()->conn->stream_read_whole(id_, out);
  if (r.status == ReadStatus::would_block) return std::size_t{0};
  if (r.status != ReadStatus::data) return std::nullopt;
  core->request_flush();
  return r.n;
}

asio::awaitable<dorv::Result<std::size_t>> QuicStream::read_impl(std::span<std::uint8_t> buf, Bytes* whole) {
  auto core = conn_->endpoint()->core();
  auto entry = conn_->entry();
  const bool here = running_here(core->ex);
  auto cancelled = cancelled_;
  auto read_cancelled = read_cancelled_;
  const auto id = id_;
  std::shared_ptr<std::vector<std::uint8_t>> tmp;
  if (!here) tmp = std::make_shared<std::vector<std::uint8_t>>(buf.size());
  for (;;) {
    if (cancelled->load() || read_cancelled->load()) co_return std::size_t{0};
    std::span<std::uint8_t> target = here ? buf : std::span<std::uint8_t>(*tmp);
    // `whole` is only given at home, where this runs at once.
    auto home_fn = [core, entry, id, target, whole, cancelled, read_cancelled]() -> std::pair<ReadResult, Node> {
      if (cancelled->load() || read_cancelled->load() || core->stopped) return {ReadResult{ReadStatus::end, 0, 0}, nullptr};
      auto r = whole ? entry->conn->stream_read_whole(id, *whole) : entry->conn->stream_read(id, target);
      if (r.status == ReadStatus::data) {
        // Returned credit goes out with the next flush.
        core->request_flush();
        return {r, nullptr};
      }
      if (r.status != ReadStatus::would_block) return {r, nullptr};
      return {r, entry->stream_waiters[id].add()};
    };
    auto step = co_await on_home(core->ex, std::move(home_fn));
    switch (step.first.status) {
      case ReadStatus::data:
        if (!here) std::memcpy(buf.data(), tmp->data(), step.first.n);
        co_return step.first.n;
      case ReadStatus::end:
        co_return std::size_t{0};
      case ReadStatus::reset:
        if (entry->finished.load()) co_return stream_error(*entry, "the QUIC stream ended with its connection");
        co_return dorv::Error("the QUIC stream was reset by the peer (code " + std::to_string(step.first.error_code) + ")");
      case ReadStatus::would_block:
        co_await dorv::rt::detail::wait(step.second);
        break;
    }
  }
}

asio::awaitable<dorv::Result<void>> QuicStream::write_all(std::span<const std::uint8_t> data) {
  co_return co_await write_impl(data, nullptr);
}

asio::awaitable<dorv::Result<void>> QuicStream::write_chunk(Bytes chunk) {
  // Taken whole when it fits in the stream's send buffer with room to spare; a larger one, or
  // one from away, goes by parts.
  const bool whole = at_home() && chunk.size() <= kWholeWriteMax;
  co_return co_await write_impl(chunk, whole ? &chunk : nullptr);
}

Bytes QuicStream::take_spare_chunk() {
  if (!at_home() || conn_->endpoint()->core()->stopped) return {};
  return conn_->entry()->conn->take_spare_chunk();
}

asio::awaitable<dorv::Result<void>> QuicStream::write_impl(std::span<const std::uint8_t> data, Bytes* whole) {
  auto core = conn_->endpoint()->core();
  auto entry = conn_->entry();
  const bool here = running_here(core->ex);
  auto cancelled = cancelled_;
  const auto id = id_;
  std::shared_ptr<std::vector<std::uint8_t>> copy;
  if (!here) copy = std::make_shared<std::vector<std::uint8_t>>(data.begin(), data.end());
  std::span<const std::uint8_t> all = here ? data : std::span<const std::uint8_t>(*copy);
  std::size_t off = 0;
  while (off < all.size()) {
    if (cancelled->load()) co_return dorv::Error("the QUIC stream was cancelled");
    auto rest = all.subspan(off);
    // `whole` is only given at home, where this runs at once; once taken it is left empty.
    auto home_fn = [core, entry, id, rest, whole, copy, cancelled]() -> std::pair<WriteResult, Node> {
      if (cancelled->load() || core->stopped) return {WriteResult{WriteStatus::closed, 0}, nullptr};
      auto w = whole ? entry->conn->stream_write_whole(id, *whole) : entry->conn->stream_write(id, rest);
      if (w.status == WriteStatus::accepted && w.n > 0) {
        core->request_flush();
        return {w, nullptr};
      }
      if (w.status == WriteStatus::accepted || w.status == WriteStatus::would_block)
        return {WriteResult{WriteStatus::would_block, 0}, entry->stream_waiters[id].add()};
      return {w, nullptr};
    };
    auto step = co_await on_home(core->ex, std::move(home_fn));
    switch (step.first.status) {
      case WriteStatus::accepted:
        off += step.first.n;
        break;
      case WriteStatus::would_block:
        co_await dorv::rt::detail::wait(step.second);
        break;
      case WriteStatus::stopped:
        co_return dorv::Error("the peer stopped reading the QUIC stream");
      case WriteStatus::closed:
        co_return stream_error(*entry, "the QUIC stream ended with its connection");
    }
  }
  co_return dorv::Result<void>();
}

asio::awaitable<dorv::Result<void>> QuicStream::shutdown_write() {
  auto core = conn_->endpoint()->core();
  auto entry = conn_->entry();
  const auto id = id_;
  auto home_fn = [core, entry, id] {
    if (core->stopped) return 0;
    entry->conn->stream_finish(id);
    core->request_flush();
    return 0;
  };
  co_await on_home(core->ex, std::move(home_fn));
  co_return dorv::Result<void>();
}

void QuicStream::cancel() {
  cancelled_->store(true);
  wake_waiters();
}

void QuicStream::cancel_read() {
  read_cancelled_->store(true);
  wake_waiters();
}

void QuicStream::wake_waiters() {
  auto core = conn_->endpoint()->core();
  auto entry = conn_->entry();
  auto act = [entry, id = id_] {
    if (auto it = entry->stream_waiters.find(id); it != entry->stream_waiters.end()) it->second.fire_all();
  };
  if (running_here(core->ex))
    act();
  else
    asio::post(core->ex, act);
}

void QuicStream::stop_sending(std::uint64_t code) {
  auto core = conn_->endpoint()->core();
  auto entry = conn_->entry();
  auto act = [core, entry, id = id_, code] {
    if (core->stopped) return;
    entry->conn->stream_stop_sending(id, code);
    core->request_flush();
  };
  if (running_here(core->ex))
    act();
  else
    asio::post(core->ex, act);
}

}  // namespace dorv_turn::quic
