/*
 * Answers status and stop requests for a running network over a Unix socket. A lock file is taken
 * before the socket is bound, and the resulting listener is handed to the accept loop, which
 * checks each caller's account and starts a detached task for it. That task reads until a line
 * feed, the size limit, end of stream or a deadline, then decodes, answers with one line and
 * closes. Requests share the network state and the shutdown queue through the context; state is
 * copied out under short locks before the reply is built.
 */
#include "netctl/server.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "dorv/common/log.hpp"
#include "dorv/platform/paths.hpp"
#include "dorv/platform/peer_cred.hpp"
#include "dorv/platform/program_files.hpp"
#include "dorv/platform/unix_socket.hpp"
#include "dorv/runtime/task.hpp"
#include "netctl/client.hpp"
#include "netctl/pipe_name.hpp"

namespace dorv_cli::netctl {

namespace asio = boost::asio;
namespace plat = dorv::platform;
using local = asio::local::stream_protocol;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr const char* kTarget = "dorv_cli::netctl";
// Completions return their error code as a value in a tuple instead of throwing, so callers below
// test the code after each await.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// Rounds down, so 1999 ms gives 1. A negative span gives 0, because the cast to unsigned would
// turn it into a huge number.
std::uint64_t whole_seconds(std::chrono::steady_clock::duration d) {
  if (d.count() <= 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// The switch has no default label; a value outside the listed ones also falls through to Other.
ProblemKind wire_kind(net::ProblemKind k) {
  switch (k) {
    case net::ProblemKind::identity_changed: return ProblemKind::IdentityChanged;
    case net::ProblemKind::org_vouch_missing: return ProblemKind::OrgVouchMissing;
    case net::ProblemKind::denied: return ProblemKind::Denied;
    case net::ProblemKind::other: break;
  }
  return ProblemKind::Other;
}

}  // namespace

// A buffer exactly at the limit reads on; one byte more ends it. With reads of at most
// kRequestChunk bytes, the buffer exceeds the limit by no more than one chunk.
bool request_complete(std::string_view collected) {
  return collected.size() > kMaxRequestBytes || collected.find('\n') != std::string_view::npos;
}

// Takes the time as an argument, so uptime and every age in one reply are measured at the same
// instant. An error "timeout" from 42.7 seconds ago reads "timeout (42s ago)".
Response::Status status_reply(std::string range, std::string domain, std::size_t sessions,
                              std::chrono::steady_clock::time_point start,
                              const std::map<std::string, net::ProblemEntry>& problems,
                              const std::optional<std::pair<net::Instant, std::string>>& last_error,
                              std::chrono::steady_clock::time_point now) {
  Response::Status st;
  st.range = std::move(range);
  st.domain = std::move(domain);
  st.sessions = sessions;
  st.uptime_secs = whole_seconds(now - start);
  // The map is ordered by device id already; the sort keeps the order a rule of the reply.
  for (const auto& [device, p] : problems)
    st.problems.push_back(Problem{device, wire_kind(p.kind), whole_seconds(now - p.since), p.message});
  std::stable_sort(st.problems.begin(), st.problems.end(),
                   [](const Problem& a, const Problem& b) { return a.device < b.device; });
  if (last_error)
    st.last_error = last_error->second + " (" + std::to_string(whole_seconds(now - last_error->first)) + "s ago)";
  return st;
}

// The request view and the context are references that must outlive the awaits inside;
// handle_client keeps both in its own coroutine frame until the reply is back.
asio::awaitable<Response> answer(std::string_view request, const ServeContext& ctx) {
  auto req = decode_request(request);
  if (!req) co_return Response{Response::Err{"bad request: " + req.error().message()}};
  // The send is awaited before Ok is returned, so a waiting queue delays the acknowledgement.
  // Without a queue the reply is still Ok.
  if (std::holds_alternative<Request::Down>(req->value)) {
    // Waits while an earlier `down` is still queued; a queue nobody reads any more is ignored.
    if (ctx.shutdown) {
      net::DownRequest item;
      (void)co_await ctx.shutdown->send(item);
    }
    co_return Response{Response::Ok{}};
  }
  // One lock after another, never nested: sessions, problems, last error.
  std::size_t sessions = 0;
  {
    // This lock is awaited, while the two below are plain mutexes held only for a copy, with no
    // co_await in their scope: suspending there would keep other threads blocked. The three values
    // are read one after another and may stem from slightly different moments.
    auto g = co_await ctx.net->sessions->mu.lock();
    sessions = ctx.net->sessions->entries.size();
  }
  std::map<std::string, net::ProblemEntry> problems;
  {
    std::lock_guard lk(ctx.net->problems->mu);
    problems = ctx.net->problems->entries;
  }
  std::optional<std::pair<net::Instant, std::string>> last_error;
  {
    std::lock_guard lk(ctx.net->last_error_mu);
    last_error = ctx.net->last_error;
  }
  // Read after the copies, so an entry stamped earlier on the same clock does not lie in the
  // future.
  const auto now = ctx.net->clock ? ctx.net->clock->now() : std::chrono::steady_clock::now();
  co_return Response{status_reply(ctx.range, ctx.domain, sessions, ctx.start, problems, last_error, now)};
}

asio::awaitable<dorv::Result<void>> handle_client(Socket s, ServeContext ctx, std::chrono::milliseconds request_wait) {
  std::string collected;
  std::array<char, kRequestChunk> chunk{};
  asio::steady_timer deadline(s.get_executor());
  // Set once, outside the loop: the limit covers the whole request, and a client sending single
  // bytes does not extend it.
  deadline.expires_after(request_wait);
  while (!request_complete(collected)) {
    // The first to finish wins and the other is cancelled; index 1 is the timer. Since errors
    // arrive as values, a failed read also ends the race rather than waiting for the timer to
    // succeed.
    auto read = co_await (s.async_read_some(asio::buffer(chunk), kAwait) || deadline.async_wait(kAwait));
    if (read.index() == 1) co_return dorv::Error("the client sent no whole request within its time");
    auto [ec, n] = std::get<0>(read);
    // A client may close its sending side instead of sending a line feed; what has arrived by then
    // is decoded as the request.
    if (ec == asio::error::eof) break;
    if (ec) co_return dorv::Error(ec.message());
    collected.append(chunk.data(), n);
  }
  Response reply = co_await answer(collected, ctx);
  std::string out = encode_response(reply);
  out.push_back('\n');
  // Writes the whole buffer or reports an error. The buffer is a local of this coroutine, so it
  // lives until the write completes.
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(out), kAwait);
  if (ec) co_return dorv::Error(ec.message());
  co_return dorv::Ok{};
}

namespace {

// Nobody awaits the detached task's result, so a failure ends here as a debug line.
asio::awaitable<void> run_client(Socket s, ServeContext ctx, std::chrono::milliseconds request_wait) {
  auto r = co_await handle_client(std::move(s), std::move(ctx), request_wait);
  if (!r) DORV_LOG_DEBUG(kTarget, "control connection ended: {}", r.error().message());
}

}  // namespace

// The socket file and its lock, released in that order: while the lock is held nobody else
// serves the name, so the file removed is this server's own.
struct Listener::State {
  // Members are destroyed after the destructor body has run, so this lock is still held while the
  // socket file is removed. Released earlier, it would let a new server bind the path and then
  // lose its file to this removal.
  plat::FileLock lock;
  std::filesystem::path path;
  int fd = -1;
  State(plat::FileLock l, std::filesystem::path p, int f) : lock(std::move(l)), path(std::move(p)), fd(f) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    plat::close_listener(fd);
    // The error code overload keeps a file that cannot be removed from throwing out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
};

Listener::Listener(std::unique_ptr<State> st) : st_(std::move(st)) {}
// Defined here because unique_ptr needs the complete State to delete it, and the header only
// declares that type.
Listener::Listener(Listener&&) noexcept = default;
Listener& Listener::operator=(Listener&&) noexcept = default;
Listener::~Listener() = default;

dorv::Result<Listener> listen(const std::string& pipe_name, const ServeOptions& options) {
  std::filesystem::path path = options.socket;
  bool private_dir = false;
  // A path given in the options is used as it stands; only the derived path may ask for a private
  // folder.
  if (path.empty()) {
    path = socket_for(pipe_name);
    auto runtime = plat::runtime_dir();
    std::optional<std::string_view> dir;
    // The view points into the string held by `runtime`, which therefore stays in scope until
    // private_socket_dir has returned.
    if (runtime) dir = *runtime;
    private_dir = private_socket_dir(dir, plat::current_uid()).has_value();
  }
  auto bind = [&]() -> dorv::Result<Listener> {
    if (private_dir) DORV_TRY(plat::make_private_dir(path.parent_path()));
    bool busy = false;
    // The lock comes before the socket, so two starts at once cannot both work on the path. `busy`
    // separates a lock held by someone else from a failure to take it.
    auto lock = plat::FileLock::acquire(path.string() + ".lock", busy);
    if (!lock) {
      if (busy) return dorv::Error("another `dorv net up` serves it");
      return std::move(lock).error();
    }
    // Only this account may connect; the peer check says the same again for each caller.
    DORV_TRY_AS(int fd, plat::listen_unix(path, {}, {}));
    return Listener(std::make_unique<Listener::State>(std::move(*lock), path, fd));
  };
  auto bound = bind();
  if (!bound) return std::move(bound).error().context("creating the control pipe " + pipe_name);
  return bound;
}

// The listener is a parameter of the coroutine and keeps the socket file and lock until serving
// ends. Local variables go first, so the acceptor closes before the file is removed and the lock
// released.
asio::awaitable<void> serve(Listener listener, ServeContext ctx, ServeOptions options) {
  // GCC 12 mishandles co_await inside a call's arguments: the executor is named first.
  auto ex = co_await asio::this_coro::executor;
  local::acceptor acceptor(ex);
  boost::system::error_code ec;
  acceptor.assign(local(), listener.state().fd, ec);
  // After a failed assign the descriptor still belongs to the listener's state, whose destructor
  // closes it.
  if (ec) {
    DORV_LOG_DEBUG(kTarget, "control pipe cannot serve: {}", ec.message());
    co_return;
  }
  listener.state().fd = -1;  // the acceptor owns it now
  const unsigned me = plat::effective_uid();
  for (;;) {
    auto [aec, s] = co_await acceptor.async_accept(kAwait);
    if (aec) {
      DORV_LOG_DEBUG(kTarget, "control pipe stops serving: {}", aec.message());
      co_return;
    }
    // The kernel recorded the caller's account at connect: only this account's own programs
    // may read the network's state or stop it.
    auto cred = plat::peer_credentials(s.native_handle());
    // Unreadable credentials count as a refusal too. `continue` destroys the socket, so the caller
    // sees the connection close without a reply.
    if (!cred || cred->uid != me) {
      DORV_LOG_DEBUG(kTarget, "control pipe refused a caller of another account");
      continue;
    }
    // Each client gets its own copy of the context, whose shared pointers keep the network state
    // and queue alive even after this loop ends. The loop returns to accepting at once, so a slow
    // client does not hold up the next.
    auto client = dorv::rt::spawn("control pipe client", run_client(std::move(s), ctx, options.request_wait));
    (void)client;  // detached: it lives for one request and one reply
  }
}

}  // namespace dorv_cli::netctl
