/*
 * Answers the poller's questions by running coroutines for HTTP and direct calls for local sockets
 * and processes, then copying the replies into the tray's own types. LiveSources::run bridges the
 * two styles: it drives one shared io_context on the calling thread until the coroutine has
 * finished. During a device step, DeviceStep gets the LiveSources object itself as its source, and
 * account_ lends the listing and service requests their credentials for just that time. Most
 * failures shrink to an empty optional, while the account, whoami and helper calls keep their
 * error. A detached thread runs the poll loop over these sources.
 */
#include "dorv/tray/live_sources.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

#include "dorv/common/json.hpp"
#include "dorv/common/text.hpp"
#include "dorv/http/request.hpp"
#include "dorv/nethelper/client.hpp"
#include "dorv/platform/child.hpp"
#include "dorv/platform/small_file.hpp"
#include "dorv/update/chain.hpp"
#include "dorv/update/keys.hpp"
#include "dorv/update/version.hpp"
#include "dorv/tray/display.hpp"
#include "netctl/client.hpp"
#include "netctl/pipe_name.hpp"
#include "api/account.hpp"
#include "api/devices.hpp"

namespace dorv_tray::app {

namespace asio = boost::asio;
namespace api = dorv_cli::api;

// The header's extern declarations give these two constants external linkage; without them a const
// at namespace scope would be private to this source file.
const std::string_view kUpdateBaseUrl = "https://updates.dorv.io/v1";
const std::string_view kUpdateRootKey = "AVugXleO7j9bWyisHVsRxGT83BSt5dbm1m+wGFvmF+w=";

namespace {

// There is no default label, so a compiler can warn when the netctl enum gains a value. Other, and
// a value outside the list, reach the final return.
ProblemKind problem_kind(dorv_cli::netctl::ProblemKind k) {
  using K = dorv_cli::netctl::ProblemKind;
  switch (k) {
    case K::IdentityChanged: return ProblemKind::identity_changed;
    case K::OrgVouchMissing: return ProblemKind::org_vouch_missing;
    case K::Denied: return ProblemKind::denied;
    case K::Other: break;
  }
  return ProblemKind::other;
}

// An answer without a success status becomes an error, so a caller never takes an error page for
// the file: a 404 gives "GET <url>: status 404".
asio::awaitable<dorv::Result<std::string>> get_file(api::HttpClient& client, std::string url) {
  api::HttpRequest req;
  req.method = "GET";
  // Copied, not moved, because the error text below still needs the URL.
  req.url = url;
  req.read_body = true;
  auto resp = co_await client.send(std::move(req));
  if (!resp.ok()) co_return std::move(resp).error();
  if (!api::is_success(resp->status))
    co_return dorv::Error("GET " + url + ": status " + std::to_string(resp->status));
  co_return std::move(resp->body);
}

// The shared state of one fetch_device_services call; its workers take ids from it in turn.
struct ServiceFetch {
  // These are references into the coroutine frame of fetch_device_services, which therefore has to
  // stay suspended until the last worker is done.
  const std::string& relay_url;
  const std::string& api_token;
  const std::vector<std::string>& ids;
  ServicePairs& out;
  size_t& next;
  size_t& running;
  asio::steady_timer& done;
};

asio::awaitable<void> services_worker(ServiceFetch& f) {
  while (f.next < f.ids.size()) {
    // The index advances before the first suspension, so on the single thread that runs the
    // context no two workers get the same id and no lock is needed.
    std::string id = f.ids[f.next++];
    auto rec = co_await api::device_services(f.relay_url, f.api_token, id);
    // A failed request adds no pair, and the worker goes on with the next id.
    if (rec.ok()) f.out.emplace_back(id, dorv_cli::display::offered_services(rec->services, rec->policy));
  }
  // The last worker to finish wakes the waiting coroutine. This must stay the final use of f,
  // since the waiter then returns and its frame goes away.
  if (--f.running == 0) f.done.cancel();
}

// Passes the result out through an optional, so T needs no default constructor and the spawned
// task can be a plain awaitable<void>.
template <class T>
asio::awaitable<void> store_result(asio::awaitable<T> aw, std::optional<T>& out) {
  T value = co_await std::move(aw);
  out.emplace(std::move(value));
}

}  // namespace

// The arguments are taken by value, so the frame owns the strings that the workers refer to.
asio::awaitable<ServicePairs> fetch_device_services(std::string relay_url,
                                                    std::string api_token, std::vector<std::string> ids,
                                                    size_t in_flight) {
  ServicePairs out;
  size_t next = 0, running = 0;
  auto ex = co_await asio::this_coro::executor;
  // Serves as a signal, not a clock: it never expires by itself, and its wait ends when the last
  // worker cancels it.
  asio::steady_timer done(ex, asio::steady_timer::time_point::max());
  // Each worker takes the next id when its request has finished, so at most `in_flight` run.
  ServiceFetch f{relay_url, api_token, ids, out, next, running, done};
  // At least one worker, but no more than there are ids: a limit of 4 with 10 ids gives 4, with 2
  // ids gives 2, and a limit of 0 with 3 ids gives 1.
  size_t workers = std::min(std::max<size_t>(in_flight, 1), ids.size());
  // Set to the full count before the first spawn, so an early finisher cannot bring it to zero
  // while others are still to start.
  running = workers;
  for (size_t i = 0; i < workers; ++i) {
    asio::awaitable<void> w = services_worker(f);
    asio::co_spawn(ex, std::move(w), asio::detached);
  }
  // Without ids there is no worker to cancel the timer, and the wait would never end.
  if (workers > 0) {
    boost::system::error_code ec;
    // Cancelling completes the wait with an error; redirect_error puts it into ec, where it is
    // ignored, instead of throwing.
    co_await done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return out;
}

std::optional<NetSummary> netctl_status(const std::filesystem::path& config_path, std::chrono::milliseconds reply_wait,
                                        const std::filesystem::path& socket) {
  namespace netctl = dorv_cli::netctl;
  netctl::ClientOptions opt;
  opt.socket = socket;
  opt.reply_wait = reply_wait;
  auto resp = netctl::request(netctl::pipe_name(config_path.string()), netctl::Request{netctl::Request::Status{}}, opt);
  if (!resp.ok()) return std::nullopt;
  // The reply is a variant, so an answer of another kind gives a null pointer here and counts as
  // no status.
  const auto* st = std::get_if<netctl::Response::Status>(&resp->value);
  if (!st) return std::nullopt;
  NetSummary n;
  n.domain = st->domain;
  n.sessions = st->sessions;
  for (const auto& p : st->problems) n.problems.push_back(NetProblem{p.device, p.message, problem_kind(p.kind)});
  return n;
}

LiveSources::LiveSources(LiveOptions options) : opt_(std::move(options)) {}

LiveSources::~LiveSources() = default;

// The relay API's shared client keeps its idle connections on the executor they were made on, so
// every poller round runs on this one context (one thread at a time runs it: the poller's).
static asio::io_context& poller_context() {
  // Never deleted, so static destruction at exit cannot take the context away from the detached
  // poller thread.
  static asio::io_context* io = new asio::io_context;
  return *io;
}

// Blocks the caller until the context has no work left, by which time store_result has filled the
// optional. It must not be called from a coroutine on this same context.
template <class T>
T LiveSources::run(asio::awaitable<T> aw) {
  asio::io_context& io_ = poller_context();
  std::optional<T> out;
  asio::awaitable<void> task = store_result(std::move(aw), out);
  asio::co_spawn(io_, std::move(task), asio::detached);
  // A context that ran out of work stays stopped, and without the restart the second and later
  // calls would return from run() at once, with no result.
  io_.restart();
  io_.run();
  return std::move(*out);
}

dorv::Result<Account> LiveSources::load_config() { return load_account(opt_.config_path); }

dorv::Result<Me> LiveSources::whoami(const Account& account) {
  auto me = run(api::whoami(account.relay_url, account.api_token));
  if (!me.ok()) return std::move(me).error();
  return Me{me->email, me->org.name, me->role, me->org.plan};
}

std::optional<NetSummary> LiveSources::net_status() {
  return netctl_status(opt_.config_path, kNetctlWait, opt_.netctl_socket);
}

// With a configured socket path this only checks the file's type and connects to nothing. The
// error-code overload turns a missing file into false, not an exception.
bool LiveSources::helper_pipe_exists() {
  if (opt_.helper_socket.empty()) return dorv_cli::nethelper::pipe_exists();
  std::error_code ec;
  return std::filesystem::is_socket(opt_.helper_socket, ec);
}

dorv::Result<std::string> LiveSources::helper_hello() {
  dorv_cli::nethelper::HelloOptions o;
  o.socket = opt_.helper_socket;
  o.reply_wait = kHelperWait;
  return dorv_cli::nethelper::hello_helper(o);
}

std::optional<std::vector<TrayDevice>> LiveSources::fetch_devices(const Account& account) {
  // Borrowed from the caller for this step only; it is cleared afterwards so that no pointer to an
  // expired account remains.
  account_ = &account;
  bool ok = step_.run(*this, [] { return Clock::now(); });
  account_ = nullptr;
  if (!ok) return std::nullopt;
  return step_.devices();
}

std::optional<DeviceListing> LiveSources::list_devices() {
  if (!account_) return std::nullopt;
  auto list = run(api::list_devices(account_->relay_url, account_->api_token));
  if (!list.ok()) return std::nullopt;
  DeviceListing out;
  for (auto& d : list->devices) {
    ListedDevice l;
    l.id = std::move(d.id);
    l.name = std::move(d.name);
    l.status = std::move(d.status);
    l.last_seen_at = d.last_seen_at;
    l.connected_at = d.connected_at;
    l.disconnected_at = d.disconnected_at;
    l.services = std::move(d.services);
    l.tags = std::move(d.tags);
    l.platform = std::move(d.platform);
    l.agent_version = std::move(d.agent_version);
    out.devices.push_back(std::move(l));
  }
  // Live entries are copied under their id even when no listed device has that id.
  for (auto& [id, live] : list->live) out.live[id] = LiveDevice{std::move(live.status), live.last_seen_at};
  return out;
}

ServicePairs LiveSources::fetch_services(const std::vector<std::string>& ids) {
  if (!account_) return {};
  return run(fetch_device_services(account_->relay_url, account_->api_token, ids));
}

// The three files are fetched one after another, and the first failure ends the check. The
// manifest's version is used only after verify_release has succeeded, and it must be installable
// and newer than kVersion: an equal version gives none.
std::optional<std::string> LiveSources::newer_release() {
  std::string base = api::base_url(opt_.update_base_url);
  auto fetch = [&](std::string name) { return run(get_file(api::http_client(), base + "/" + name)); };
  auto root = fetch("root.json");
  if (!root.ok()) return std::nullopt;
  auto ts = fetch("timestamp.json");
  if (!ts.ok()) return std::nullopt;
  auto manifest = fetch("manifest.json");
  if (!manifest.ok()) return std::nullopt;
  auto keys = dorv_update::parse_root_keys(dorv_cli::util::trim_unicode(opt_.update_root_key));
  if (!keys.ok()) return std::nullopt;
  dorv_update::Floors floors{};  // the poller keeps no floors: every check starts at zero
  auto rel = dorv_update::verify_release(*keys, *root, *ts, *manifest, "stable", floors);
  if (!rel.ok() || !rel->installable || !dorv_update::version_newer(rel->version, kVersion)) return std::nullopt;
  return rel->version;
}

bool LiveSources::pid_alive(uint32_t pid) { return dorv::platform::pid_alive(pid); }

dorv::Result<void> start_poller_thread(std::shared_ptr<PollSources> sources, std::shared_ptr<CommandQueue> commands,
                                       std::function<bool(Snapshot)> send) {
  try {
    // The lambda holds its own shared pointers, because the detached thread outlives this call and
    // the Poller on its stack keeps a plain reference to the sources.
    std::thread t([sources, commands, send = std::move(send)] {
      dorv::platform::name_this_thread("dorv-tray-poller");
      Poller poller(*sources);
      poll_loop(poller, *commands, send, [] { std::this_thread::sleep_for(std::chrono::seconds(1)); },
                [] { return Clock::now(); });
    });
    t.detach();
  } catch (const std::system_error& e) {
    return dorv::Error(e.what()).context("starting the poller thread");
  }
  return dorv::Ok{};
}

}  // namespace dorv_tray::app
