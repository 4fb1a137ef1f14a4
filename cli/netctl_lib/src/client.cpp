/*
 * Carries out one exchange with a running `net up` over its control socket. request connects,
 * writes the encoded line, reads until the server closes and decodes the collected bytes. connect
 * picks the socket path, checks the private folder when the path lies there, and retries while the
 * server is busy. One deadline, set after connecting, covers the write and all reads together.
 */
#include "netctl/client.hpp"

#include <cstdio>
#include <thread>

#include "dorv/platform/paths.hpp"
#include "netctl/pipe_name.hpp"

namespace dorv_cli::netctl {

namespace plat = dorv::platform;

std::filesystem::path socket_for(std::string_view pipe_name) {
  auto runtime = plat::runtime_dir();
  // This view points into `runtime`, which must outlive it.
  std::optional<std::string_view> dir;
  if (runtime) dir = *runtime;
  return socket_path(pipe_name, dir, plat::current_uid());
}

dorv::Result<plat::UnixStream> connect_with_retries(const ConnectAttempt& attempt,
                                                    const std::function<void(std::chrono::milliseconds)>& pause) {
  for (int n = 1;; ++n) {
    plat::UnixStream::ConnectFailure why = plat::UnixStream::ConnectFailure::none;
    auto s = attempt(why);
    // Only busy is tried again; success and other failures go straight back. Twenty busy answers
    // with 25 ms pauses take about half a second.
    if (s || why != plat::UnixStream::ConnectFailure::busy) return s;
    if (pause) pause(kBusyPause);
    else std::this_thread::sleep_for(kBusyPause);
    if (n == kConnectAttempts) return dorv::Error("control pipe busy", std::string(plat::UnixStream::kTimedOut));
  }
}

dorv::Result<plat::UnixStream> connect(std::string_view pipe_name, const ClientOptions& o) {
  const std::filesystem::path path = o.socket.empty() ? socket_for(pipe_name) : o.socket;
  if (o.socket.empty()) {
    // Outside the runtime folder the socket lies under /tmp, where only a private folder of this
    // user keeps others from putting a socket of their own in its place.
    auto runtime = plat::runtime_dir();
    std::optional<std::string_view> dir;
    if (runtime) dir = *runtime;
    if (auto priv = private_socket_dir(dir, plat::current_uid())) DORV_TRY(plat::check_private_dir(*priv));
  }
  return connect_with_retries([&](plat::UnixStream::ConnectFailure& why) { return plat::UnixStream::connect(path, why); },
                              o.pause);
}

dorv::Result<Response> request(std::string_view pipe_name, const Request& req, const ClientOptions& o) {
  auto conn = connect(pipe_name, o);
  if (!conn) return std::move(conn).error().context(std::string(kNotRunning));
  plat::UnixStream s = std::move(*conn);

  std::string out = encode_request(req);
  out.push_back('\n');
  const auto deadline = std::chrono::steady_clock::now() + o.reply_wait;
  // Adds the hint about a stuck server to timeouts and leaves other errors unchanged; %g prints
  // 10000 ms as 10 and 1500 ms as 1.5.
  auto bounded = [&](dorv::Error e) -> dorv::Error {
    if (!e.has_kind(plat::UnixStream::kTimedOut)) return e;
    char secs[32];
    std::snprintf(secs, sizeof secs, "%g", std::chrono::duration<double>(o.reply_wait).count());
    return std::move(e).context(std::string("dorv net did not answer within ") + secs +
                                " s — it may be stuck; stop it with Ctrl+C where it runs");
  };
  if (auto w = s.write_all(out, deadline); !w) return bounded(std::move(w).error());

  std::string reply;
  char buf[4096];
  while (true) {
    auto n = s.read_some(buf, sizeof buf, deadline);
    if (!n) return bounded(std::move(n).error());
    // The end of the stream ends the reply, not the line feed.
    if (*n == 0) break;
    // Checked before appending, so `reply` never grows past the limit; exactly max_reply bytes are
    // accepted.
    if (reply.size() + *n > o.max_reply)
      return dorv::Error("dorv net's reply is larger than " + std::to_string(o.max_reply) + " bytes");
    reply.append(buf, *n);
  }
  return decode_response(reply);
}

}  // namespace dorv_cli::netctl
