// The TURN client (RFC 8656, long-term credentials of RFC 8489) as a state machine that does no
// I/O: datagrams from the server and the passing of time go in; datagrams for the server and
// events come out. The socket side (turn_client_io.hpp) drives it.
//
// What it does on its own: the Allocate exchange (a first request without credentials, the 401
// challenge's realm and nonce on the second; a 438 stale nonce is retried with the fresh nonce),
// retransmissions, the refresh of the allocation before it expires, a permission for a peer on the
// first send to it and its refresh, a channel binding once the permission stands (ChannelData
// from then on, Send indications before), Data indications and ChannelData from peers, Binding
// requests on demand, and the release of the allocation (Refresh with lifetime 0).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "dorv/common/error.hpp"
#include "dorv/turn/stun.hpp"

namespace dorv_turn::stun {

struct ClientConfig {
  Addr stun_server;
  Addr turn_server;
  std::string username;
  std::string password;  // secret: never logged
  std::string realm;     // empty: the server's challenge names it
  std::string software;  // SOFTWARE of every request; empty: none
  std::chrono::milliseconds rto{0};  // 0: 500 ms
  // Refresh schedule of permissions and channel bindings (their lifetimes are 300 s and 600 s).
  std::chrono::seconds permission_refresh{240};
  std::chrono::seconds channel_refresh{540};
};

// Kind on the error of a request that got no answer after every retransmission.
inline constexpr std::string_view kTimedOut = "TurnTimedOut";
// Kind on the error of a request the server refused.
inline constexpr std::string_view kRefused = "TurnRefused";

class TurnClient {
 public:
  using Time = std::chrono::steady_clock::time_point;
  static constexpr int kMaxSends = 7;           // Rc
  static constexpr int kLastWaitFactor = 16;    // Rm
  static constexpr std::size_t kPeerQueue = 64; // datagrams held while a permission is made
  static constexpr int kMaxNonceRetries = 3;

  struct Transmit {
    std::vector<std::uint8_t> bytes;
    Addr to;
  };
  struct BindingDone {
    std::uint64_t id = 0;
    dorv::Result<Addr> mapped = dorv::Error("unset");
  };
  struct AllocateDone {
    dorv::Result<Addr> relayed = dorv::Error("unset");
  };
  struct PeerData {
    std::vector<std::uint8_t> data;
    Addr from;
  };
  struct Released {};  // the allocation is over: released (answered or given up), or lost
  using Event = std::variant<BindingDone, AllocateDone, PeerData, Released>;

  enum class State { Idle, Allocating, Allocated, Releasing, Closed };

  // `random` fills transaction ids.
  TurnClient(ClientConfig config, std::function<void(std::span<std::uint8_t>)> random);

  // A Binding request to the STUN server; its BindingDone carries the id returned here.
  std::uint64_t start_binding(Time now);
  // Starts the Allocate exchange; one AllocateDone follows. A second call while one runs or an
  // allocation stands gives an AllocateDone with an error at once.
  void start_allocate(Time now);
  // Sends `data` to `peer` through the relay. Dropped (false) when there is no allocation or the
  // peer's queue is full while its permission is being made.
  bool send_to_peer(std::span<const std::uint8_t> data, const Addr& peer, Time now);
  // Releases the allocation (Refresh with lifetime 0); Released follows. Without an allocation
  // Released comes at once. Every other request ends.
  void release(Time now);

  // A datagram that came from `from`. Anything not from the TURN or STUN server, malformed,
  // unmatched or failing its integrity check is dropped.
  void handle_input(std::span<const std::uint8_t> bytes, const Addr& from, Time now);
  void handle_timeout(Time now);
  std::optional<Time> next_timeout() const;

  std::optional<Transmit> poll_transmit();
  std::optional<Event> poll_event();

  State state() const { return state_; }
  std::optional<Addr> relayed() const { return relayed_; }
  std::optional<Addr> mapped() const { return mapped_; }
  // The lifetime the server granted to the current allocation.
  std::chrono::seconds lifetime() const { return lifetime_; }
  std::optional<std::uint16_t> channel_of(const Addr& peer) const;
  bool has_permission(const Addr& peer) const;

 private:
  enum class Kind { Binding, Allocate, Refresh, Permission, ChannelBind };
  struct Tx {
    Kind kind;
    std::uint64_t binding_id = 0;
    Addr peer;            // Permission, ChannelBind
    std::uint16_t channel = 0;
    std::uint32_t lifetime = 0;  // Refresh
    bool authenticated = false;
    int nonce_retries = 0;
    int sends = 0;
    int max_sends = kMaxSends;
    std::chrono::milliseconds interval{0};
    Time next{};
    std::vector<std::uint8_t> bytes;
    Addr to;
  };
  struct Peer {
    enum class Perm { None, Pending, Ok, Failed } perm = Perm::None;
    Time perm_refresh{};
    Time retry_after{};
    std::uint16_t channel = 0;
    bool channel_pending = false;
    bool channel_ok = false;
    Time channel_refresh{};
    std::deque<std::vector<std::uint8_t>> queued;
  };
  struct AddrLess {
    bool operator()(const Addr& a, const Addr& b) const;
  };

  std::chrono::milliseconds rto() const;
  stun::TxId new_txid();
  void begin(Tx tx, Time now);
  void send_request(Kind kind, std::function<void(Builder&)> attrs, bool auth, Tx base, Time now);
  void add_auth(Builder& b) const;
  std::vector<std::uint8_t> finish(Builder& b, bool auth) const;
  void on_response(const Message& m, std::span<const std::uint8_t> bytes, Time now);
  void on_indication(const Message& m);
  void fail(Tx& tx, dorv::Error e, Time now);
  void succeed(Tx& tx, const Message& m, Time now);
  void send_indication(std::span<const std::uint8_t> data, const Addr& peer);
  void send_channel(std::span<const std::uint8_t> data, std::uint16_t channel);
  void request_permission(const Addr& peer, Time now);
  void request_channel(const Addr& peer, Peer& p, Time now);
  void refresh_allocation(std::uint32_t lifetime, Time now);
  void schedule_refresh(Time now);
  void end_allocation();

  ClientConfig cfg_;
  std::function<void(std::span<std::uint8_t>)> random_;
  State state_ = State::Idle;
  std::string realm_, nonce_;
  std::array<std::uint8_t, 16> key_{};
  bool have_key_ = false;
  std::optional<Addr> relayed_, mapped_;
  std::chrono::seconds lifetime_{0};
  std::optional<Time> refresh_at_;
  std::uint64_t next_binding_ = 1;
  std::uint16_t next_channel_ = 0x4000;
  std::map<stun::TxId, Tx> txs_;
  std::map<Addr, Peer, AddrLess> peers_;
  std::map<std::uint16_t, Addr> channels_;
  std::deque<Transmit> out_;
  std::deque<Event> events_;
};

}  // namespace dorv_turn::stun
