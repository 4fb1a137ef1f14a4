/*
 * Lets one QUIC endpoint run over the relay and a direct socket without noticing a switch between
 * them. A reader per path feeds one shared channel, from which TwoPathIo supplies the endpoint,
 * and each datagram is labelled with the operator's relayed address whichever way it came. The
 * readers also record which path last brought traffic, and TwoPathIo sends replies over that one.
 * The direct path takes part only after enable_direct has handed over its socket and punch_toward
 * has started its reader.
 */
#include "upgrade_device.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cstring>
#include <string>

#include "dorv/runtime/channel.hpp"
#include "dorv/runtime/clock.hpp"
#include "dorv/runtime/task.hpp"
#include "dorv/turn/udp_socket.hpp"
#include "dorv/turn/warmup.hpp"

namespace dorv_lab_agent {

namespace asio = boost::asio;
namespace rt = dorv::rt;
using dorv_turn::SocketAddr;

namespace {

// Counted in datagrams and shared by both readers.
constexpr std::size_t kIncoming = 1024;
// Longest payload passed on: a datagram of 3000 bytes would reach the endpoint cut to 2048.
constexpr std::size_t kReadBuffer = 2048;
// Limits both what a reader takes per wake and how many queued datagrams one receive hands to the
// endpoint.
constexpr std::size_t kBatch = 64;
// How long this side probes the operator's fresh candidates: about the operator's punch budget.
constexpr int kProbeRounds = 25;
// With 25 rounds and this pause after each, probing lasts about three seconds plus the time spent
// sending.
constexpr std::chrono::milliseconds kProbeGap{120};

using Item = dorv_turn::Datagram;

dorv_turn::quic::Address to_address(const SocketAddr& a) {
  return dorv_turn::quic::Address::from(a.data(), static_cast<socklen_t>(a.size()));
}

}  // namespace

// Shared by DevicePaths, the readers and TwoPathIo, so it lives until the last of them lets go.
// The relay, its peer address and the token are set in the constructor and not changed afterwards;
// `mu` guards the direct socket, `heard_direct`, the reader flag and the task list.
struct DevicePaths::State {
  std::mutex mu;
  std::shared_ptr<dorv_turn::DatagramConn> relay;
  SocketAddr relayed;
  dorv_turn::PunchToken token{};
  std::shared_ptr<dorv_turn::DatagramConn> direct;  // set once free for upgrades
  // Set by the first upgrade, so that later ones add probes but no second reader competing for the
  // same socket.
  bool direct_reading = false;
  // Where the operator was last heard from: its QUIC connection never sees a move, this side
  // just answers on the path the operator's datagrams come over.
  std::optional<SocketAddr> heard_direct;
  std::function<void(std::string_view)> status;
  std::shared_ptr<rt::Channel<Item>> incoming = rt::Channel<Item>::bounded(kIncoming);
  std::vector<rt::Task<void>> tasks;

