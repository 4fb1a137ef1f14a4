// `net up`: gets a packet device — from the network helper, whose socket connection then carries
// the packets, or, elevated and without a helper, from a TUN adapter this process brings up
// itself — then serves the network with its control socket until Ctrl+C or `net down`.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "dorv/session/config.hpp"
#include "dorv/common/log.hpp"
#include "dorv/nethelper/client.hpp"
#include "dorv/nethelper/protocol.hpp"
#include "dorv/net/pipe_device.hpp"
#include "dorv/platform/accounts.hpp"
#include "dorv/platform/helper_paths.hpp"
#include "dorv/platform/unix_socket.hpp"
#include "dorv/runtime/runtime.hpp"
#include "dorv/runtime/signal.hpp"
#include "dorv/runtime/task.hpp"
#include "main/dispatch.hpp"
#include "main/handlers.hpp"
#include "net/net_state.hpp"
#include "net/run_network.hpp"
#include "net/tun_setup.hpp"
#include "netctl/client.hpp"
#include "netctl/pipe_name.hpp"
#include "netctl/server.hpp"

namespace dorv::main {

namespace asio = boost::asio;
namespace rt = dorv::rt;
namespace plat = dorv::platform;
namespace nh = dorv_cli::nethelper;
using local = asio::local::stream_protocol;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// Makes an awaited operation return its error code as part of a tuple instead of throwing, so the
// callers below can turn it into a Result.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
// Together with the pause below this bounds the wait for a busy helper: 40 attempts have 39 pauses
// of 25 ms between them, a little under one second plus the time of the attempts.
constexpr int kHelperOpenAttempts = 40;
constexpr std::chrono::milliseconds kHelperBusyPause{25};
// The helper answers `up` once its adapter, route and split-DNS rule stand.
constexpr std::chrono::seconds kHelperUpWait{30};

constexpr const char* kAlreadyRunning =
    "dorv net is already running — see `dorv net status`, or stop it with `dorv net down`";
constexpr const char* kNeedsHelperOrRoot =
    "`dorv net up` needs the network helper service — install it once with `dorv net install` (one administrator "
    "prompt; afterwards `dorv net up` needs no elevation), or run this from an elevated shell. Without either, "
    "`dorv proxy` serves the same names over a local SOCKS5 proxy, and `dorv connect` forwards one port.";

void print(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

// A network of this configuration path already answers on its control socket. A busy or absent
// socket lets `net up` go on.
asio::awaitable<dorv::Result<void>> check_not_running(const std::string& pipe) {
  // GCC 12 mishandles a closure passed to a coroutine as a temporary: each is named first.
  auto job = [pipe] { return dorv_cli::netctl::connect(pipe).ok(); };
  // The connect may block, so it runs on the blocking pool, and the closure holds its own copy of
  // the path. Only a connection that succeeds counts as a running network; a probe that itself
  // fails is treated like no answer.
  auto probe = co_await rt::run_blocking("control pipe check", std::move(job));
  if (probe.ok() && *probe) co_return dorv::Error(kAlreadyRunning);
  co_return dorv::Ok{};
}

// Tries to connect until it succeeds, and waits only when the failure is `busy`. A denied account
// or any other failure ends the loop at once, since waiting would not change it. The attempt count
// is tested before the pause, so the last try is not followed by a useless wait. The connect runs
// directly on this coroutine's thread; only the pause yields.
asio::awaitable<dorv::Result<local::socket>> open_helper(const std::filesystem::path& path) {
  asio::steady_timer pause(rt::Runtime::current()->home());
  for (int attempt = 1;; ++attempt) {
    plat::UnixStream::ConnectFailure why{};
    auto s = plat::UnixStream::connect(path, why);
    if (s) {
      local::socket sock(rt::Runtime::current()->home());
      boost::system::error_code ec;
      // release() moves the descriptor out of the stream, so from here until assign succeeds
      // nothing owns it. If assign fails it has to be closed by hand, or it would leak.
      const int fd = s->release();
      sock.assign(local(), fd, ec);
      if (ec) {
        ::close(fd);
        co_return dorv::Error(ec.message()).context("connecting to the dorv network helper service (`dorv net install`)");
      }
      co_return std::move(sock);
    }
    if (why == plat::UnixStream::ConnectFailure::denied)
      co_return dorv::Error(
          "this account is not allowed to use the dorv network helper — run `dorv net install` once from this account");
    if (why != plat::UnixStream::ConnectFailure::busy)
      co_return std::move(s).error().context("connecting to the dorv network helper service (`dorv net install`)");
    if (attempt == kHelperOpenAttempts) co_return dorv::Error("the dorv network helper is busy; try again");
    pause.expires_after(kHelperBusyPause);
    co_await pause.async_wait(kAwait);
  }
}

// The reply line, one byte per read so nothing of the first frame after it is taken.
asio::awaitable<dorv::Result<std::string>> read_helper_line(local::socket& s) {
  // The deadline is set once, before the loop, so the 30 seconds cover the whole reply and not
  // each byte. The reader takes a byte at a time and reports when the line is complete or longer
  // than its limit. A larger read could swallow the start of the first packet frame, which the
  // packet device would then miss.
  nh::LineReader reader(nh::kMaxRequestLine);
  asio::steady_timer deadline(s.get_executor());
  deadline.expires_after(kHelperUpWait);
  for (;;) {
    char c = 0;
    auto read = co_await (s.async_read_some(asio::buffer(&c, 1), kAwait) || deadline.async_wait(kAwait));
    // The index tells which operation finished first: 0 is the read, 1 the timer. The other one is
    // cancelled by the operator.
    if (read.index() == 1)
      co_return dorv::Error("the dorv network helper did not answer `up` within " +
                            std::to_string(kHelperUpWait.count()) +
                            " s — it may be stuck; restart it with `dorv net install`");
    auto [ec, n] = std::get<0>(read);
    if (ec == asio::error::eof || (!ec && n == 0)) co_return dorv::Error("peer closed before a full request");
    if (ec) co_return dorv::Error(ec.message());
    switch (reader.push(c)) {
      case nh::LineReader::Step::done: co_return reader.line();
      case nh::LineReader::Step::too_long: co_return dorv::Error("request too long");
      case nh::LineReader::Step::more: break;
    }
  }
}

// What a successful `up` leaves behind. The socket is move-only and passes on to the packet
// device, so it must not be closed or read elsewhere after the reply line.
struct HelperNetwork {
  local::socket socket;
  std::string ifname;
};

// Hello on the blocking pool, then `up` on a connection of its own that stays the packet path.
asio::awaitable<dorv::Result<HelperNetwork>> helper_up(const std::string& range_text,
                                                       const dorv_net::config::NetConfig& settings) {
  auto job = [] { return nh::hello_helper(); };
  auto hello = co_await rt::run_blocking("hello task", std::move(job));
  if (!hello) co_return std::move(hello).error();
  // A version difference is only reported; the start goes on with the helper as it is.
  if (*hello != DORV_VERSION)
    std::fprintf(stderr, "note: the network helper is %s, this CLI is %s — `dorv net install` updates it\n",
                 hello->c_str(), DORV_VERSION);

  DORV_CO_TRY_AS(local::socket s, co_await open_helper(plat::helper_socket_path()));
  // Requests and replies are single lines, so the newline is what ends the request. The line
  // variable must live until async_write has finished, because the buffer only points into it.
  std::string line = nh::serialize_request(nh::Request{nh::Request::Up{range_text, settings.domain, settings.ipv6}});
  line.push_back('\n');
  auto [wec, wn] = co_await asio::async_write(s, asio::buffer(line), kAwait);
  if (wec) co_return dorv::Error(wec.message());
  DORV_CO_TRY_AS(std::string reply_line, co_await read_helper_line(s));
  auto reply = nh::parse_response(reply_line);
  if (!reply) co_return std::move(reply).error().context("parsing the helper's reply");
  // A readable reply still has three outcomes: the helper's own error text is passed on, `up`
  // carries the interface name, and any other kind is an error that shows the reply.
  if (auto* e = std::get_if<nh::Response::Err>(&reply->value)) co_return dorv::Error(e->message);
  auto* up = std::get_if<nh::Response::Up>(&reply->value);
  if (!up) co_return dorv::Error("unexpected reply to up: " + nh::fmt_response_debug(*reply));
  co_return HelperNetwork{std::move(s), up->ifname};
}

asio::awaitable<void> control_pipe_task(dorv_cli::netctl::Listener listener, dorv_cli::netctl::ServeContext ctx) {
  // Restarts the clock set by run_net_up, so the start time is the moment this task begins to
  // serve.
  ctx.start = std::chrono::steady_clock::now();
  dorv_cli::netctl::ServeOptions options;
  co_await dorv_cli::netctl::serve(std::move(listener), std::move(ctx), std::move(options));
}

}  // namespace

// Both branches load the configuration, check the settings and look for a running network before
// they obtain a device, so a refused start changes nothing on the machine. After that the two
// paths are the same: the device is served by run_network until something stops it. config_path is
// a reference, so the caller must keep it alive until this coroutine has ended; domain and range
// are its own copies.
Task<> run_net_up(std::string domain, std::string range, bool ipv6, const std::filesystem::path& config_path) {
  const std::string pipe = dorv_cli::netctl::pipe_name(config_path.string());
  dorv_net::stack::PacketDevicePtr device;
  std::optional<dorv_net::tun::DnsGuard> guard;

  Config cfg;
  dorv_net::config::NetConfig settings;
  // An existing helper socket decides the path, even for an elevated process. If the helper then
  // fails, the error is returned and there is no fallback to an adapter of our own.
  if (nh::pipe_exists()) {
    DORV_CO_TRY_AS(cfg, dorv_session::config::load(config_path));
    DORV_CO_TRY_AS(settings, check_domain(domain, range, ipv6));
    DORV_CO_TRY(co_await check_not_running(pipe));
    DORV_CO_TRY_AS(HelperNetwork helper, co_await helper_up(range, settings));
    print("  helper            brought up " + helper.ifname + " for us (no elevation)\n");
    // The connection that carried the `up` exchange now becomes the packet path, which is why it
    // was kept open.
    device = dorv_net::stack::make_device<dorv_net::packet::PipeDevice>(std::move(helper.socket));
  } else {
    if (!plat::is_elevated()) co_return dorv::Error(kNeedsHelperOrRoot);
    DORV_CO_TRY_AS(cfg, dorv_session::config::load(config_path));
    DORV_CO_TRY_AS(settings, check_domain(domain, range, ipv6));
    // A running network of this configuration is found before anything of the machine changes
    // (its split-DNS rule above all).
    DORV_CO_TRY(co_await check_not_running(pipe));
    // Checked before create_tun, so a range that clashes with existing routes is refused while
    // there is still no adapter to undo.
    DORV_CO_TRY(dorv_cli::net::check_route_conflicts(settings));
    DORV_CO_TRY_AS(dorv_net::tun::TunUp up, dorv_net::tun::create_tun(rt::Runtime::current()->home(), settings));
    device = dorv_cli::net::tun_packet_device(std::move(up.device));
    // Set only here. On the helper path the guard stays empty, because the adapter and its DNS
    // rule belong to the helper and not to this process.
    guard.emplace(std::move(up.guard));
  }

  auto net = dorv_cli::net::new_net_state(cfg, config_path, settings);
  // Joins the control socket to the network: the same queue goes to the serving context and,
  // further down, to the stop conditions, so a `net down` received by the one ends the other.
  auto shutdown = dorv_cli::net::ShutdownQueue::bounded(1);
  const std::string block = settings.network.to_string() + "/" + std::to_string(settings.prefix);
  // The socket is bound before the summary tells anyone about `net down`. One that cannot be made
  // leaves the network running without it.
  const dorv_cli::netctl::ServeOptions serve_options;
  if (auto listener = dorv_cli::netctl::listen(pipe, serve_options); listener.ok()) {
    dorv_cli::netctl::ServeContext ctx{block, settings.domain, std::chrono::steady_clock::now(), net, shutdown};
    auto t = rt::spawn("control pipe", control_pipe_task(std::move(*listener), std::move(ctx)));
    (void)t;  // ends with the process
  } else {
    DORV_LOG_DEBUG("dorv::main", "serving without a control pipe: {}", listener.error().joined());
  }

  // Created before the summary that offers Ctrl+C.
  rt::CtrlCWatch ctrl_c(rt::Runtime::current()->home());
  print("dorv net is up.\n");
  print("  reach devices as  <device>." + settings.domain + ":<port>\n");
  print("  range             " + block + " routed to the tun\n");
  print("  stop              Ctrl+C, or `dorv net down` from any shell\n");

  dorv_cli::net::NetworkStops stops;
  // A plain pointer to a local of this coroutine. It stays valid because run_network is awaited
  // below, before the frame ends.
  stops.ctrl_c = &ctrl_c;
  stops.shutdown = shutdown;
  stops.on_stop = [](dorv_cli::net::NetworkEnd why) {
    if (why == dorv_cli::net::NetworkEnd::interrupted) print("\nbringing dorv net down…\n");
    if (why == dorv_cli::net::NetworkEnd::requested) print("\nbringing dorv net down (requested)…\n");
  };
  // Returns only when the network has ended. The device and the stop conditions are moved in and
  // must not be used afterwards.
  auto ran = co_await dorv_cli::net::run_network(std::move(device), settings, net, std::move(stops));
  if (!ran) co_return std::move(ran).error();
  // Undoes the set-up of our own adapter once packets are no longer served.
  if (guard) dorv_net::tun::teardown(*guard);
  co_return dorv::Ok{};
}

}  // namespace dorv::main
