// The device connector over a stand-in dialer whose sessions echo every stream: one session per
// device service, the dial limit, problems of failed dials and sessions, the sweep on a manual
// clock; then the flows against the lab relay's device list (refusals, last_error, TCP through the
// in-memory pipe, UDP flows sharing one channel) and the pipe itself.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <filesystem>
#include <mutex>
#include <thread>

#include "dorv/session/config.hpp"
#include "dorv/runtime/channel.hpp"
#include "dorv/runtime/clock.hpp"
#include "dorv/runtime/task.hpp"
#include "net/net_state.hpp"
#include "net/pipe.hpp"
#include "support/lab_relay.hpp"
#include "support/test_runtime.hpp"

namespace {

namespace fs = std::filesystem;
namespace net = dorv_cli::net;
namespace op = dorv_session;
namespace rt = dorv::rt;
using boost::asio::awaitable;
using Bytes = std::vector<std::uint8_t>;
using net::Ipv4;

// Every test in this file shares this one runtime; tests block their own thread on it with
// block_on.
rt::Runtime& runtime() { return dorv_test::test_runtime(); }
Ipv4 ip(const char* s) { return boost::asio::ip::make_address_v4(s); }

// Polls every 10 ms for about five seconds, then checks the condition one last time. The ASSERT
// leaves only this function, so the calling test continues after a timeout.
template <class F>
void wait_until(F pred) {
  for (int i = 0; i < 500 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(pred());
}

// Stops at the end of input, a read error or a failed write, and then shuts down its write side.
// That last step gives the peer its end of stream; without it a caller such as round_trip would
// read forever.
awaitable<void> echo_stream(op::LocalStreamPtr s) {
  Bytes buf(65536);
  for (;;) {
    auto n = co_await s->read_some(buf);
    if (!n.ok() || *n == 0) break;
    if (!(co_await s->write_all(std::span<const std::uint8_t>(buf.data(), *n))).ok()) break;
  }
  (void)co_await s->shutdown_write();
}

// Runs until its queue is closed and recv yields nothing. Each stream gets a task of its own, so a
// long-lived flow does not keep the next one from being accepted.
awaitable<void> echo_session(std::shared_ptr<op::LocalStreamQueue> rx) {
  for (;;) {
    auto s = co_await rx->recv();
    if (!s) co_return;
    auto t = rt::spawn("echo stream", echo_stream(std::move(*s)));
    (void)t;
  }
}

// Dials sessions that echo; holds each dial until a token arrives when `gated`.
struct FakeDialer final : net::DeviceDialer {
  // Guards the maps and the running count, because dials run on the runtime while the test thread
  // looks at them.
  std::mutex mu;
  std::map<net::SessionKey, int> dials;
  std::map<net::SessionKey, std::shared_ptr<op::LocalStreamQueue>> queues;
  std::map<std::string, net::ConnectError> failures;  // by device id
  int running = 0;
  // Read without the lock, so it must be set before the first dial starts.
  bool gated = false;
  std::shared_ptr<rt::Channel<int>> tokens = rt::Channel<int>::unbounded();

  // Counts the dial before waiting at the gate, so a held dial already shows in total() and
  // now_running(). The failure lookup comes after the gate, which means failed dials are counted
  // too.
  awaitable<std::variant<net::DialResult, net::ConnectError>> dial(std::string id, std::string service) override {
    const net::SessionKey key{id, service};
    {
      // The lock is confined to this block because the coroutine may suspend at the gate below. A
      // std::mutex held across that point would block other dials and might be released on a
      // different thread.
      std::lock_guard lk(mu);
      ++dials[key];
      ++running;
    }
    if (gated) (void)co_await tokens->recv();
    std::lock_guard lk(mu);
    --running;
    if (auto it = failures.find(id); it != failures.end()) co_return it->second;
    auto q = op::make_queue<op::LocalStreamPtr>(op::kLocalQueueCapacity);
    // The receiving end is kept here as well as in the echo task, so end_session can close it from
    // outside. A new dial for the same key replaces the entry.
    queues[key] = q.rx;
    co_return net::DialResult{q.tx, rt::spawn("echo session", echo_session(q.rx)),
                              std::make_shared<dorv_turn::DataPlane>()};
  }
  int total() {
    std::lock_guard lk(mu);
    int n = 0;
    for (auto& [k, v] : dials) n += v;
    return n;
  }
  int now_running() {
    std::lock_guard lk(mu);
    return running;
  }
  // The session ends as device_session_task ends it: its queue closes.
  void end_session(const net::SessionKey& key) {
    // Closing the queue ends echo_session and makes sender.closed() true for handles already given
    // out. The key must have been dialed successfully before, or at() throws.
    std::lock_guard lk(mu);
    queues.at(key)->close();
  }
};

struct Net {
  // The state keeps a pointer to this clock, so the clock is declared first and destroyed last.
  dorv::rt::ManualClock clock;
  std::shared_ptr<FakeDialer> dialer = std::make_shared<FakeDialer>();
  std::shared_ptr<net::NetState> state;
  // The session tests reach only the dialer and use these defaults; FlowLab passes the address of
  // its lab relay and a real folder.
  explicit Net(std::string relay_url = "http://127.0.0.1:9", fs::path config = "/nonexistent/config.json") {
    (void)runtime();  // tasks are spawned onto it from the test's own thread
    dorv_session::config::Config cfg;
    cfg.relay_url = std::move(relay_url);
    cfg.api_token = "lab-token";
    state = net::new_net_state(cfg, config, dorv_net::config::default_config(), {.clock = &clock, .dialer = dialer});
  }
  // Blocks the test thread until the dial is over. With a gated dialer it returns only if a token
  // is already queued, which is why the gated tests spawn their flows instead.
  std::variant<net::SessionHandle, net::ConnectError> acquire(std::string id, std::string service) {
    return runtime().block_on(net::acquire_session(*state, std::move(id), std::move(service)));
  }
  // Passes the manual clock's present time, so idle periods are made by advancing the clock and
  // not by waiting.
  void sweep() { runtime().block_on(net::sweep_once(state->sessions, state->session_locks, clock.now())); }
  std::size_t sessions() {
    // The session mutex is taken with co_await, so even a plain count has to run as a coroutine.
    // The state is a parameter because a coroutine frame keeps its parameters, but not the
    // captures of the lambda it came from.
    return runtime().block_on([](net::NetState& s) -> awaitable<std::size_t> {
      auto g = co_await s.sessions->mu.lock();
      co_return s.sessions->entries.size();
    }(*state));
  }
  // Returns a copy taken under the lock, so the result stays valid when the map changes later.
  std::optional<net::ProblemEntry> problem(const std::string& id) {
    std::lock_guard lk(state->problems->mu);
    auto it = state->problems->entries.find(id);
    if (it == state->problems->entries.end()) return std::nullopt;
    return it->second;
  }
};

TEST(NetConnector, ConcurrentFlowsShareOneSessionPerDeviceService) {
  Net n;
  n.dialer->gated = true;
  auto a = rt::spawn("a", net::acquire_session(*n.state, "dev_web", "http"));
  auto b = rt::spawn("b", net::acquire_session(*n.state, "dev_web", "http"));
  auto c = rt::spawn("c", net::acquire_session(*n.state, "dev_web", "ssh"));
  // Three flows but two keys: a and b want the same service, so one of them waits for the other's
  // dial, while c dials on its own.
  wait_until([&] { return n.dialer->now_running() == 2; });
  runtime().block_on([](FakeDialer& d) -> awaitable<void> {
    // Two dials need two tokens. The third is spare: if a and b both dialed, it would let the
    // extra dial finish, and the count below would report it instead of the join hanging.
    for (int i = 0; i < 3; ++i) (void)co_await d.tokens->send(i);
  }(*n.dialer));
  auto ra = runtime().block_on(a.join());
  auto rb = runtime().block_on(b.join());
  auto rc = runtime().block_on(c.join());
  ASSERT_TRUE(ra.ok() && rb.ok() && rc.ok());
  EXPECT_EQ((n.dialer->dials[{"dev_web", "http"}]), 1);
  EXPECT_EQ((n.dialer->dials[{"dev_web", "ssh"}]), 1);
  auto& ha = std::get<net::SessionHandle>(*ra);
  auto& hb = std::get<net::SessionHandle>(*rb);
  // Both handles point to the same activity object, which shows that b received the session a
  // dialed, or the other way round, and not an equal copy.
  EXPECT_EQ(ha.activity, hb.activity);  // the same entry
  EXPECT_NE(ha.activity, std::get<net::SessionHandle>(*rc).activity);
  EXPECT_EQ(n.sessions(), 2u);
}

TEST(NetConnector, ANinthConcurrentDialWaitsForOneOfTheFirstEight) {
  Net n;
  n.dialer->gated = true;
  std::vector<rt::Task<std::variant<net::SessionHandle, net::ConnectError>>> flows;
  for (int i = 0; i < 9; ++i)
    flows.push_back(rt::spawn("flow", net::acquire_session(*n.state, "dev_" + std::to_string(i), "ssh")));
  wait_until([&] { return n.dialer->now_running() == 8; });
  // Gives the ninth flow time to start its dial wrongly; total() counts starts, so it would read
  // 9.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(n.dialer->total(), 8);
  // One token finishes one dial and frees its slot, after which the ninth dial can start. The loop
  // below sends the remaining eight tokens, nine in all.
  runtime().block_on(n.dialer->tokens->send(0));
  wait_until([&] { return n.dialer->total() == 9; });
  for (int i = 1; i < 9; ++i) runtime().block_on(n.dialer->tokens->send(i));
  for (auto& f : flows) EXPECT_TRUE(runtime().block_on(f.join()).ok());
  EXPECT_EQ(n.sessions(), 9u);
}

TEST(NetConnector, DialFailuresOtherThanTheDevicesStateBecomeProblems) {
  Net n;
  n.dialer->failures.emplace("dev_off", net::ConnectError::offline("off"));
  n.dialer->failures.emplace("dev_bad", net::ConnectError::other("relay connect failed: refused (401)"));
  auto off = n.acquire("dev_off", "ssh");
  EXPECT_EQ(std::get<net::ConnectError>(off).display(), "device off is offline");
  // An offline device is an ordinary state and not a fault of the connection, so it leaves no
  // entry in the problem list.
  EXPECT_FALSE(n.problem("dev_off"));
  auto bad = n.acquire("dev_bad", "ssh");
  EXPECT_EQ(std::get<net::ConnectError>(bad).display(), "relay connect failed: refused (401)");
  auto p = n.problem("dev_bad");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->kind, net::ProblemKind::other);
  EXPECT_EQ(p->message, "relay connect failed: refused (401)");
  // A failed dial leaves no session; the next flow dials again.
  (void)n.acquire("dev_bad", "ssh");
  EXPECT_EQ((n.dialer->dials[{"dev_bad", "ssh"}]), 2);
  EXPECT_EQ(n.sessions(), 0u);
}

TEST(NetConnector, AnEndedSessionIsReplacedByTheNextFlow) {
  Net n;
  auto first = std::get<net::SessionHandle>(n.acquire("dev_web", "ssh"));
  n.dialer->end_session({"dev_web", "ssh"});
  // A handle obtained earlier sees the end of its session too, not just the session table.
  EXPECT_TRUE(first.sender.closed());
  auto second = std::get<net::SessionHandle>(n.acquire("dev_web", "ssh"));
  EXPECT_FALSE(second.sender.closed());
  EXPECT_EQ((n.dialer->dials[{"dev_web", "ssh"}]), 2);
  // The new session took the place of the ended one under the same key, so the table did not grow.
  EXPECT_EQ(n.sessions(), 1u);
}

TEST(NetConnector, SweepRemovesEndedAndIdleSessionsButNotOnesCarryingFlows) {
  Net n;
  (void)n.acquire("dev_ended", "ssh");
  (void)n.acquire("dev_idle", "ssh");
  auto busy = std::get<net::SessionHandle>(n.acquire("dev_busy", "ssh"));
  n.dialer->end_session({"dev_ended", "ssh"});
  n.sweep();
  EXPECT_EQ(n.sessions(), 2u);  // the ended one went at once

  // A flow opened now keeps its session however long it lasts.
  auto flow = std::make_unique<net::FlowGuard>(busy.activity, n.clock);
  n.clock.advance(std::chrono::seconds(600));
  n.sweep();
  EXPECT_EQ(n.sessions(), 2u);  // exactly 600 s is not idle yet
  n.clock.advance(std::chrono::seconds(1));
  n.sweep();
  EXPECT_EQ(n.sessions(), 1u);  // the idle one is stopped; the busy one stays
  n.clock.advance(std::chrono::hours(1));
  n.sweep();
  // The clock now stands at 4201 s, far past the limit, yet the open flow still protects the
  // session.
  EXPECT_EQ(n.sessions(), 1u);

  // Once its last flow ends, the session is idle from then on.
  flow.reset();
  // The idle time runs from the end of the flow at 4201 s. The limit is passed only when more than
  // 600 s have gone by, hence 601.
  n.clock.advance(std::chrono::seconds(601));
  n.sweep();
  EXPECT_EQ(n.sessions(), 0u);
  // The per-key locks go along with their sessions, so the lock table does not keep growing with
  // each device ever used.
  EXPECT_TRUE(n.state->session_locks->locks.empty());
  // The next flow dials a new session.
  (void)n.acquire("dev_busy", "ssh");
  EXPECT_EQ((n.dialer->dials[{"dev_busy", "ssh"}]), 2);
}

TEST(NetProblems, KindByTextAndFirstLine) {
  struct Case {
    const char* text;
    net::ProblemKind kind;
  };
  using K = net::ProblemKind;
  // The wording decides: "CHANGED" counts only within the identity key message, and "key CHANGED
  // somewhere" falls through to other.
  const Case cases[] = {
      {"the identity key for web CHANGED: pinned aaaa", K::identity_changed},
      {"this org is locked to a signing key but web presented no org vouch. ...", K::org_vouch_missing},
      {"the vouch does not verify under the org key", K::org_vouch_missing},
      {"org key retired; vouch missing", K::org_vouch_missing},
      {"denied for tcp/22: policy", K::denied},
      {"the relay refused: service not granted", K::denied},
      {"key CHANGED somewhere", K::other},
      {"device agent offline", K::other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(net::classify_problem(c.text), c.kind);
  }
  // Surrounding blanks go as well as the carriage return left over from a CRLF line end.
  EXPECT_EQ(net::first_line("  first line \r\nsecond"), "first line");
  EXPECT_EQ(net::first_line(""), "");
}

TEST(NetProblems, ASameKindKeepsItsFirstInstantAnotherKindRestartsIt) {
  net::Problems p;
  dorv::rt::ManualClock clock;
  const auto t0 = clock.now();
  net::record_session_problem(p, "dev_web", "the identity key for web CHANGED\nmore", t0);
  net::record_session_problem(p, "dev_web", "the identity key for web CHANGED again", t0 + std::chrono::hours(1));
  // The repeat one hour later refreshed the text but not the instant, so since tells how long the
  // problem has lasted.
  EXPECT_EQ(p.entries.at("dev_web").since, t0);
  EXPECT_EQ(p.entries.at("dev_web").message, "the identity key for web CHANGED again");
  net::record_session_problem(p, "dev_web", "relay connect failed: x", t0 + std::chrono::hours(2));
  EXPECT_EQ(p.entries.at("dev_web").kind, net::ProblemKind::other);
  // A different kind is a new problem for the same device, so its time starts at two hours and the
  // entry is overwritten rather than added to.
  EXPECT_EQ(p.entries.at("dev_web").since, t0 + std::chrono::hours(2));
}

// ---- flows against the lab relay's device list

std::string device(const std::string& id, const std::string& name, bool online, const std::string& services) {
  std::string d = R"({"id":")" + id + R"(","name":")" + name + R"(","status":"active")";
  // The status is "active" either way; only the presence of connectedAt makes a device count as
  // online.
  if (online) d += R"(,"connectedAt":1700000000000)";
  return d + R"(,"services":[)" + services + "]}";
}

const std::string kTcp22 = R"({"name":"ssh","type":"ssh","port":22,"enabled":true})";
const std::string kUdp53 = R"({"name":"dns","type":"udp","port":53,"enabled":true})";

// Uses the two service strings above, which must stay defined before it, since globals of one file
// are initialized in order of definition. dev_bare is online but lists no services, which the
// fallback test relies on.
const std::string kDevices = device("dev_web", "web", true, kTcp22 + "," + kUdp53) + "," +
                             device("dev_off", "off", false, kTcp22) + "," + device("dev_bare", "bare", true, "");

dorv_test::LabRelayOptions flow_relay(std::string script) {
  dorv_test::LabRelayOptions o;
  o.seed_json = R"({"tokens":[{"token":"lab-token","role":"admin"}],"devices":[)" + kDevices + "]}";
  o.script_json = std::move(script);
  return o;
}

// A Net wired to a running lab relay, with the addresses of two devices already resolved. The
// dialer is still the fake one, so only device and service lookups go to the relay. Members are
// destroyed in reverse order, so the Net goes away while its relay and folder still exist.
struct FlowLab {
  dorv_test::LabRelay relay;
  dorv_test::TempDir dir{"dorv-flows"};
  std::unique_ptr<Net> n;
  Ipv4 web, off;
  // `script`: fixed replies of the relay that come before its stateful ones.
  explicit FlowLab(std::string script = "") : relay(flow_relay(std::move(script))) {
    n = std::make_unique<Net>(relay.url(), fs::path(dir.path()) / "config.json");
    // Resolving a name also fetches the device list, which uses up the first scripted reply for
    // that request. The dereference requires the device to be in that list.
    web = *runtime().block_on(net::resolve_name(*n->state, "web"));
    off = *runtime().block_on(net::resolve_name(*n->state, "off"));
  }
  // Only the text of the stored pair is returned, and an empty string when no error has been
  // recorded.
  std::string last_error() {
    std::lock_guard lk(n->state->last_error_mu);
    return n->state->last_error ? n->state->last_error->second : "";
  }
  std::variant<op::LocalStreamPtr, net::ConnectError> tcp(Ipv4 a, std::uint16_t port) {
    return runtime().block_on(n->state->connect_tcp(a, port));
  }
  std::variant<net::UdpFlowPtr, net::ConnectError> udp(Ipv4 a, std::uint16_t port) {
    return runtime().block_on(n->state->connect_udp(a, port));
  }
};

TEST(NetFlows, RefusalsNameTheirCauseInLastErrorAndRecordNoProblem) {
  FlowLab lab;
  struct Case {
    Ipv4 addr;
    std::uint16_t port;
    net::ConnectError::Kind kind;
    std::string last_error;
  };
  using K = net::ConnectError::Kind;
  const Case cases[] = {
      {ip("198.18.7.7"), 22, K::NoDevice, "198.18.7.7:22: no device for that address"},
      {lab.off, 22, K::Offline, lab.off.to_string() + ":22: device off is offline"},
      {lab.web, 8080, K::NotExposed,
       lab.web.to_string() +
           ":8080: port 8080 on web is not an exposed service (add a [[service]] on the device or enable one in "
           "the dashboard)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.last_error);
    auto r = lab.tcp(c.addr, c.port);
    ASSERT_TRUE(std::holds_alternative<net::ConnectError>(r));
    EXPECT_EQ(std::get<net::ConnectError>(r).kind, c.kind);
    EXPECT_EQ(lab.last_error(), c.last_error);
  }
  auto u = lab.udp(lab.web, 54);
  EXPECT_EQ(std::get<net::ConnectError>(u).kind, K::NotExposed);
  // Only the start is compared: UDP refusals carry the prefix "udp " ahead of the address, which
  // TCP ones lack.
  EXPECT_EQ(lab.last_error().rfind("udp " + lab.web.to_string() + ":54: port 54 on web", 0), 0u);
  EXPECT_TRUE(lab.n->state->problems->entries.empty());
  // The refusals are decided from the device and service lists, before anything is dialed.
  EXPECT_EQ(lab.n->dialer->total(), 0);
}

// The first list the relay gives (the one the set-up resolves names with) shows web offline; later
// lists show it online.
TEST(NetFlows, AnOfflineVerdictOlderThanFiveSecondsIsCheckedAgain) {
  const std::string offline_list = R"({"devices":[)" + device("dev_web", "web", false, kTcp22) + "," +
                                   device("dev_off", "off", false, kTcp22) + "]}";
  // With "times" at 1 the scripted list is served once, during the set-up; after that the relay
  // answers from its own seed, where web is online.
  FlowLab lab(R"({"routes":[{"method":"GET","path":"/api/devices","times":1,"status":200,"json":)" +
              offline_list + "}]}");
  // The clock has not moved since the set-up, so the verdict still comes from the remembered list,
  // although the relay would by now report web as online.
  auto first = lab.tcp(lab.web, 22);
  EXPECT_EQ(std::get<net::ConnectError>(first).kind, net::ConnectError::Kind::Offline);
  // Six seconds is past the five-second limit, so the next flow asks the relay again.
  lab.n->clock.advance(std::chrono::seconds(6));
  auto later = lab.tcp(lab.web, 22);
  EXPECT_TRUE(std::holds_alternative<op::LocalStreamPtr>(later));
}

// Without the relay's service table, the device record's own list counts; a record that lists
// none exposes the built-in TCP services.
TEST(NetFlows, AFailedServicesRequestFallsBackToTheDeviceRecord) {
  // The pattern matches the services request of each device, so both bare and web have to fall
  // back.
  FlowLab lab(R"({"routes":[{"method":"GET","pathRegex":"^/api/devices/[^/]+/services$","status":500,"body":"x"}]})");
  auto bare = *runtime().block_on(net::resolve_name(*lab.n->state, "bare"));
  // The record of bare lists nothing, so port 5432 is open as a built-in service while 8080 below
  // is not.
  EXPECT_TRUE(std::holds_alternative<op::LocalStreamPtr>(lab.tcp(bare, 5432)));
  EXPECT_EQ(std::get<net::ConnectError>(lab.tcp(bare, 8080)).kind, net::ConnectError::Kind::NotExposed);
  EXPECT_TRUE(std::holds_alternative<op::LocalStreamPtr>(lab.tcp(lab.web, 22)));
  EXPECT_EQ(std::get<net::ConnectError>(lab.udp(lab.web, 54)).kind, net::ConnectError::Kind::NotExposed);
  // The record's own list includes UDP port 53, so UDP flows work from the fallback as well, and
  // port 54 above stays refused.
  EXPECT_TRUE(std::holds_alternative<net::UdpFlowPtr>(lab.udp(lab.web, 53)));
}

// Writes everything before it reads anything, so the data must fit in what the path buffers in
// both directions; a much larger string would leave both sides waiting. The stream is taken by
// value and closed when the coroutine is done.
awaitable<std::string> round_trip(op::LocalStreamPtr s, std::string data) {
  auto w = co_await s->write_all(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()),
                                                              data.size()));
  EXPECT_TRUE(w.ok());
  (void)co_await s->shutdown_write();
  std::string got;
  Bytes buf(4096);
  for (;;) {
    auto n = co_await s->read_some(buf);
    if (!n.ok() || *n == 0) break;
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  co_return got;
}

TEST(NetFlows, TcpFlowsRideTheSessionAndCountAsOpenWhileTheyLive) {
  FlowLab lab;
  auto a = std::get<op::LocalStreamPtr>(lab.tcp(lab.web, 22));
  auto b = std::get<op::LocalStreamPtr>(lab.tcp(lab.web, 22));
  EXPECT_EQ(lab.n->dialer->total(), 1);
  // Looking at the first entry is enough because both flows share the single session that was
  // dialed.
  auto entry_activity = [&] {
    return runtime().block_on([](net::NetState& s) -> awaitable<std::uint32_t> {
      auto g = co_await s.sessions->mu.lock();
      co_return s.sessions->entries.begin()->second.activity->open_flows.load();
    }(*lab.n->state));
  };
  EXPECT_EQ(entry_activity(), 2u);
  std::string big(300000, 'x');  // more than one pipe direction holds
  // Neighbouring bytes differ (0, 7, 14 and so on, repeating after 256), so lost or reordered data
  // shows up, which a string of equal letters would hide.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  // Compared inside EXPECT_TRUE so that a failure does not print 300000 bytes.
  EXPECT_TRUE(runtime().block_on(round_trip(std::move(a), big)) == big);
  EXPECT_EQ(runtime().block_on(round_trip(std::move(b), "hello")), "hello");
  // Both streams were moved into round_trip and destroyed there, which took the count from 2 back
  // to 0.
  EXPECT_EQ(entry_activity(), 0u);
  EXPECT_TRUE(runtime().block_on(lab.n->state->ping(lab.web)));
  // An offline device and an address that belongs to no device both leave a ping unanswered.
  EXPECT_FALSE(runtime().block_on(lab.n->state->ping(lab.off)));
  EXPECT_FALSE(runtime().block_on(lab.n->state->ping(ip("198.18.9.9"))));
}

TEST(NetFlows, UdpFlowsShareOneChannelUpToSixtyFour) {
  FlowLab lab;
  std::vector<net::UdpFlowPtr> flows;
  for (int i = 0; i < 64; ++i) {
    auto f = lab.udp(lab.web, 53);
    ASSERT_TRUE(std::holds_alternative<net::UdpFlowPtr>(f)) << std::get<net::ConnectError>(f).display();
    // Keeping the flows in the vector holds them open; a flow dropped here would free its place
    // and the limit would not be reached.
    flows.push_back(std::move(std::get<net::UdpFlowPtr>(f)));
  }
  EXPECT_EQ(lab.n->dialer->total(), 1);
  auto over = lab.udp(lab.web, 53);
  EXPECT_EQ(std::get<net::ConnectError>(over).display(), "too many udp flows on this channel (64)");
  EXPECT_EQ(lab.last_error(), "udp " + lab.web.to_string() + ":53: too many udp flows on this channel (64)");
  // The echoing session sends every record back, so each flow hears its own datagrams.
  const Bytes hello = {'h', 'i'};
  ASSERT_TRUE(flows[3]->send(hello).ok());
  EXPECT_EQ(runtime().block_on(flows[3]->recv()), hello);
  // 65536 bytes is more than a UDP datagram can carry, and the send itself reports the failure.
  EXPECT_FALSE(flows[3]->send(Bytes(65536)).ok());
  flows.pop_back();  // a closed flow frees its id
  // With one of the 64 flows gone, the flow that was refused a moment ago now fits.
  EXPECT_TRUE(std::holds_alternative<net::UdpFlowPtr>(lab.udp(lab.web, 53)));
}

// ---- the in-memory pipe

awaitable<std::string> read_all(dorv_turn::LocalStream& s, std::string* error = nullptr) {
  // Collects until the end of the stream or an error. After an error the bytes received so far are
  // still returned, so a caller can check both the data and the way the stream ended.
  std::string got;
  Bytes buf(1000);
  for (;;) {
    auto n = co_await s.read_some(buf);
    if (!n.ok()) {
      if (error) *error = n.error().message();
      break;
    }
    if (*n == 0) break;
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  co_return got;
}

awaitable<void> write_then_end(op::LocalStreamPtr s, std::string data, bool abort) {
  (void)co_await s->write_all(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()),
                                                           data.size()));
  // This only marks the stream; the reset happens when s is destroyed at the end of the coroutine.
  // In the other case the reader sees a normal end.
  if (abort) s->abort_on_close();
  else (void)co_await s->shutdown_write();
}

TEST(NetPipe, CarriesBytesInOrderThroughASmallBufferThenEndsOrResets) {
  std::string data(100000, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 + 7);
  (void)runtime();  // the writer is spawned onto it from the test's own thread
  for (bool abort : {false, true}) {
    SCOPED_TRACE(abort);
    // The data is about 24 times the size of the buffer, so the writer has to wait for the reader
    // again and again.
    auto [a, b] = net::pipe_pair(4096);
    auto writer = rt::spawn("writer", write_then_end(std::move(a), data, abort));
    std::string error;
    // Holds for the aborted stream too: bytes written before the reset are delivered before the
    // error.
    EXPECT_TRUE(runtime().block_on(read_all(*b, &error)) == data);
    // An error is expected exactly when the writer aborted; a normal end must leave the string
    // empty.
    EXPECT_EQ(error.empty(), !abort) << error;
    (void)runtime().block_on(writer.join());
  }
  // Writing to a pipe whose reader went away fails instead of waiting.
  auto [a, b] = net::pipe_pair(16);
  b.reset();
  // 64 bytes cannot fit in a 16-byte buffer, so the write could not succeed through buffering
  // alone, and with a reader present but idle it would wait.
  auto w = runtime().block_on(a->write_all(Bytes(64)));
  EXPECT_FALSE(w.ok());
}

}  // namespace