  // Reached from TwoPathIo's close and destructor and from the DevicePaths destructor, so it can
  // run several times on one state. When the endpoint drops its io, both readers and any running
  // probes are stopped too.
  void stop() {
    incoming->close();
    std::lock_guard lock(mu);
    for (auto& t : tasks) t.abort();
  }
};

namespace {

// Everything `conn` receives goes to the endpoint as if it came over the relay; on the direct
// socket the operator's punch probes are answered here, since this reader owns the socket from the
// first upgrade on.
asio::awaitable<void> path_reader(std::shared_ptr<dorv_turn::DatagramConn> conn, std::shared_ptr<DevicePaths::State> s,
                                  std::optional<dorv_turn::PunchToken> token) {
  // The token also tells the paths apart below: the direct reader has one, the relay reader has
  // none.
  auto incoming = s->incoming;
  const SocketAddr relayed = s->relayed;
  std::optional<std::array<std::uint8_t, dorv_turn::kProbeSize>> probe;
  std::optional<std::array<std::uint8_t, dorv_turn::kAckSize>> ack;
  if (token) {
    probe = dorv_turn::punch_probe(*token);
    ack = dorv_turn::punch_ack(*token);
  }
  // A burst per wake; the payloads move on to the endpoint uncopied.
  std::vector<dorv_turn::Datagram> burst;
  burst.reserve(kBatch);
  try {
    for (;;) {
      burst.clear();
      auto r = co_await conn->recv_batch(burst, kBatch);
      if (!r.ok()) {
        // A passing error is retried. Any other ends this reader alone and leaves the channel
        // open, so the other path can go on feeding the endpoint.
        if (dorv_turn::is_transient_recv_error(r.error())) continue;
        if (s->status) s->status("path reader ended: " + r.error().joined());
        break;
      }
      for (auto& d : burst) {
        const std::span<const std::uint8_t> got(d.payload.data(), std::min(d.payload.size(), kReadBuffer));
        // Probes and acks are recognised by exact length and content. Neither reaches QUIC or
        // changes `heard_direct`, so a successful probe alone does not move the traffic; the first
        // other datagram on the direct socket does.
        if (probe && got.size() == probe->size() && std::equal(got.begin(), got.end(), probe->begin())) {
          const std::span<const std::uint8_t> reply(ack->data(), ack->size());
          (void)co_await conn->send_to(reply, d.from);
          continue;
        }
        if (ack && got.size() == ack->size() && std::equal(got.begin(), got.end(), ack->begin())) continue;
        std::string moved;
        {
          // Only a change of path yields a line. With `heard_direct` unset, the first direct
          // datagram gives "path: direct ...", the second gives nothing, and the next one over the
          // relay clears the field and gives "path: relay". The text is made under the lock but
          // reported after it, so the callback never runs with the mutex held.
          std::lock_guard lock(s->mu);
          if (token && !s->heard_direct) moved = "path: direct " + dorv_turn::format_socket_addr(d.from);
          if (!token && s->heard_direct) moved = "path: relay";
          if (token) s->heard_direct = d.from;
          else s->heard_direct.reset();
        }
        if (!moved.empty() && s->status) s->status(moved);
        d.payload.resize(got.size());
        // Labelled with the relayed address even when it came directly, which keeps the operator
        // at one unchanging address in the endpoint's eyes.
        Item item{std::move(d.payload), relayed};
        // A failed send means that the channel is closed, so there is nobody left to read for.
        if (!co_await incoming->send(std::move(item))) co_return;
      }
    }
  } catch (const boost::system::system_error&) {
  }
}

asio::awaitable<void> probe_rounds(std::shared_ptr<dorv_turn::DatagramConn> direct, std::vector<SocketAddr> candidates,
                                   dorv_turn::PunchToken token) {
  const auto probe = dorv_turn::punch_probe(token);
  const std::span<const std::uint8_t> bytes(probe.data(), probe.size());
  for (int round = 0; round < kProbeRounds; ++round) {
    // Send results are ignored, so an unreachable candidate does not keep the others from being
    // probed.
    for (const auto& c : candidates) (void)co_await direct->send_to(bytes, c);
    co_await rt::system_clock().sleep_for(kProbeGap);
  }
}

class TwoPathIo final : public dorv_turn::quic::DatagramIo {
 public:
  explicit TwoPathIo(std::shared_ptr<DevicePaths::State> s) : s_(std::move(s)) {
    auto local = s_->relay->local_addr();
    local_ = local.ok() ? *local : SocketAddr(asio::ip::address_v4::any(), 0);
  }
  ~TwoPathIo() override { close(); }

  dorv_turn::quic::Address local_address() const override { return to_address(local_); }

  asio::awaitable<dorv::Result<void>> receive(dorv_turn::quic::RecvBatch& batch) override {
    // Takes what is already queued without waiting, and awaits a single datagram only if there was
    // nothing. With 70 queued, one call returns 64 and the next the remaining 6. A closed channel
    // surfaces as an error from the waiting branch.
    std::size_t n = 0;
    while (n < kBatch) {
      auto item = s_->incoming->try_recv();
      if (!item) break;
      add(batch, std::move(*item));
      ++n;
    }
    if (n) co_return dorv::Ok{};
    auto item = co_await s_->incoming->recv();
    if (!item) co_return dorv::Error("device paths closed");
    add(batch, std::move(*item));
    co_return dorv::Ok{};
  }

  // Over the path the operator was last heard on.
  asio::awaitable<void> send(const dorv_turn::quic::Address&, std::span<const std::uint8_t> data,
                             std::span<const std::size_t> sizes) override {
    // The path is picked and copied under the lock, and the sending happens after its release, so
    // the mutex is never held across a co_await. The address passed in by the endpoint is ignored.
    std::shared_ptr<dorv_turn::DatagramConn> conn;
    SocketAddr target;
    {
      std::lock_guard lock(s_->mu);
      if (s_->heard_direct && s_->direct) {
        conn = s_->direct;
        target = *s_->heard_direct;
      } else {
        conn = s_->relay;
        target = s_->relayed;
      }
    }
    // On a bare socket (the direct path) in offloaded batches; a lost datagram is QUIC's to resend.
    if (auto socket = conn->send_socket(target)) {
      co_await socket->send_batch(target, data, sizes);
      co_return;
    }
    // `data` holds the datagrams back to back: sizes of 1200, 1200 and 300 are sent from offsets
    // 0, 1200 and 2400.
    std::size_t off = 0;
    for (auto len : sizes) {
      (void)co_await conn->send_to(data.subspan(off, len), target);
      off += len;
    }
  }

