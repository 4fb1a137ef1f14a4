// The commands that reach one service on one device through a loopback tunnel: connect (and vnc),
// rdp, ssh, scp, stdio and ping.
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <memory>

#include "dorv/protocol/control/services.hpp"
#include "dorv/runtime/clock.hpp"
#include "dorv/runtime/event.hpp"
#include "dorv/runtime/runtime.hpp"
#include "dorv/runtime/signal.hpp"
#include "dorv/runtime/task.hpp"
#include "dorv/turn/data_plane.hpp"
#include "main/dispatch.hpp"
#include "main/frame.hpp"
#include "main/handlers.hpp"
#include "main/launchers.hpp"
#include "main/ping_session.hpp"
#include "main/prepare_session.hpp"
#include "main/rdp_file.hpp"
#include "main/resolve_device.hpp"
#include "main/service_check.hpp"
#include "main/settings.hpp"
#include "main/tunnel_ports.hpp"
#include "dorv/session/forwarders.hpp"
#include "dorv/session/session.hpp"
#include "dorv/session/stdio_stream.hpp"
#include "dorv/session/streams.hpp"
#include "dorv/session/tcp_stream.hpp"
#include "org/ensure_grant.hpp"

namespace dorv::main {

namespace asio = boost::asio;
namespace op = dorv_session;
namespace rt = dorv::rt;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr std::chrono::milliseconds kDrainWait{300};
constexpr std::chrono::milliseconds kCloseWait{250};
// How long a command whose stream broke waits for the session to say why.
constexpr std::chrono::milliseconds kSessionErrorWait{3000};

asio::any_io_executor io_executor() { return rt::Runtime::current()->home(); }

dorv::Error sys_error(const boost::system::error_code& ec) { return dorv::Error(ec.message()); }

const tcp::endpoint kLoopback(asio::ip::address_v4::loopback(), 0);

dorv::Result<tcp::acceptor> bind_tcp(std::uint16_t port) {
  tcp::acceptor a(io_executor());
  boost::system::error_code ec;
  tcp::endpoint ep(asio::ip::address_v4::loopback(), port);
  a.open(ep.protocol(), ec);
  if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) a.bind(ep, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return sys_error(ec);
  return a;
}

dorv::Result<udp::socket> bind_udp(std::uint16_t port) {
  udp::socket s(io_executor());
  boost::system::error_code ec;
  udp::endpoint ep(asio::ip::address_v4::loopback(), port);
  s.open(ep.protocol(), ec);
  if (!ec) s.bind(ep, ec);
  if (ec) return sys_error(ec);
  return s;
}

template <class S>
dorv::Result<std::uint16_t> bound_port(const S& s) {
  boost::system::error_code ec;
  auto ep = s.local_endpoint(ec);
  if (ec) return sys_error(ec);
  return ep.port();
}

// Where the session's local connections come from: the forwarder's queue and the tasks to stop.
struct LocalSide {
  std::shared_ptr<op::LocalStreamQueue> rx;
  rt::Task<void> server;
};

LocalSide serve_tcp(tcp::acceptor listener) {
  auto f = op::spawn_local_forwarder(std::move(listener));
  return LocalSide{std::move(f.rx), std::move(f.task)};
}

LocalSide serve_udp(udp::socket socket) {
  auto q = op::make_queue<op::LocalStreamPtr>(1);
  auto s = std::make_shared<udp::socket>(std::move(socket));
  return LocalSide{q.rx, rt::spawn("udp forwarder", op::udp_flow_relay(s, q.tx))};
}

rt::Task<dorv::Result<void>> spawn_session(PreparedSession prepared, std::string service, std::string device,
                                          std::shared_ptr<op::LocalStreamQueue> rx,
                                          std::shared_ptr<dorv_turn::DataPlane> dp, std::string name = "session",
                                          std::shared_ptr<op::StreamFaults> faults = nullptr,
                                          bool open_ahead = false) {
  op::SessionInputs in;
  in.faults = std::move(faults);
  in.open_first_stream_ahead = open_ahead;
  in.socket = std::move(prepared.socket);
  in.service = std::move(service);
  in.device_name = std::move(device);
  in.context = std::move(prepared.context);
  in.ensure_grant = dorv_cli::org::ensure_grant;
  in.local_streams = std::move(rx);
  in.data_plane = std::move(dp);
  in.turn.emplace(std::move(prepared.turn));
  in.forget_turn_creds = [cache = std::move(prepared.turn_cache)] { dorv_cli::turn_creds::forget(cache); };
  return rt::spawn(std::move(name), op::operator_session(std::move(in)));
}

// How a watched session ended, for the command that runs beside it (ssh, scp, stdio).
struct SessionEnd {
  rt::Event ended;
  std::optional<dorv::Error> error;  // written before `ended` is set
  // Set by the command once it ends the session itself: its end is then nothing to report.
  std::atomic<bool> quiet{false};
  // Print the session's error on standard error as soon as it comes (a child such as OpenSSH
  // only ever says "connection closed").
  bool print = false;
};

// Once the session has ended, nothing takes connections from the queue any more: close it and
// reset the connections still waiting, so a local client sees its connection fail instead of
// hanging or taking the close for a clean end (the listener's server then drops what it accepts).
asio::awaitable<void> drop_local_after(rt::Task<dorv::Result<void>> session, std::shared_ptr<op::LocalStreamQueue> rx,
                                       std::shared_ptr<SessionEnd> end) {
  auto outcome = co_await session.join();
  if (!outcome.ok() && !end->quiet.load()) {
    end->error = std::move(outcome).error();
    if (end->print) {
      const std::string report = end->error->report();
      std::fwrite(report.data(), 1, report.size(), stderr);
      std::fflush(stderr);
    }
  }
  end->ended.set();
  rx->close();
  while (auto waiting = rx->try_recv()) (*waiting)->abort_on_close();
}

std::shared_ptr<SessionEnd> watch_session(const rt::Task<dorv::Result<void>>& session, const LocalSide& local,
                                          bool print) {
  auto end = std::make_shared<SessionEnd>();
  end->print = print;
  auto watcher = rt::spawn("session watch", drop_local_after(session, local.rx, end));
  (void)watcher;
  return end;
}

// Waits at most `limit` for the watched session to end.
asio::awaitable<void> session_end_within(std::shared_ptr<SessionEnd> end, std::chrono::milliseconds limit) {
  (void)co_await (end->ended.wait() || rt::system_clock().sleep_for(limit));
}

asio::awaitable<void> close_plane(std::shared_ptr<dorv_turn::DataPlane> dp) {
  co_await dorv_turn::close_data_plane(std::move(dp), kDrainWait, kCloseWait);
}

// One tunnel's data path: the local side, the data plane and the session task that carries the
// local connections, started together and stopped in one order. Every tunnel command goes
// through start, runs its own part beside it, and ends with stop.
class Tunnel {
 public:
  Tunnel(PreparedSession prepared, std::string service, std::string device, LocalSide local,
         std::string name = "session", std::shared_ptr<op::StreamFaults> faults = nullptr, bool open_ahead = false)
      : local_(std::move(local)), dp_(std::make_shared<dorv_turn::DataPlane>()) {
    session_ = spawn_session(std::move(prepared), std::move(service), std::move(device), local_.rx, dp_,
                             std::move(name), std::move(faults), open_ahead);
  }
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;
  // A command that leaves without stop() (its own task aborted) still takes its session and local
  // server down; only the data plane's goodbye, which needs a wait, is lost.
  ~Tunnel() {
    if (stopped_) return;
    session_.abort();
    local_.server.abort();
    local_.rx->close();
  }

