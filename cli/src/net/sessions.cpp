// One operator session per device service: found or dialled for each flow, recorded as a problem
// when it fails, and swept once it has ended or sat idle.
#include <vector>

#include "dorv/common/log.hpp"
#include "net/net_state.hpp"

namespace dorv_cli::net {

using boost::asio::awaitable;

FlowGuard::FlowGuard(std::shared_ptr<SessionActivity> activity, Clock& clock)
    : activity_(std::move(activity)), clock_(clock) {
  activity_->open_flows.fetch_add(1);
}

FlowGuard::~FlowGuard() {
  // The end time is stored before the count drops, so a sweep that reads zero flows also reads
  // this flow's end and not an older one.
  activity_->last_flow_end.store(clock_.now().time_since_epoch().count());
  activity_->open_flows.fetch_sub(1);
}

// The tests run in order and the first match wins: a text with both the changed-key words and "org
// vouch" is identity_changed. Matching is case-sensitive, and "denied" counts only at the start.
ProblemKind classify_problem(std::string_view text) {
  auto has = [&](std::string_view w) { return text.find(w) != std::string_view::npos; };
  if (has("identity key for") && has("CHANGED")) return ProblemKind::identity_changed;
  if (has("no org vouch") || (has("vouch") && has("org"))) return ProblemKind::org_vouch_missing;
  if (text.starts_with("denied")) return ProblemKind::denied;
  if (has("not granted")) return ProblemKind::denied;
  return ProblemKind::other;
}

std::string first_line(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!line.empty() && space(line.front())) line.remove_prefix(1);
  while (!line.empty() && space(line.back())) line.remove_suffix(1);
  return std::string(line);
}

void record_session_problem(Problems& problems, const std::string& device_id, std::string_view text, Instant now) {
  const ProblemKind kind = classify_problem(text);
  std::lock_guard lk(problems.mu);
  auto it = problems.entries.find(device_id);
  // Read before the entry is replaced. A denial at 10 s and another at 40 s keep 10 s with the
  // newer message; a failure of another kind at 50 s starts again at 50 s.
  const Instant since = it != problems.entries.end() && it->second.kind == kind ? it->second.since : now;
  problems.entries.insert_or_assign(device_id, ProblemEntry{kind, since, first_line(text)});
}

awaitable<std::optional<SessionHandle>> live_session(NetState& net, const SessionKey& key) {
  auto g = co_await net.sessions->mu.lock();
  auto it = net.sessions->entries.find(key);
  if (it == net.sessions->entries.end() || it->second.sender.closed()) co_return std::nullopt;
  // Restarts the idle time, so the sweep doesn't take the session between this hand-out and the
  // moment the flow is counted.
  it->second.last_used = net.clock->now();
  co_return SessionHandle{it->second.sender, it->second.activity};
}

// Looks for a live session, then takes the key's lock and looks again before dialling, so flows
// that arrive together for one service share a single dial. If that dial fails, the next waiter
// makes its own attempt.
awaitable<std::variant<SessionHandle, ConnectError>> acquire_session(NetState& net, std::string device_id,
                                                                     std::string service) {
  SessionKey key{std::move(device_id), std::move(service)};
  if (auto live = co_await live_session(net, key)) co_return std::move(*live);

  std::shared_ptr<dorv::rt::Mutex> key_lock;
  {
    auto g = co_await net.session_locks->mu.lock();
    auto& slot = net.session_locks->locks[key];
    if (!slot) slot = std::make_shared<dorv::rt::Mutex>();
    // This copy raises the use count above the table's own reference, which keeps the sweep from
    // erasing a lock somebody holds or waits for.
    key_lock = slot;
  }
  auto key_guard = co_await key_lock->lock();
  // Another flow may have dialled while this one waited for the key.
  if (auto live = co_await live_session(net, key)) co_return std::move(*live);

  // Taken after the key's lock, so flows queued behind one slow service don't use up the permits
  // other services need.
  auto permit = co_await net.dial_limit->acquire();
  auto dialled = co_await net.dialer->dial(key.device_id, key.service);
  if (auto* err = std::get_if<ConnectError>(&dialled)) {
    using K = ConnectError::Kind;
    // These three kinds are left out of the device's recorded problems; the flow still gets the
    // error.
    if (err->kind != K::NoDevice && err->kind != K::NotExposed && err->kind != K::Offline)
      record_session_problem(*net.problems, key.device_id, err->display(), net.clock->now());
    co_return std::move(*err);
  }
  auto& d = std::get<DialResult>(dialled);
  SessionHandle handle;
  {
    auto g = co_await net.sessions->mu.lock();
    SessionEntry entry;
    entry.sender = d.sender;
    entry.task = std::move(d.task);
    entry.shared = std::move(d.shared);
    entry.last_used = net.clock->now();
    // The handle shares the entry's activity object, which is how flows counted through it hold
    // off the sweep.
    handle = SessionHandle{entry.sender, entry.activity};
    // An ended session's entry is replaced; its task has finished already.
    net.sessions->entries.insert_or_assign(key, std::move(entry));
  }
  co_return handle;
}