  void close() override { s_->stop(); }

 private:
  static void add(dorv_turn::quic::RecvBatch& batch, Item item) {
    batch.data.insert(batch.data.end(), item.payload.begin(), item.payload.end());
    batch.sizes.push_back(item.payload.size());
    batch.from.push_back(to_address(item.from));
  }
  std::shared_ptr<DevicePaths::State> s_;
  SocketAddr local_;
};

}  // namespace

DevicePaths::DevicePaths(std::shared_ptr<dorv_turn::DatagramConn> relay, SocketAddr operator_relayed,
                         dorv_turn::PunchToken token)
    : state_(std::make_shared<State>()) {
  state_->relay = std::move(relay);
  state_->relayed = operator_relayed;
  state_->token = token;
}

DevicePaths::~DevicePaths() { state_->stop(); }

// Call this once per DevicePaths: each call starts another relay reader, and destroying any of the
// returned objects stops the state they all share.
std::unique_ptr<dorv_turn::quic::DatagramIo> DevicePaths::datagram_io(const asio::any_io_executor&) {
  auto reader = path_reader(state_->relay, state_, std::nullopt);
  auto task = rt::spawn("device relay reader", std::move(reader));
  {
    std::lock_guard lock(state_->mu);
    state_->tasks.push_back(std::move(task));
  }
  return std::make_unique<TwoPathIo>(state_);
}

void DevicePaths::enable_direct(std::shared_ptr<dorv_turn::DatagramConn> direct) {
  std::lock_guard lock(state_->mu);
  // Only stores the socket; nothing reads from it here until the first punch_toward.
  state_->direct = std::move(direct);
}

bool DevicePaths::punch_toward(std::vector<SocketAddr> candidates, std::function<void(std::string_view)> status) {
  std::shared_ptr<dorv_turn::DatagramConn> direct;
  bool start_reader = false;
  {
    std::lock_guard lock(state_->mu);
    // Without a direct socket the call changes nothing and reports nothing; the caller learns it
    // from the false.
    if (!state_->direct) return false;
    direct = state_->direct;
    start_reader = !state_->direct_reading;
    // Claimed under the same lock as the test, so two calls at once cannot both start a reader.
    state_->direct_reading = true;
  }
  if (status) status("upgrade punch toward " + std::to_string(candidates.size()) + " candidates");
  {
    std::lock_guard lock(state_->mu);
    // The readers keep reporting through the first callback stored here; one given later gets only
    // the punch line above.
    if (!state_->status) state_->status = status;
  }
  auto prober = probe_rounds(direct, std::move(candidates), state_->token);
  auto probing = rt::spawn("device upgrade probes", std::move(prober));
  std::lock_guard lock(state_->mu);
  state_->tasks.push_back(std::move(probing));
  if (start_reader) {
    auto reader = path_reader(direct, state_, state_->token);
    state_->tasks.push_back(rt::spawn("device direct reader", std::move(reader)));
  }
  return true;
}

asio::awaitable<dorv::Result<void>> warm_and_serve_quic_paths(std::shared_ptr<DevicePaths> paths,
                                                              std::shared_ptr<dorv_turn::DatagramConn> relay,
                                                              SocketAddr operator_relayed, QuicDeviceOptions options,
                                                              std::function<void(std::string_view)> status) {
  // Has to finish before datagram_io starts the relay reader, which would otherwise compete with
  // the warm-up for the operator's datagrams on the same connection.
  auto warmed = co_await dorv_turn::permission_warmup(relay, operator_relayed);
  if (!warmed) co_return std::move(warmed).error();
  auto ex = co_await asio::this_coro::executor;
  auto io = paths->datagram_io(ex);
  auto endpoint = quic_device_endpoint(ex, std::move(io), options);
  if (!endpoint) co_return std::move(endpoint).error();
  co_await serve_quic_device(*endpoint, std::move(options), std::move(status));
  co_return dorv::Ok{};
}

}  // namespace dorv_lab_agent
