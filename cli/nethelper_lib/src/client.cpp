/*
 * Asks the network helper for its version in one exchange: connect, send a hello line, read one
 * reply line, then check the protocol number. open_helper retries while the socket is busy and
 * turns other connect failures into advice for the user. One deadline covers the write and all the
 * reads, and the connection is closed before the reply is parsed. No state is kept between calls.
 */
#include "dorv/nethelper/client.hpp"

#include <thread>

#include "dorv/nethelper/protocol.hpp"
#include "dorv/platform/helper_paths.hpp"
#include "dorv/platform/unix_socket.hpp"

namespace dorv_cli::nethelper {

namespace plat = dorv::platform;

namespace {

constexpr const char* kBusy = "the dorv network helper is busy; try again";
constexpr const char* kNotAllowed =
    "this account is not allowed to use the dorv network helper — run `dorv net install` once from this "
    "account (asks for administrator approval)";
constexpr const char* kNotInstalled =
    "connecting to the dorv network helper service — is it installed? (`dorv net install`)";

// Returns an open connection or the error to show; busy is the one failure that leads to another
// attempt.
dorv::Result<plat::UnixStream> open_helper(const HelloOptions& o, const std::filesystem::path& path) {
  for (int attempt = 1;; ++attempt) {
    plat::UnixStream::ConnectFailure why{};
    auto s = plat::UnixStream::connect(path, why);
    if (s) return s;
    switch (why) {
      case plat::UnixStream::ConnectFailure::busy:
        // The pause comes before the limit is checked, so 40 busy attempts mean 40 pauses of 25
        // ms, one second in all.
        if (o.pause) o.pause(kBusyPause);
        else std::this_thread::sleep_for(kBusyPause);
        if (attempt == kOpenAttempts) return dorv::Error(kBusy);
        break;
      case plat::UnixStream::ConnectFailure::denied:
        return dorv::Error(kNotAllowed);
      default:
        // Keeps the system's error beneath the advice, so the real cause can still be read.
        return std::move(s).error().context(kNotInstalled);
    }
  }
}

}  // namespace

dorv::Result<std::string> hello_helper() { return hello_helper(HelloOptions{}); }

dorv::Result<std::string> hello_helper(const HelloOptions& o) {
  const std::filesystem::path path = o.socket.empty() ? plat::helper_socket_path() : o.socket;
  std::string line;
  {
    DORV_TRY_AS(plat::UnixStream s, open_helper(o, path));
    std::string request = serialize_request({Request::Hello{kProtocolVersion}});
    request.push_back('\n');
    // Taken after connecting, so busy pauses don't use it up. It is a fixed point in time: a
    // helper that sends one byte now and then cannot extend it.
    const auto deadline = std::chrono::steady_clock::now() + o.reply_wait;
    // Rewords time-outs and passes other errors through unchanged. "%g" drops needless zeros: 5000
    // ms reads as "5", 300 ms as "0.3".
    auto timed_out = [&](const dorv::Error& e) -> dorv::Error {
      if (!e.has_kind(plat::UnixStream::kTimedOut)) return e;
      const auto secs = std::chrono::duration<double>(o.reply_wait).count();
      char when[32];
      std::snprintf(when, sizeof when, "%g", secs);
      return dorv::Error(std::string("the dorv network helper did not answer within ") + when +
                         " s — it may be stuck; restart it with `dorv net install`");
    };
    if (auto w = s.write_all(request, deadline); !w) return timed_out(w.error());
    // One byte per read, up to the line feed or the end of the stream.
    while (true) {
      char c = 0;
      auto n = s.read_some(&c, 1, deadline);
      if (!n) return timed_out(n.error());
      // The end of the stream also ends the line, so whatever arrived before it goes to the
      // parser.
      if (*n == 0 || c == '\n') break;
      line.push_back(c);
      // Tested after the byte is added: 65536 bytes pass, one more fails.
      if (line.size() > kMaxHelloReply) return dorv::Error("helper reply too long");
    }
  }
  auto reply = parse_response(line);
  if (!reply) return std::move(reply).error().context("parsing the helper's reply");
  if (auto* h = std::get_if<Response::Hello>(&reply->value)) {
    if (h->version == kProtocolVersion) return h->helper_version;
    return dorv::Error("helper speaks protocol v" + std::to_string(h->version) + ", this CLI v" +
                       std::to_string(kProtocolVersion) + " — run `dorv net install` to update it");
  }
  if (auto* e = std::get_if<Response::Err>(&reply->value)) return dorv::Error(e->message);
  return dorv::Error("unexpected reply to hello: " + fmt_response_debug(*reply));
}

// Looks at the path and sends no hello, so true doesn't mean that a helper will answer.
bool pipe_exists() { return plat::is_socket(plat::helper_socket_path()); }

}  // namespace dorv_cli::nethelper
