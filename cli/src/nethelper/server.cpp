/*
 * Serves the helper's Unix socket with one coroutine per connection, which identifies the caller,
 * reads one request line and writes one reply. run_service loads the settings, derives the access
 * list, takes the lock file, opens the socket and then runs a single-threaded event loop until a
 * stop signal. The sessions share one LeaseState. Coroutines can interleave at each wait even on
 * one thread, so the lease and its stop event are read and changed under its mutex.
 */
#include "nethelper/server.hpp"

#include <csignal>
#include <cstdio>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "dorv/common/log.hpp"
#include "dorv/platform/accounts.hpp"
#include "dorv/platform/helper_paths.hpp"
#include "dorv/platform/peer_cred.hpp"
#include "dorv/platform/program_files.hpp"
#include "dorv/platform/unix_socket.hpp"

namespace dorv_cli::nethelper {

namespace asio = boost::asio;
using local = asio::local::stream_protocol;

namespace {

constexpr const char* kTarget = "dorv_cli::nethelper";
// Errors come back as a value next to the result instead of being thrown, so a wait whose failure
// matters has to look at `ec`.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

dorv::Error io_error(const boost::system::error_code& ec) { return dorv::Error(ec.message()); }

Response err(std::string message) { return Response{Response::Err{std::move(message)}}; }

// Fractions are cut off, so 2.9 s gives 2. A zero or negative span gives 0, as a negative count
// would turn into a huge unsigned number.
std::uint64_t whole_seconds_since(std::chrono::steady_clock::time_point since) {
  const auto d = std::chrono::steady_clock::now() - since;
  return d.count() <= 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// Reads one byte at a time so that nothing beyond the end of the line is taken from the socket;
// bytes that follow the request stay there for whoever reads the stream next.
asio::awaitable<dorv::Result<std::string>> read_request_line(Socket& s) {
  LineReader reader(kMaxRequestLine);
  while (true) {
    char c = 0;
    auto [ec, n] = co_await s.async_read_some(asio::buffer(&c, 1), kAwait);
    if (ec == asio::error::eof || (!ec && n == 0)) co_return dorv::Error("peer closed before a full request");
    if (ec) co_return io_error(ec);
    switch (reader.push(c)) {
      case LineReader::Step::done: co_return reader.line();
      case LineReader::Step::too_long: co_return dorv::Error("request too long");
      case LineReader::Step::more: break;
    }
  }
}

}  // namespace

// An exact comparison is enough, because serve_up copies the record's user from the same `sid`
// field: uid 1000 is S-1-22-1-1000 on both sides.
bool may_end_network(const CallerIdentity& caller, const Active* held) {
  return !held || caller.is_admin || held->user == caller.sid;
}

void LeaseState::give_session_stop() {
  session_stop->set();
  // Sessions hold their own pointer to the event just set, so it outlives this replacement. A
  // session that takes its pointer afterwards gets the new event and is not ended by the old stop.
  session_stop = std::make_shared<dorv::rt::Event>();
}

void release_lease(const asio::any_io_executor& ex, std::shared_ptr<LeaseState> lease) {
  // With the lock free, the lease is cleared before this function returns and no coroutine is
  // needed.
  if (auto g = lease->lock.try_lock()) {
    lease->active.reset();
    return;
  }
  // The caller may be a destructor, which cannot wait, so the retries move to a coroutine. It
  // holds its own pointer to the lease state, since the session's may be gone by then.
  asio::co_spawn(
      ex,
      [lease]() -> asio::awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor);
        // The attempt above was the first of the 1000, so the loop makes the other 999 and gives
        // up after roughly a second.
        for (int tries = 1; tries < 1000; ++tries) {
          t.expires_after(std::chrono::milliseconds(1));
          co_await t.async_wait(kAwait);
          if (auto g = lease->lock.try_lock()) {
            lease->active.reset();
            co_return;
          }
        }
        DORV_LOG_ERROR(kTarget, "could not clear the active network (lock held); a restart of the service clears it");
      },
      asio::detached);
}

asio::awaitable<dorv::Result<void>> write_response(Socket& s, const Response& r) {
  std::string line = serialize_response(r);
  line.push_back('\n');
  // `line` lives in the coroutine's frame, so the buffer stays valid until the whole write has
  // finished.
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(line), kAwait);
  if (ec) co_return io_error(ec);
  co_return dorv::Ok{};
}

asio::awaitable<dorv::Result<void>> serve_client(Socket s, HelperConfig config, std::shared_ptr<LeaseState> lease) {
  // The kernel recorded these when the caller connected; nothing the caller does later (exiting
  // and handing its process id to another program) changes them.
  auto cred = dorv::platform::peer_credentials(s.native_handle());
  if (!cred) co_return std::move(cred).error().context("reading the caller's credentials");
  const CallerIdentity caller = identify_caller(*cred, dorv::platform::admin_group_ids());

  DORV_CO_TRY_AS(std::string line, co_await read_request_line(s));
  // GCC 12 mishandles temporaries inside co_await expressions: every reply is a named local,
  // written once at the end. `guard` keeps the lease lock until the reply is out where needed.
  Response reply;
  dorv::rt::Mutex::Guard guard;
  auto request = parse_request(line);
  if (!request) {
    reply = err("bad request: " + request.error().message());
  } else if (std::holds_alternative<Request::Hello>(request->value)) {
    reply = Response{Response::Hello{kProtocolVersion, DORV_VERSION}};
  } else if (std::holds_alternative<Request::Status>(request->value)) {
    // Still held while the reply is written below, so a waiting `down` acts only after this answer
    // is out.
    guard = co_await lease->lock.lock();
    Response::Status st;
    if (lease->active) {
      st.active = lease->active->record;
      st.active->since_secs = whole_seconds_since(lease->active->since);
    }
    reply = Response{std::move(st)};
  } else if (std::holds_alternative<Request::Down>(request->value)) {
    guard = co_await lease->lock.lock();
    // With no network up the pointer is null and the check passes, so the refusal below can read
    // `active` without testing it.
    if (!may_end_network(caller, lease->active ? &lease->active->record : nullptr)) {
      reply = err("the network was brought up by " + lease->active->record.user +
                  "; only that account or an administrator can take it down");
    } else {
      // This only gives the signal; the session that owns the network tears it down and clears the
      // lease itself. Ok therefore means that the stop was given, not that the teardown has
      // finished.
      lease->give_session_stop();
      reply = Response{Response::Ok{}};
    }
    // Given back before the reply is written, so the ending session can take the lock in
    // release_lease without waiting for this caller to read its answer.
    guard.release();
  } else {
    static_cast<void>(config);  // `up` checks the caller and the domain against it
    reply = err("bringing the network up through the helper is not built into this version of dorv yet");
  }
  auto written = co_await write_response(s, reply);
  co_return written;
}