  rt::Task<dorv::Result<void>>& session() { return session_; }
  // Watches the session for a command that runs beside it: its error is kept (and printed at
  // once when `print`), and once it ends the local connections still waiting are reset.
  std::shared_ptr<SessionEnd> watch(bool print) {
    ended_ = watch_session(session_, local_, print);
    return ended_;
  }
  // The one way down: the session's end is no longer reported, the data plane closes (the streams
  // drain and the relay is told), the session and the local server stop, and connections the
  // session never took are reset rather than closed as if served.
  asio::awaitable<void> stop() {
    if (ended_) ended_->quiet = true;
    co_await close_plane(dp_);
    session_.abort();
    local_.server.abort();
    local_.rx->close();
    while (auto waiting = local_.rx->try_recv()) (*waiting)->abort_on_close();
    stopped_ = true;
  }

 private:
  LocalSide local_;
  std::shared_ptr<dorv_turn::DataPlane> dp_;
  rt::Task<dorv::Result<void>> session_;
  std::shared_ptr<SessionEnd> ended_;
  bool stopped_ = false;
};

std::string user_at(const std::optional<std::string>& user) { return user ? *user + "@" : std::string(); }

void print_hints(std::string_view type, const TunnelRequest& r, std::uint16_t port) {
  const std::string ua = user_at(r.user);
  const char* dev = r.device.c_str();
  if (type == "ssh") {
    std::printf("  shell:   dorv ssh %s%s\n", ua.c_str(), dev);
    std::printf("  native:  ssh %s%s.%s   (scp/rsync/VS Code too)\n", ua.c_str(), dev,
                std::string(settings::kDefaultDeviceDomain).c_str());
    std::printf("  copy:    dorv scp <file> %s%s:<path>\n", ua.c_str(), dev);
  } else if (type == "rdp") {
    std::printf("  rdp:    host 127.0.0.1   port %u", port);
    if (r.user) std::printf("   user %s", r.user->c_str());
    std::printf("\n          (or: dorv rdp %s%s  — opens your RDP app)\n", ua.c_str(), dev);
  } else if (type == "vnc") {
    std::printf("  open:    vnc://127.0.0.1:%u\n", port);
    std::printf(
        "           (Mac target: enable Screen Sharing in System Settings → Sharing — it listens on the whole LAN, "
        "not just this tunnel; limit allowed users)\n");
  } else if (type == "http") {
    std::printf("  open:    http://127.0.0.1:%u/\n", port);
  } else if (type == "https") {
    std::printf("  open:    https://127.0.0.1:%u/\n", port);
  } else if (type == "postgres") {
    std::printf("  psql:    postgresql://127.0.0.1:%u/\n", port);
  } else if (type == "redis") {
    std::printf("  redis:   redis://127.0.0.1:%u/\n", port);
  } else if (type == "udp") {
    std::printf("  point your %s client at udp 127.0.0.1:%u\n", r.service.c_str(), port);
  } else {
    std::printf("  point your %s client at 127.0.0.1:%u\n", r.service.c_str(), port);
  }
}

// Waits for the session task or Ctrl+C; Ctrl+C counts as success.
asio::awaitable<dorv::Result<void>> session_or_ctrl_c(rt::Task<dorv::Result<void>>& session, rt::CtrlCWatch& ctrl_c) {
  auto r = co_await (session.join() || ctrl_c.wait());
  if (r.index() == 0) co_return std::get<0>(std::move(r));
  co_return dorv::Result<void>();
}

// The child's outcome: ran (exit code) or could not be started. Kept apart from the join error of
// the blocking task itself so each gets its own context.
struct ChildEnd {
  dorv::Result<int> code;
};

asio::awaitable<dorv::Result<int>> join_child(rt::Task<ChildEnd> child, std::optional<std::string> launch_context) {
  auto joined = co_await child.join();
  if (!joined.ok()) co_return dorv::Result<int>(std::move(joined).error());
  if (!joined->code.ok()) {
    dorv::Error e = std::move(joined->code).error();
    if (launch_context) e = std::move(e).context(*launch_context);
    co_return dorv::Result<int>(std::move(e));
  }
  co_return dorv::Result<int>(*joined->code);
}

asio::awaitable<dorv::Result<int>> run_child_on_pool(BuiltCommand cmd, std::string task_name,
                                                     std::optional<std::string> launch_context) {
  // Spawned from a named handle: g++ 12 mishandles closures passed as temporaries to coroutines.
  auto child = rt::spawn_blocking(task_name, [cmd = std::move(cmd)] { return ChildEnd{run_child(cmd)}; });
  co_return co_await join_child(std::move(child), std::move(launch_context));
}

// The end of a started child, watched on the calling home where the system can signal it (no
// thread to start, no wake-up of another), else waited for on the blocking pool.
asio::awaitable<ChildEnd> child_end(int pid) {
  const int fd = child_exit_descriptor(pid);
  if (fd >= 0) {
    asio::posix::stream_descriptor watch(co_await asio::this_coro::executor, fd);
    auto [ec] = co_await watch.async_wait(asio::posix::stream_descriptor::wait_read,
                                          asio::as_tuple(asio::use_awaitable));
    if (!ec) co_return ChildEnd{wait_child(pid)};  // it has ended: collected at once
    if (ec == asio::error::operation_aborted) co_return ChildEnd{dorv::Error("task was cancelled")};
  }
  auto waiting = rt::spawn_blocking("child wait", [pid] { return ChildEnd{wait_child(pid)}; });
  auto joined = co_await waiting.join();
  if (!joined.ok()) co_return ChildEnd{std::move(joined).error()};
  co_return std::move(*joined);
}

// The local client of ssh and scp: its command line for a port, its task's name, the context of a
// failed launch, and the exit code by which it says its connection failed (none: any code but 0
// may mean that).
struct ClientChild {
  std::function<BuiltCommand(std::uint16_t)> build;
  std::string task_name;
  std::optional<std::string> launch_context;
  std::optional<int> connection_failed;
};

// The session side of ssh and scp once their child runs on `listener`'s port: the session, the
// child's end, its code. Runs on the home its session will live on, so the relay connection, the
// session and this command hand each step to each other on one thread instead of waking the
// thread that drives the command for every completion.
Task<int> session_for_child(Config cfg, Paths paths, std::string device, tcp::acceptor listener, int pid,
                            ClientChild client) {
  auto child = rt::spawn(client.task_name, child_end(pid));
  auto prepared = co_await prepare_operator_session(paths.config_path, cfg, device);
  if (!prepared.ok()) {
    stop_child(pid);
    (void)co_await child.join();
    co_return std::move(prepared).error();
  }
  // The child connects once it has started: its stream is opened as soon as the session stands, so
  // the device's sshd starts while OpenSSH still does.
  Tunnel tunnel(std::move(*prepared), "ssh", device, serve_tcp(std::move(listener)), "session", nullptr, true);
  auto ended = tunnel.watch(true);
  auto code = co_await join_child(std::move(child), client.launch_context);
  // A child whose connection failed because the session did: the session's error may still be on
  // its way (a remote command's own status is no reason to wait).
  if (code.ok() && *code != 0 && (!client.connection_failed || *code == *client.connection_failed))
    co_await session_end_within(ended, kSessionErrorWait);
  co_await tunnel.stop();
  co_return code;
}

// The shared end of ssh and scp: a tunnel of their own (or a running one), the child, its code.
Task<int> run_client_through_tunnel(const Config& cfg, const Paths& paths, std::string device, std::string device_id,
                                    std::optional<std::uint16_t> port, ClientChild client) {
  if (!port) {
    if (auto running = existing_tunnel_port(paths.config_path, device_id)) {
      std::fprintf(stderr, "using the existing tunnel on 127.0.0.1:%u\n", *running);
      BuiltCommand cmd = client.build(*running);
      auto code = co_await run_child_on_pool(cmd, client.task_name, client.launch_context);
      end_process_with_command();
      co_return code;
    }
  }
  DORV_CO_TRY_AS(tcp::acceptor listener, bind_tcp(port.value_or(0)));
  DORV_CO_TRY_AS(std::uint16_t bound, bound_port(listener));
  // The child starts first, before any worker thread: its own start takes about as long as the
  // session's set-up, and the bound listener holds its connection until the session takes it. A
  // session that cannot be set up stops it again.
  auto started = start_child(client.build(bound));
  if (!started.ok()) {
    dorv::Error e = std::move(started).error();
    co_return client.launch_context ? std::move(e).context(*client.launch_context) : std::move(e);
  }
  auto on_home = rt::spawn_on(io_executor(), "tunnel command",
                              session_for_child(cfg, paths, std::move(device), std::move(listener), *started,
                                                std::move(client)));
  auto code = co_await on_home.join();
  // The child and the session have ended: nothing is left that taking the runtime down would
  // finish, and the user's shell waits on this process.
  end_process_with_command();
  co_return code;
}

}  // namespace

