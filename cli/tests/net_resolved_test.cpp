// Split DNS through the network helper against a running systemd-resolved. Installing the resolved
// package would rewrite this machine's resolver, so the test runs the unpacked package (see
// scripts/setup.sh) in network and mount namespaces of its own: a tmpfs on /run/systemd, its
// account in a private /etc/passwd, an empty resolv.conf and a private system bus. The real helper
// (`dorv net helper-serve`) brings its TUN up for this process, which runs the stack with the DNS
// responder over the helper connection, as `net up` does. Needs root and the unpacked package;
// skipped otherwise.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "dorv/net/pipe_device.hpp"
#include "support/lab_relay.hpp"
#include "support/run_program.hpp"
#include "support/test_runtime.hpp"
#include "support/tun_network.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const bool g_in_namespace = dorv_test::enter_private_namespaces(true);

fs::path resolved_root() {
  const char* v = std::getenv("DORV_RESOLVED_ROOT");
  return v ? fs::path(v) : fs::path("/usr/local/src/dorv/systemd-resolved");
}


class ResolvedSplitDns : public ::testing::Test {
 protected:
  fs::path dir;
  std::unique_ptr<dorv_test::RunningProgram> bus, resolved, helper;
  std::string skip;

  void SetUp() override {
    if (!g_in_namespace) GTEST_SKIP() << "needs root for network and mount namespaces of its own";
    const fs::path root = resolved_root();
    if (!fs::exists(root / "lib/systemd/systemd-resolved") || !fs::exists("/usr/bin/dbus-daemon"))
      GTEST_SKIP() << "needs systemd-resolved unpacked in " << root.string() << " (scripts/setup.sh) and dbus-daemon";
    char tmpl[] = "/tmp/dorv-resolved-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    // resolved reaches the bus socket in here after dropping to its own account.
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    // Everything resolved and the bus touch is private to this mount namespace.
    std::ofstream(dir / "resolv.conf") << "";
    fs::copy_file("/etc/passwd", dir / "passwd");
    fs::copy_file("/etc/group", dir / "group");
    std::ofstream(dir / "passwd", std::ios::app) << "systemd-resolve:x:64991:64991:systemd Resolver:/:/usr/sbin/nologin\n";
    std::ofstream(dir / "group", std::ios::app) << "systemd-resolve:x:64991:\n";
    fs::create_directories("/run/systemd");
    ASSERT_EQ(::mount("tmpfs", "/run/systemd", "tmpfs", 0, nullptr), 0);
    for (const char* f : {"passwd", "group", "resolv.conf"})
      ASSERT_EQ(::mount((dir / f).c_str(), (std::string("/etc/") + f).c_str(), nullptr, MS_BIND, nullptr), 0) << f;
    std::ofstream(dir / "bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n<busconfig><type>system</type>"
           "<listen>unix:path="
        << (dir / "bus").string()
        << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
           "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/></policy></busconfig>\n";
    bus = std::make_unique<dorv_test::RunningProgram>(
        "/usr/bin/dbus-daemon", std::vector<std::string>{"--config-file=" + (dir / "bus.conf").string(), "--nofork",
                                                         "--nopidfile"});
    for (int i = 0; i < 200 && !fs::exists(dir / "bus"); ++i) std::this_thread::sleep_for(10ms);
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (dir / "bus").string()).c_str(), 1);
    ::setenv("DORV_RESOLVECTL", (root / "usr/bin/resolvectl").c_str(), 1);
    resolved = std::make_unique<dorv_test::RunningProgram>((root / "lib/systemd/systemd-resolved").string(),
                                                           std::vector<std::string>{});
    bool up = false;
    for (int i = 0; i < 100 && !up; ++i) {
      up = resolvectl({"status"}).status == 0;
      if (!up) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(up) << "systemd-resolved did not answer on the private bus";
  }

  void TearDown() override {
    helper.reset();
    resolved.reset();
    bus.reset();
    for (const char* f : {"/etc/passwd", "/etc/group", "/etc/resolv.conf", "/run/systemd"}) ::umount(f);
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }

  dorv_test::ProgramRun resolvectl(std::vector<std::string> args) {
    dorv_test::ProgramOptions o;
    o.timeout = 15s;
    return dorv_test::run_program((resolved_root() / "usr/bin/resolvectl").string(), args, o);
  }
};

