/*
 * Checks the live data sources end to end, against a lab relay over HTTP and Unix sockets served
 * by threads in the test. The early tests call single sources and look at values, request counts
 * and failures. The last one puts a recording wrapper between the poller and the sources, so one
 * full round can be checked for both its call order and its snapshot. Each test keeps its config
 * file and sockets in its own temporary folder.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <thread>

#include "dorv/nethelper/protocol.hpp"
#include "dorv/tray/live_sources.hpp"
#include "support/lab_relay.hpp"

using namespace dorv_tray::app;

namespace {

// The list gives each device a `web` service on port 80. A test that sees another service
// therefore knows it came from the services request.
std::string device_json(int i, std::string_view status) {
  std::string n = std::to_string(i);
  return R"({"id":"dev_)" + n + R"(","name":"d)" + n + R"(","tags":[],"status":")" + std::string(status) +
         R"(","connectedAt":2,"services":[{"name":"web","type":"http","port":80,"enabled":true}]})";
}

// Ten active devices and one revoked; every services request takes a moment, so requests that
// were allowed to run together would need connections of their own.
std::string seed() {
  std::string devs;
  // Devices 0 to 9 each bring a trailing comma and the revoked device 10 closes the array, which
  // keeps the JSON valid.
  for (int i = 0; i < 10; ++i) devs += device_json(i, "active") + ",";
  devs += device_json(10, "revoked");
  return R"({"devices":[)" + devs + R"(],"live":{}})";
}

// A Unix socket that answers every connection with one line, read after the request.
class LineServer {
 public:
  // The socket is bound and listening before the thread starts, so a client may connect as soon as
  // the constructor returns, even if accept hasn't been reached.
  LineServer(std::string path, std::string reply) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path_.c_str());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd_, 8) != 0) throw std::runtime_error("bind");
    thread_ = std::thread([this, reply] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        // This is the way out of the loop: accept fails once the destructor has shut the socket
        // down.
        if (c < 0) return;
        char buf[512];
        (void)::read(c, buf, sizeof buf);
        (void)::write(c, reply.data(), reply.size());
        ::close(c);
      }
    });
  }
  // The shutdown has to come before the join: it wakes the blocked accept, and without it the join
  // would wait forever.
  ~LineServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int fd_ = -1;

 private:
  std::string path_;
  std::thread thread_;
};

// Every call of the real sources, in order.
struct Recording : PollSources {
  // Held by reference, so the real sources must outlive this wrapper.
  LiveSources& real;
  std::vector<std::string> calls;
  explicit Recording(LiveSources& r) : real(r) {}
  // The comma operator records the name first and then returns the real result, so a call that
  // fails is still in the list.
  dorv::Result<Account> load_config() override { return calls.push_back("config"), real.load_config(); }
  dorv::Result<Me> whoami(const Account& a) override { return calls.push_back("whoami"), real.whoami(a); }
  std::optional<NetSummary> net_status() override { return calls.push_back("net"), real.net_status(); }
  bool helper_pipe_exists() override { return calls.push_back("pipe"), real.helper_pipe_exists(); }
  dorv::Result<std::string> helper_hello() override { return calls.push_back("hello"), real.helper_hello(); }
  std::optional<std::vector<TrayDevice>> fetch_devices(const Account& a) override {
    return calls.push_back("devices"), real.fetch_devices(a);
  }
  std::optional<std::string> newer_release() override { return calls.push_back("update"), real.newer_release(); }
  bool pid_alive(uint32_t pid) override { return calls.push_back("alive"), real.pid_alive(pid); }
};

void write_config(const std::string& path, const std::string& relay) {
  std::ofstream(path) << R"({"relay_url":")" << relay << R"(/","api_token":"lab-token","email":"cfg@lab.test"})";
}

}  // namespace

TEST(LiveSources, WhoamiAndDeviceStepAgainstTheLabRelay) {
  dorv_test::LabRelayOptions o;
  o.seed_json = seed();
  // The scripted reply offers `ssh` on port 22 where the seed lists `web` on port 80. With 0.15 s
  // per reply, ten requests one after another would take 1.5 s, so parallel requests do overlap.
  o.script_json = R"({"routes":[{"method":"GET","pathRegex":"^/api/devices/dev_[0-9]+/services$","delay":0.15,
    "status":200,"json":{"services":[{"name":"ssh","type":"ssh","port":22,"enabled":true}],"policy":[]}}]})";
  dorv_test::LabRelay relay(o);
  dorv_test::TempDir dir("dorv-tray");
  LiveOptions lo;
  lo.config_path = dir.path() + "/config.json";
  lo.netctl_socket = dir.path() + "/no-netctl";
  LiveSources src(lo);

  // No config file has been written yet, so loading must fail; the same object then succeeds once
  // the file is there.
  EXPECT_FALSE(src.load_config().ok());
  write_config(lo.config_path.string(), relay.url());
  auto account = src.load_config();
  ASSERT_TRUE(account.ok()) << account.error().joined(": ");

  auto me = src.whoami(*account);
  ASSERT_TRUE(me.ok()) << me.error().joined(": ");
  EXPECT_EQ(me->email, "operator@lab.test");
  EXPECT_EQ(me->org, "Lab");
  EXPECT_EQ(me->plan, "team");

  // Counted after whoami, so the difference below covers only connections opened during the device
  // step.
  const int before = relay.accepted_connections();
  auto devices = src.fetch_devices(*account);
  ASSERT_TRUE(devices);
  ASSERT_EQ(devices->size(), 10u);  // the revoked one has no record
  EXPECT_EQ((*devices)[0].name, "d0");
  ASSERT_EQ((*devices)[0].services.size(), 1u);
  EXPECT_EQ((*devices)[0].services[0].kind, "ssh");  // from the services request, not the list

  // A set counts a device once however often it is asked for, so size 10 means ten different
  // devices.
  std::set<std::string> asked;
  for (const auto& r : relay.requests())
    if (r.path.ends_with("/services")) asked.insert(r.path);
  EXPECT_EQ(asked.size(), 10u);
  EXPECT_FALSE(asked.contains("/api/devices/dev_10/services"));
  // The connection of the list is reused by one worker; four workers never need more than four.
  EXPECT_LE(relay.accepted_connections() - before, 4);
  EXPECT_GE(relay.accepted_connections() - before, 1);

  // The cache is fresh: the next step asks for the list only.
  const size_t requests = relay.requests().size();
  ASSERT_TRUE(src.fetch_devices(*account));
  EXPECT_EQ(relay.requests().size(), requests + 1);
}

// A 401, a 500, sockets nobody listens on and an update address without a release must all come
// back as an error or an empty value.
TEST(LiveSources, FailuresAreValuesNotStalls) {
  dorv_test::LabRelayOptions o;
  o.script_json = R"({"routes":[{"method":"GET","path":"/api/me","status":401,"body":"no"},
    {"method":"GET","path":"/api/devices","status":500,"body":"down"}]})";
  dorv_test::LabRelay relay(o);
  dorv_test::TempDir dir("dorv-tray");
  LiveOptions lo;
  lo.config_path = dir.path() + "/config.json";
  lo.netctl_socket = dir.path() + "/no-netctl";
  lo.helper_socket = dir.path() + "/no-helper";
  lo.update_base_url = relay.url() + "/no-updates";
  write_config(lo.config_path.string(), relay.url());
  LiveSources src(lo);
  auto account = src.load_config();
  ASSERT_TRUE(account.ok());
  auto me = src.whoami(*account);
  ASSERT_FALSE(me.ok());
  // Pins the context put in front of the error, which tells the reader which step failed.
  EXPECT_TRUE(me.error().message().starts_with("who am I")) << me.error().message();
  EXPECT_FALSE(src.fetch_devices(*account));
  EXPECT_FALSE(src.net_status());
  EXPECT_FALSE(src.helper_pipe_exists());
  EXPECT_FALSE(src.newer_release());
}

TEST(LiveSources, StatusOfTheControlSocket) {
  dorv_test::TempDir dir("dorv-tray");
  std::string path = dir.path() + "/netctl.sock";
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  // Serves exactly one connection and returns, so each status call below needs its own thread and
  // a join before the next. The socket already listens, so a client that connects before accept
  // simply waits in the queue.
  auto serve = [fd](std::string reply) {
    int c = ::accept(fd, nullptr, nullptr);
    char buf[256];
    (void)::read(c, buf, sizeof buf);
    if (!reply.empty()) (void)::write(c, reply.data(), reply.size());
    ::close(c);
  };
  std::thread t(serve, R"({"resp":"status","range":"100.64.0.0/10","domain":"corp.lan","sessions":2,"uptime_secs":9,)"
                       R"("problems":[{"device":"db","kind":"identity_changed","since_secs":1,"message":"key"}],"last_error":null})"
                       "\n");
  auto st = netctl_status("/x/config.json", kNetctlWait, path);
  t.join();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->domain, "corp.lan");
  EXPECT_EQ(st->sessions, 2u);
  ASSERT_EQ(st->problems.size(), 1u);
  // The expected value lists device, message and kind, an order that differs from the JSON, where
  // kind comes before message.
  EXPECT_EQ(st->problems[0], (NetProblem{"db", "key", ProblemKind::identity_changed}));

  // Another reply kind, and a server that never answers (bounded by the wait), give none.
  std::thread t2(serve, "{\"resp\":\"ok\"}\n");
  EXPECT_FALSE(netctl_status("/x/config.json", kNetctlWait, path));
  t2.join();
  // The connection is held for 400 ms without a byte while the client waits 100 ms, so the empty
  // result comes from the time limit and not from the socket being closed.
  std::thread t3([fd] {
    int c = ::accept(fd, nullptr, nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    ::close(c);
  });
  EXPECT_FALSE(netctl_status("/x/config.json", std::chrono::milliseconds(100), path));
  t3.join();
  ::close(fd);
}

TEST(LiveSources, FirstRoundAgainstTheLabRelayAndSocketStandIns) {
  dorv_test::LabRelay relay;
  dorv_test::TempDir dir("dorv-tray");
  LiveOptions lo;
  lo.config_path = dir.path() + "/config.json";
  lo.netctl_socket = dir.path() + "/netctl.sock";
  lo.helper_socket = dir.path() + "/helper.sock";
  lo.update_base_url = relay.url() + "/no-updates";
  write_config(lo.config_path.string(), relay.url());
  namespace nh = dorv_cli::nethelper;
  // The version in this hello is the one the snapshot must later report as Outdated.
  LineServer helper(lo.helper_socket.string(),
                    nh::serialize_response(nh::Response{nh::Response::Hello{1, "0.2.55"}}) + "\n");
  LineServer netctl(lo.netctl_socket.string(),
                    R"({"resp":"status","range":"100.64.0.0/10","domain":"lab.lan","sessions":1,"uptime_secs":3,)"
                    R"("problems":[],"last_error":null})" "\n");
  LiveSources live(lo);
  Recording src(live);
  Poller poller(src);
  auto t = Clock::now();
  // The test watches its own process id, which is certain to be alive, so pending_alive must be 1.
  // The clock always returns the same t, so no time passes within the round.
  Snapshot snap = poller.round({PollerCommand{PollerCommand::Tag::Watch, uint32_t(::getpid())}}, [&] { return t; });

  // The whole sequence is compared, so an added, missing or reordered call in the poller's first
  // round fails here.
  EXPECT_EQ(src.calls, (std::vector<std::string>{"config", "whoami", "net", "pipe", "hello", "devices", "update",
                                                 "alive"}));
  EXPECT_TRUE(snap.signed_in);
  EXPECT_EQ(snap.email, "operator@lab.test");
  EXPECT_EQ(snap.role, "admin");
  ASSERT_TRUE(snap.net);
  EXPECT_EQ(snap.net->domain, "lab.lan");
  EXPECT_EQ(snap.helper, (HelperState{HelperState::Kind::Outdated, "0.2.55"}));
  ASSERT_EQ(snap.devices.size(), 2u);
  EXPECT_EQ(snap.devices[0].name, "alpha");  // online first
  EXPECT_TRUE(snap.devices[0].online);
  EXPECT_EQ(snap.devices[1].last_seen, std::nullopt);
  EXPECT_FALSE(snap.update);
  EXPECT_EQ(snap.pending_alive, 1);
}