Task<> run_connect(const Config& cfg, Paths paths, TunnelRequest request) {
  // A built-in type names its kind of socket, which is bound before anything is asked of the
  // relay so a taken port fails at once. Another name is the device's own service: its type (TCP
  // or UDP) comes from the device, and only the socket of that kind must be free.
  using Bound = std::variant<std::monostate, tcp::acceptor, udp::socket>;
  auto bind_for = [&](bool udp) -> dorv::Result<Bound> {
    const std::string at = "127.0.0.1:" + std::to_string(request.port);
    if (udp) {
      DORV_TRY_AS(auto sock, bind_udp(request.port).context("binding udp " + at));
      return Bound(std::move(sock));
    }
    DORV_TRY_AS(auto listener, bind_tcp(request.port).context("binding " + at));
    return Bound(std::move(listener));
  };
  const bool guessed_udp = dorv_protocol::control::is_udp_service_type(request.service);
  const auto builtin_port = dorv_protocol::control::default_service_port(request.service);
  const bool kind_known = guessed_udp || (builtin_port && *builtin_port != 0);
  auto first = bind_for(guessed_udp);
  if (!first.ok() && kind_known) co_return std::move(first).error();
  Bound bound = first.ok() ? std::move(*first) : Bound();
  DORV_CO_TRY_AS(PreparedSession prepared, co_await prepare_operator_session(paths.config_path, cfg, request.device));
  DORV_CO_TRY_AS(auto checked, co_await ensure_service_enabled(cfg, prepared.device_id, request.service));
  const std::string type = checked ? *checked : request.service;
  const bool is_udp = dorv_protocol::control::is_udp_service_type(type);
  if (is_udp != guessed_udp || !first.ok()) {
    bound = std::monostate{};  // frees the port before the other kind binds it
    DORV_CO_TRY_AS(bound, bind_for(is_udp));
  }

  LocalSide local;
  std::uint16_t port = 0;
  if (is_udp) {
    auto& sock = std::get<udp::socket>(bound);
    DORV_CO_TRY_AS(port, bound_port(sock));
    local = serve_udp(std::move(sock));
  } else {
    auto& listener = std::get<tcp::acceptor>(bound);
    DORV_CO_TRY_AS(port, bound_port(listener));
    local = serve_tcp(std::move(listener));
  }
  const std::string device_id = prepared.device_id;
  const bool port_file = request.service == "ssh";
  // From here on Ctrl+C takes the way out below, which removes the port file again.
  rt::CtrlCWatch ctrl_c(co_await asio::this_coro::executor);
  if (port_file) write_port_file(paths.config_path, device_id, port);

  std::printf("listening on 127.0.0.1:%u%s -> %s\n", port, is_udp ? " (udp)" : "", request.service.c_str());
  print_hints(type, request, port);
  std::fflush(stdout);
  if (type == "vnc") (void)open_with_shell("vnc://127.0.0.1:" + std::to_string(port));
  std::printf("Ctrl+C to stop.\n");
  std::fflush(stdout);

  Tunnel tunnel(std::move(prepared), request.service, request.device, std::move(local));
  auto outcome = co_await session_or_ctrl_c(tunnel.session(), ctrl_c);
  co_await tunnel.stop();
  if (port_file) remove_port_file(paths.config_path, device_id);
  co_return outcome;
}