awaitable<void> sweep_once(std::shared_ptr<SessionTable> sessions, std::shared_ptr<SessionLocks> locks, Instant now) {
  // Held to the end of the pass, with the lock table's mutex taken inside it. acquire_session has
  // released that mutex before it touches the session table, so the two orders can't deadlock.
  auto g = co_await sessions->mu.lock();
  std::vector<SessionKey> gone;
  for (auto& [key, e] : sessions->entries) {
    if (e.sender.closed()) {
      gone.push_back(key);
      continue;
    }
    // Idle only while no flow is open: a long download keeps its session.
    if (e.activity->open_flows.load() > 0) continue;
    Instant last = e.last_used;
    const Instant flow_end{Clock::duration(e.activity->last_flow_end.load())};
    // The later of the last hand-out and the last flow end counts. Handed out at 100 s with a flow
    // ending at 400 s, a session stays at 1000 s, exactly 600 s later, and goes after that.
    if (flow_end > last) last = flow_end;
    if (now - last > kSessionIdle) gone.push_back(key);
  }
  for (const auto& key : gone) {
    auto it = sessions->entries.find(key);
    it->second.task.abort();
    sessions->entries.erase(it);
  }
  auto lg = co_await locks->mu.lock();
  for (auto it = locks->locks.begin(); it != locks->locks.end();) {
    // A count of 1 is the table's own reference. New copies are made only under this mutex, so the
    // count can't rise between the test and the erase.
    if (!sessions->entries.count(it->first) && it->second.use_count() < 2)
      it = locks->locks.erase(it);
    else
      ++it;
  }
}

awaitable<void> sweep_sessions(std::shared_ptr<SessionTable> sessions, std::shared_ptr<SessionLocks> locks,
                               Clock& clock) {
  Instant tick = clock.now();
  for (;;) {
    co_await sweep_once(sessions, locks, clock.now());
    // Ticks are counted from the start, so the time a pass takes doesn't shift the later ones.
    tick += kSweepInterval;
    co_await clock.sleep_until(tick);
  }
}

dorv::rt::Task<void> spawn_session_sweep(NetState& net) {
  // The task shares the two tables but not the state itself; the clock is passed by reference and
  // must outlive the task.
  return dorv::rt::spawn("net session sweep", sweep_sessions(net.sessions, net.session_locks, *net.clock));
}

namespace {

awaitable<void> close_session(std::shared_ptr<dorv_turn::DataPlane> shared) {
  co_await dorv_turn::close_data_plane(std::move(shared), dorv_turn::kStreamDrainLimit, dorv_turn::kGoodbyeLimit);
}

}  // namespace

awaitable<void> join_sessions(NetState& net) {
  std::map<SessionKey, SessionEntry> all;
  {
    auto g = co_await net.sessions->mu.lock();
    // Emptying the table under the lock lets the slow closing run without it.
    all.swap(net.sessions->entries);
  }
  // Every data plane closes at the same time, each within its own graces.
  std::vector<dorv::rt::Task<void>> closes;
  for (auto& [key, e] : all) closes.push_back(dorv::rt::spawn("session close", close_session(e.shared)));
  for (auto& c : closes) (void)co_await c.join();
  // Aborted only after the closes have finished, so the session tasks can still run while their
  // data planes drain.
  for (auto& [key, e] : all) e.task.abort();
}

}  // namespace dorv_cli::net
