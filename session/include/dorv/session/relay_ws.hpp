// The WebSocket client transport of the relay control connection: Beast over TLS (the server's
// certificate checked for the URL's host against the built-in roots) or over plain TCP, with the
// early race of TCP connects over a host's addresses. This header stays free of Asio's heavy
// headers so the code that speaks the protocol over it builds quickly.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "dorv/common/error.hpp"

namespace dorv_session {

struct WsMessage {
  enum class Kind { binary, text };
  Kind kind = Kind::binary;
  std::vector<std::uint8_t> data;
};

// Why a WebSocket stopped delivering messages.
struct WsEnd {
  enum class Kind {
    closed,  // the peer sent a Close frame
    lost,    // the connection broke or ended without a Close frame
    local,   // this side shut it down or closed it
  };
  Kind kind = Kind::lost;
  std::optional<std::uint16_t> close_code;  // with `closed`, when the frame carried one
  std::string detail;                       // the transport's error text (with `lost`), or the close reason
};

// One open WebSocket. Any number of tasks may send (sends are serialised); one task at a time may
// receive. It lives on the home thread of the task that connected it: tasks there use it directly,
// a caller on another thread through one hop. Dropping the last reference closes the transport
// without a Close frame.
class RelaySocket {
 public:
  struct Impl;
  explicit RelaySocket(std::unique_ptr<Impl> impl);
  ~RelaySocket();
  RelaySocket(const RelaySocket&) = delete;
  RelaySocket& operator=(const RelaySocket&) = delete;

  // The next text or binary message (Pings are answered and Pongs dropped by the transport);
  // nullopt once the connection has ended, was closed or failed.
  boost::asio::awaitable<std::optional<WsMessage>> recv();
  // Writes one whole message and flushes it; with `more` (another message follows at once) it may
  // hold the message back until the next send without it, so a burst leaves in as few segments
  // as it can.
  boost::asio::awaitable<dorv::Result<void>> send(WsMessage msg, bool more = false);
  boost::asio::awaitable<dorv::Result<void>> send_binary(std::vector<std::uint8_t> data);
  boost::asio::awaitable<dorv::Result<void>> send_text(std::string text);
  boost::asio::awaitable<dorv::Result<void>> ping(std::string payload);
  // Sends a Close frame with `code` and an empty reason, then reads (discarding messages) until the
  // peer's Close arrives, the connection ends, or `wait` has passed; the transport is closed after.
  boost::asio::awaitable<dorv::Result<void>> close(std::uint16_t code, std::chrono::milliseconds wait);
  // Sends a Close frame with `code`, ends the sending side and closes the transport without waiting
  // for the peer's Close (at most `wait` while the peer takes no data): the peer still reads the
  // Close frame and then the end of the stream.
  boost::asio::awaitable<dorv::Result<void>> close_now(std::uint16_t code, std::chrono::milliseconds wait);
  // Closes the transport at once; pending operations end with an error.
  void shutdown();

  // Why recv() gave its nullopt; nullopt while the socket still delivers.
  std::optional<WsEnd> end() const;
  // Frames received so far, control frames (Ping, Pong, Close) included: a peer that answers a
  // Ping moves it even when no message reaches recv().
  std::uint64_t frames_received() const;

 private:
  std::shared_ptr<Impl> impl_;
};

// Where and how to connect, taken from a ws:// or wss:// URL.
struct WsTarget {
  bool secure = false;
  std::string host;        // without brackets for IPv6 literals
  std::uint16_t port = 0;  // 443 or 80 when the URL names none
  std::string target;      // path and query as they go on the request line
  std::string host_header;
};
// Errors: the URL does not parse, has another scheme, or has no host.
dorv::Result<WsTarget> parse_ws_url(std::string_view url);

struct WsConnectRequest {
  WsTarget target;
  std::vector<std::pair<std::string, std::string>> headers;  // values checked by the caller
  // Addresses to race one TCP connect each, all at once (only used when there are two or more).
  bool race_addresses = false;
  // The longest the whole connect (lookup, TCP, TLS, upgrade) may take; zero: no limit.
  std::chrono::milliseconds time_limit{0};
};

struct WsConnectFailure {
  dorv::Error error;                        // the client's error text
  std::optional<unsigned> http_status;      // set when the upgrade got an HTTP answer other than 101
  bool timed_out = false;                   // the time limit ran out first
};

using WsConnectResult = std::variant<std::shared_ptr<RelaySocket>, WsConnectFailure>;

// TCP (racing when asked), TLS for wss, then the WebSocket handshake with the extra headers.
boost::asio::awaitable<WsConnectResult> ws_connect(WsConnectRequest request);

namespace testing {
// PEM roots trusted besides the built-in ones by every later ws_connect. Only tests call this.
void set_extra_roots(std::vector<std::string> pem);
// How many TCP connects the last raced connect started (0 when it did not race).
std::size_t last_race_attempts();
// "ADDRESS:PORT" of the raced connect that won the last connect; empty when none did.
std::string last_race_winner();
// The addresses (IP literals, in this order) the early connect uses for `host` in place of a name
// lookup; an empty list removes them. The client's own connect still looks the name up.
void set_addresses(std::string host, std::vector<std::string> addresses);
}  // namespace testing

}  // namespace dorv_session