Task<> run_rdp(const Config& cfg, Paths paths, TunnelRequest request) {
  DORV_CO_TRY_AS(auto listener,
                 bind_tcp(request.port).context("binding 127.0.0.1:" + std::to_string(request.port)));
  DORV_CO_TRY_AS(std::uint16_t port, bound_port(listener));
  DORV_CO_TRY_AS(PreparedSession prepared, co_await prepare_operator_session(paths.config_path, cfg, request.device));
  DORV_CO_TRY(co_await ensure_service_enabled(cfg, prepared.device_id, request.service));
  // A session task that does not run to its end fails with the context "serve task".
  Tunnel tunnel(std::move(prepared), request.service, request.device, serve_tcp(std::move(listener)), "serve task");

  auto files = write_rdp_file(paths.config_path, request.device, request.user, port);
  if (!files.ok()) {
    co_await tunnel.stop();
    co_return std::move(files).error();
  }
  rt::CtrlCWatch ctrl_c(co_await asio::this_coro::executor);
  std::printf("tunnel: 127.0.0.1:%u -> %s\n", port, request.service.c_str());
  std::printf("file:   %s\n", files->file.c_str());
  std::printf("template: %s\n", files->template_file.c_str());
  std::fflush(stdout);
  if (!open_with_shell(files->file.string()))
    std::fprintf(stderr, "could not auto-open; open this file with your RDP client:\n  %s\n", files->file.c_str());
  std::printf("Ctrl+C to close the tunnel.\n");
  std::fflush(stdout);

  auto outcome = co_await session_or_ctrl_c(tunnel.session(), ctrl_c);
  co_await tunnel.stop();
  co_return outcome;
}

