// The server side of the control socket of a running `net up`: one listening socket per
// configuration path and user (a second server for the same one fails at once), callers admitted
// only from this account (by the credentials the kernel recorded at connect), and one request and
// one reply per connection: the network's state for `status`, an acknowledgement for `down` once
// the request is on the shutdown queue.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "dorv/common/error.hpp"
#include "net/net_state.hpp"
#include "net/run_network.hpp"
#include "netctl/protocol.hpp"

namespace dorv_cli::netctl {

// Chunks the server reads a request in.
inline constexpr std::size_t kRequestChunk = 1024;
// How long a connected client may take to send its request before it is dropped without a reply.
inline constexpr std::chrono::seconds kRequestWait{10};

struct ServeOptions {
  std::filesystem::path socket;  // empty: the socket of the pipe name for this user
  std::chrono::milliseconds request_wait = kRequestWait;
};

// What every connection answers from: the network it reports on and where `down` goes.
struct ServeContext {
  std::string range;
  std::string domain;
  std::chrono::steady_clock::time_point start;  // zero point of "uptime_secs"
  std::shared_ptr<net::NetState> net;
  std::shared_ptr<net::ShutdownQueue> shutdown;
};

// The request bytes collected so far are enough to decode: a line feed came, or more than 8192
// bytes did.
bool request_complete(std::string_view collected);

// The status reply from copies of the network's counters, taken at `now`: problems sorted by
// device id, ages in whole seconds.
Response::Status status_reply(std::string range, std::string domain, std::size_t sessions,
                              std::chrono::steady_clock::time_point start,
                              const std::map<std::string, net::ProblemEntry>& problems,
                              const std::optional<std::pair<net::Instant, std::string>>& last_error,
                              std::chrono::steady_clock::time_point now);

// The reply to one request as read (the whole buffer): "bad request: …" when it does not decode.
boost::asio::awaitable<Response> answer(std::string_view request, const ServeContext& ctx);

using Socket = boost::asio::local::stream_protocol::socket;

// Reads one request from `s`, answers it and closes. Fails on a read or write error.
boost::asio::awaitable<dorv::Result<void>> handle_client(Socket s, ServeContext ctx,
                                                         std::chrono::milliseconds request_wait);

// The bound control socket of one configuration path, not yet accepting. Dropping it removes the
// socket file, then lets another `net up` have the name.
class Listener {
 public:
  struct State;
  explicit Listener(std::unique_ptr<State> st);
  Listener(Listener&&) noexcept;
  Listener& operator=(Listener&&) noexcept;
  ~Listener();
  State& state() { return *st_; }

 private:
  std::unique_ptr<State> st_;
};

// Binds the control socket of `pipe_name` (in a private folder made for this account when there
// is no runtime folder). Fails with "creating the control pipe …", also when another `net up`
// serves the name.
dorv::Result<Listener> listen(const std::string& pipe_name, const ServeOptions& options);

// Serves on `listener` until dropped; a failure to accept stops serving quietly.
// (No default arguments: GCC 12 mishandles a braced default argument of an awaited coroutine.)
boost::asio::awaitable<void> serve(Listener listener, ServeContext ctx, ServeOptions options);

}  // namespace dorv_cli::netctl