TEST_F(ResolvedSplitDns, TheHelpersRuleSendsNamesUnderTheDomainToTheNetworksDnsAddressUntilTeardown) {
  fs::create_directories(dir / "run");
  ::setenv("DORV_HELPER_SOCKET_DIR", (dir / "run").c_str(), 1);
  ::setenv("DORV_HELPER_PROGRAM_DIR", dir.c_str(), 1);
  ::setenv("DORV_HELPER_LOG_PATH", (dir / "helper.log").c_str(), 1);
  ::unsetenv("INVOCATION_ID");
  helper = std::make_unique<dorv_test::RunningProgram>(DORV_EXE, std::vector<std::string>{"net", "helper-serve"});
  const fs::path sock = dir / "run" / "dorv-net-helper.sock";
  for (int i = 0; i < 400 && !fs::exists(sock); ++i) std::this_thread::sleep_for(25ms);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, sock.c_str(), sizeof a.sun_path - 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << "the helper did not start";
  const std::string up = "{\"cmd\":\"up\",\"range\":\"198.18.0.0/15\",\"domain\":\"dorv.lan\"}\n";
  ASSERT_EQ(::write(fd, up.data(), up.size()), ssize_t(up.size()));
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  ASSERT_EQ(line.rfind("{\"resp\":\"up\"", 0), 0u) << line;
  const auto at = line.find("\"ifname\":\"");
  ASSERT_NE(at, std::string::npos) << line;
  const std::string ifname = line.substr(at + 10, line.find('"', at + 10) - at - 10);

  // The stack with the responder over the helper connection; DNS flows are counted.
  auto cfg = dorv_net::config::default_config();
  auto backend = std::make_shared<dorv_test::NamedDevices>(std::map<std::string, std::string>{{"box", "198.18.1.1"}});
  auto dns = dorv_net::stack::dns_servers(cfg, backend, std::make_shared<dorv_net::stack::DnsUpstreams>());
  auto flows = std::make_shared<std::atomic<int>>(0);
  dns.udp = [inner = dns.udp, flows](dorv_net::stack::UdpFlowPtr f) {
    ++*flows;
    return inner(std::move(f));
  };
  auto& rt = dorv_test::test_runtime();
  auto ex = rt.next_home();
  std::promise<dorv::Result<void>> ended;
  auto run = [&]() -> asio::awaitable<void> {
    asio::local::stream_protocol::socket s(ex, asio::local::stream_protocol(), fd);
    ended.set_value(co_await dorv_net::stack::accept_loop(
        dorv_net::stack::make_device<dorv_net::packet::PipeDevice>(std::move(s)), cfg, backend, dns));
  };
  asio::co_spawn(ex, run(), asio::detached);

  // The link carries the network's DNS address and routes only the domain.
  auto status = resolvectl({"status", ifname});
  EXPECT_NE(status.out.find(cfg.dns_addr.to_string()), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("~dorv.lan"), std::string::npos) << status.out;

  auto q = resolvectl({"query", "--cache=no", "box.dorv.lan"});
  EXPECT_EQ(q.status, 0) << q.out << q.err;
  EXPECT_NE(q.out.find("198.18.1.1"), std::string::npos) << q.out;
  const int seen = flows->load();
  EXPECT_GE(seen, 1);
  auto other = resolvectl({"query", "--cache=no", "box.example.org"});
  EXPECT_NE(other.status, 0) << other.out;
  EXPECT_EQ(flows->load(), seen);  // a name outside the domain never reached the network's DNS address

  // Teardown: the connection ends, the helper takes the rule back with the link.
  ::shutdown(fd, SHUT_RDWR);
  auto done = ended.get_future();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = resolvectl({"status"}).out.find("dorv.lan") == std::string::npos;
    if (!gone) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(gone) << resolvectl({"status"}).out;
  EXPECT_NE(resolvectl({"query", "--cache=no", "box.dorv.lan"}).status, 0);
  std::string log;
  for (int i = 0; i < 100 && log.find("network down") == std::string::npos; ++i) {
    std::this_thread::sleep_for(50ms);
    log = dorv_test::read_file((dir / "helper.log").string());
  }
  EXPECT_NE(log.find("network down (lease released)"), std::string::npos) << log;
}

}  // namespace