Task<int> run_ssh(const Config& cfg, Paths paths, SshRequest request) {
  DORV_CO_TRY_AS(ResolvedDevice resolved, co_await resolve_device(paths.config_path, cfg, request.device));
  auto user = request.user;
  auto extra = request.ssh_args;
  ClientChild client;
  client.build = [user, extra](std::uint16_t port) { return ssh_argv(port, user, extra); };
  client.task_name = "ssh task";
  client.launch_context = "launching ssh";
  client.connection_failed = 255;  // OpenSSH's own failures; any other code is the remote command's
  co_return co_await run_client_through_tunnel(cfg, paths, request.device, resolved.id, request.port,
                                               std::move(client));
}

Task<int> run_scp(const Config& cfg, Paths paths, std::vector<std::string> args) {
  DORV_CO_TRY_AS(std::string host, scp_remote_host(args));
  DORV_CO_TRY_AS(ResolvedDevice resolved, co_await resolve_device(paths.config_path, cfg, host));
  auto rewritten = rewrite_scp_args(args);
  ClientChild client;
  client.build = [rewritten](std::uint16_t port) { return scp_argv(port, rewritten); };
  client.task_name = "scp task";
  std::optional<std::uint16_t> no_port;
  co_return co_await run_client_through_tunnel(cfg, paths, host, resolved.id, no_port, std::move(client));
}