namespace {

asio::awaitable<void> run_session(Socket s, HelperConfig config, std::shared_ptr<LeaseState> lease) {
  auto r = co_await serve_client(std::move(s), std::move(config), std::move(lease));
  if (!r) DORV_LOG_DEBUG(kTarget, "helper connection ended: {}", r.error().message());
}

asio::awaitable<void> accept_loop(local::acceptor& acceptor, const HelperConfig& config,
                                  std::shared_ptr<LeaseState> lease) {
  asio::steady_timer backoff(acceptor.get_executor());
  while (true) {
    auto [ec, s] = co_await acceptor.async_accept(kAwait);
    // Closing the acceptor cancels the pending accept, which is the loop's only way out; other
    // errors are logged and accepting goes on.
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      DORV_LOG_WARN(kTarget, "accept: {}", ec.message());
      // Out of descriptors and the like: a short pause instead of a busy loop.
      backoff.expires_after(std::chrono::milliseconds(50));
      co_await backoff.async_wait(kAwait);
      continue;
    }
    // The session gets its own copy of the settings and a share of the lease, so it does not
    // depend on this loop's variables.
    asio::co_spawn(acceptor.get_executor(), run_session(std::move(s), config, lease), asio::detached);
  }
}

}  // namespace

dorv::Result<void> run_service(const ServeSettings& settings) {
  namespace plat = dorv::platform;
  const std::filesystem::path socket = settings.socket.empty() ? plat::helper_socket_path() : settings.socket;
  DORV_TRY_AS(HelperConfig config, load_config(settings.config.empty() ? config_path() : settings.config));

  // The access list: administrators' groups, then the listed accounts of this machine's forms.
  std::vector<uid_t> users;
  std::vector<gid_t> groups = plat::admin_group_ids();
  // An entry that is malformed or names no account of this machine is skipped, so it does not keep
  // the helper from starting. S-1-22-1-1000 adds 1000 to the users, S-1-22-2-27 adds 27 to the
  // groups.
  for (const std::string& sid : config.allowed_sids) {
    if (!is_well_formed_sid(sid)) continue;
    if (auto a = account_of_sid(sid)) (a->kind == Account::user ? users : groups).push_back(a->id);
  }
  dorv::log::event(dorv::log::Level::info, kTarget, "dorv net helper listening",
                   {{"pipe", socket.string()}, {"users", std::to_string(config.allowed_sids.size())}});

  const std::string creating = "creating " + socket.string();
  DORV_TRY(plat::prepare_socket_dir(socket.parent_path()).context(creating));
  // One server per socket: a second one fails here at once instead of taking the socket over.
  bool busy = false;
  // Held until the function returns, which is after the socket file is unlinked, so the unlink
  // cannot hit the socket of a helper started next.
  auto lock = plat::FileLock::acquire(socket.string() + ".lock", busy);
  if (!lock) {
    if (busy) return dorv::Error("another dorv network helper is already serving it").context(creating);
    return std::move(lock).error().context(creating);
  }
  DORV_TRY_AS(int fd, plat::listen_unix(socket, users, groups).context(creating));

  asio::io_context io(1);
  local::acceptor acceptor(io);
  boost::system::error_code ec;
  // Once this succeeds the acceptor owns the descriptor and closes it; until then it has to be
  // closed by hand, as the failure branch does.
  acceptor.assign(local(), fd, ec);
  if (ec) {
    ::close(fd);
    return io_error(ec).context(creating);
  }
  auto lease = std::make_shared<LeaseState>();

  // The stop: wake the relaying sessions, stop accepting, end the loop.
  asio::signal_set stop(io, SIGTERM, SIGINT);
  stop.async_wait([&](const boost::system::error_code& e, int) {
    // An error means that the wait was cancelled, not that a signal arrived.
    if (e) return;
    asio::co_spawn(
        io,
        [&, lease]() -> asio::awaitable<void> {
          auto guard = co_await lease->lock.lock();
          lease->give_session_stop();
          guard.release();
          acceptor.close();
          io.stop();
        },
        asio::detached);
  });
  asio::co_spawn(io, accept_loop(acceptor, config, lease), asio::detached);
  // Blocks until the stop coroutine calls io.stop(); the locals captured by reference above live
  // until after this call.
  io.run();
  ::unlink(socket.c_str());
  return dorv::Ok{};
}

dorv::Result<void> run_dispatcher() {
  if (!dorv::platform::started_by_service_manager())
    std::fputs("not started by the service manager: serving in the console (Ctrl+C stops)\n", stderr);
  // How the process was started changes only the notice above; the socket and the settings file
  // are the default ones either way.
  return run_service(ServeSettings{});
}

}  // namespace dorv_cli::nethelper