Task<> run_stdio(const Config& cfg, Paths paths, Command::Stdio args) {
  DORV_CO_TRY_AS(PreparedSession prepared, co_await prepare_operator_session(paths.config_path, cfg, args.host));
  auto queue = op::make_queue<op::LocalStreamPtr>(op::kLocalQueueCapacity);
  auto faults = std::make_shared<op::StreamFaults>();
  Tunnel tunnel(std::move(prepared), args.service, args.host, LocalSide{queue.rx, rt::Task<void>()}, "session", faults);
  auto ended = tunnel.watch(false);

  // Standard input and output are the session's one local stream; a session that ends before it
  // takes the stream drops it, which ends the watch as a cut stream.
  auto console = op::stdio_local_stream();
  auto stdio = console.watch;
  (void)co_await queue.tx.send(std::move(console.stream));
  // The command ends with the device's side of the stream, or with a stream that broke off.
  const op::StdioEnd how = co_await stdio->ended();
  // Whatever standard input still holds is not wanted any more: the stream ends cleanly towards the
  // device instead of waiting on a read that may never return.
  stdio->end_input();
  // A cut stream, or a session that failed before the stream could run, is this command's failure.
  const bool broken = how == op::StdioEnd::broken;
  if (broken) co_await session_end_within(ended, kSessionErrorWait);
  std::optional<dorv::Error> failure;
  if (ended->ended.is_set() && ended->error) {
    failure = std::move(*ended->error);
  } else if (broken) {
    const auto why = faults->first();
    failure = dorv::Error("the stream to the device was cut before its end" + (why ? ": " + *why : std::string()) +
                          "; run the command again");
  }
  co_await tunnel.stop();
  if (failure) co_return std::move(*failure);
  co_return dorv::Result<void>();
}

Task<> run_ping(const Config& cfg, Paths paths, Command::Ping args) {
  DORV_CO_TRY_AS(PreparedSession prepared, co_await prepare_operator_session(paths.config_path, cfg, args.device));
  const std::chrono::milliseconds pause(150);
  co_return co_await ping_session(std::move(prepared), args.device, args.count, pause);
}

}  // namespace dorv::main
