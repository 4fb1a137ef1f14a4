// `dorv net install` and `dorv net uninstall` as their own processes, with the project's own
// supervisor, the program folder and the socket folder in a temporary folder of the test's.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "dorv/nethelper/client.hpp"
#include "support/run_program.hpp"

namespace fs = std::filesystem;
namespace nh = dorv_cli::nethelper;

namespace {

constexpr const char* kNobody = "65534";

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string config_text(const std::vector<std::string>& sids) {
  std::string list;
  for (size_t i = 0; i < sids.size(); ++i) list += (i ? ",\n    \"" : "\n    \"") + sids[i] + "\"";
  return "{\n  \"allowed_uids\": [],\n  \"allowed_domains\": [],\n  \"allowed_sids\": [" + list + "\n  ]\n}\n";
}

// The processes whose parent is `pid`.
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = read_file(e.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    long ppid = 0;
    if (rest >> state >> ppid && ppid == pid && state != "Z") out.push_back(std::stoi(name));
  }
  return out;
}

template <class F>
bool eventually(F f) {
  for (int i = 0; i < 300; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

class NetInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "installs a service: needs root";
    DORV_TEST_NEEDS_SEAMS();
    char tmpl[] = "/tmp/dorv-install-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ::chmod(dir_.c_str(), 0755);  // the unprivileged runs must reach the socket
    lib_ = dir_ / "lib" / "dorv";
    run_ = dir_ / "run";
    env_ = {{"DORV_HELPER_SOCKET_DIR", run_.string()},
            {"DORV_HELPER_PROGRAM_DIR", lib_.string()},
            {"DORV_HELPER_LOG_PATH", (dir_ / "log" / "net-helper.log").string()},
            {"DORV_SERVICE_MANAGER", "supervisor"},
            {"INVOCATION_ID", std::nullopt},
            {"NOTIFY_SOCKET", std::nullopt}};
    for (const auto& [k, v] : env_)
      if (v) ::setenv(k.c_str(), v->c_str(), 1);
  }
  void TearDown() override {
    if (dir_.empty()) return;
    if (auto pid = supervisor()) {
      ::kill(*pid, SIGTERM);
      eventually([&] { return !fs::exists("/proc/" + std::to_string(*pid) + "/exe"); });
    }
    for (const auto& [k, v] : env_) ::unsetenv(k.c_str());
    fs::remove_all(dir_);
  }

  dorv_test::ProgramRun dorv(const std::vector<std::string>& args, const std::string& as_uid = "",
                             std::map<std::string, std::optional<std::string>> more = {}) {
    dorv_test::ProgramOptions o;
    o.env = env_;
    o.env.insert(more.begin(), more.end());
    o.timeout = std::chrono::milliseconds(20000);
    if (as_uid.empty()) return dorv_test::run_program(DORV_EXE, args, o);
    std::vector<std::string> all{"--reuid=" + as_uid, "--regid=" + as_uid, "--clear-groups", DORV_EXE};
    all.insert(all.end(), args.begin(), args.end());
    return dorv_test::run_program("/usr/bin/setpriv", all, o);
  }

  std::optional<pid_t> supervisor() const {
    std::ifstream in(run_ / "dorv-net-helper.pid");
    pid_t pid = 0;
    if (in >> pid && pid > 1) return pid;
    return std::nullopt;
  }

  // An elevator stand-in: records its arguments, then exits with `code`.
  fs::path elevator(int code) {
    const fs::path script = dir_ / "elevate";
    fs::create_directories(dir_ / "box");
    ::chmod((dir_ / "box").c_str(), 01777);  // the stand-in runs as the unprivileged account
    std::ofstream(script) << "#!/bin/sh\necho \"$*\" > '" << (dir_ / "box" / "elevated.txt").string() << "'\nexit " << code
                          << "\n";
    ::chmod(script.c_str(), 0755);
    return script;
  }

  fs::path dir_, lib_, run_;
  std::map<std::string, std::optional<std::string>> env_;
};

TEST_F(NetInstall, InstallsRunsRestartsAndUninstalls) {
  // Root running it through sudo admits the account that asked, not root.
  auto r = dorv({"net", "install"}, "", {{"SUDO_UID", kNobody}});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(nh::hello_helper().ok());
  EXPECT_EQ(r.out, "dorv network helper " + *nh::hello_helper() + " is running. `dorv net up` now works without elevation.\n");

  // The program is the running one, byte for byte; the configuration admits the account.
  EXPECT_EQ(read_file(lib_ / "dorv-net-helper"), read_file(DORV_EXE));
  EXPECT_EQ(fs::status(lib_ / "dorv-net-helper").permissions(), static_cast<fs::perms>(0755));
  EXPECT_EQ(read_file(lib_ / "net-helper.json"), config_text({"S-1-22-1-65534"}));
  auto version = nh::hello_helper();
  ASSERT_TRUE(version.ok()) << version.error().joined();

  // An entry stored in other letter case is the same account; --all-users adds the group and
  // keeps the account; a root install then says hello itself.
  std::ofstream(lib_ / "net-helper.json") << config_text({"s-1-22-1-65534"});
  ASSERT_EQ(dorv({"net", "install", "--as-admin", "S-1-22-1-65534"}).status, 0);
  EXPECT_EQ(read_file(lib_ / "net-helper.json"), config_text({"s-1-22-1-65534"}));
  std::ofstream(lib_ / "net-helper.json") << config_text({"S-1-22-1-65534"});
  r = dorv({"net", "install", "--all-users"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "dorv network helper " + *version + " is running. `dorv net up` now works without elevation.\n");
  EXPECT_EQ(read_file(lib_ / "net-helper.json"), config_text({"S-1-22-1-65534", "S-1-5-32-545"}));

  // One supervisor, one helper; a helper that dies is started again and answers.
  const auto sup = supervisor();
  ASSERT_TRUE(sup);
  auto helpers = children_of(*sup);
  ASSERT_EQ(helpers.size(), 1u);
  ::kill(helpers[0], SIGKILL);
  EXPECT_TRUE(eventually([&] {
    auto now = children_of(*sup);
    return now.size() == 1 && now[0] != helpers[0] && nh::hello_helper().ok();
  }));

  // Uninstall stops both and removes what install wrote; a second one finds nothing and is fine.
  const auto helper = children_of(*sup);
  r = dorv({"net", "uninstall"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "helper removed\n");
  EXPECT_FALSE(fs::exists(lib_));
  EXPECT_FALSE(fs::exists(run_ / "dorv-net-helper.pid"));
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(*sup) + "/exe"));
  for (pid_t p : helper) EXPECT_FALSE(fs::exists("/proc/" + std::to_string(p) + "/exe"));
  r = dorv({"net", "uninstall", "--as-root"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "helper removed\n");
}

TEST_F(NetInstall, AConfigurationThatCannotBeReadIsKeptAndRefused) {
  fs::create_directories(lib_);
  const std::string broken = "{\"allowed_sids\": [\"S-1-22-1-7\"";  // cut short
  std::ofstream(lib_ / "net-helper.json") << broken;
  auto r = dorv({"net", "install", "--as-admin", "S-1-22-1-8"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("net-helper.json was left as it is, so no admitted account is lost"), std::string::npos)
      << r.err;
  EXPECT_EQ(read_file(lib_ / "net-helper.json"), broken);
  EXPECT_FALSE(supervisor());
}

TEST_F(NetInstall, RefusesWhatIsNotASidBeforeTouchingAnything) {
  for (const std::string sid : {"S-1-5-21-1;x", "X-1-5-21-1", "S-1-5-21-1 --all-users"}) {
    auto r = dorv({"net", "install", "--as-admin", sid});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("not a SID: " + sid), std::string::npos) << r.err;
  }
  EXPECT_FALSE(fs::exists(lib_));
}

TEST_F(NetInstall, WithoutRootTheElevatedHalvesRefuseAndTheRestGoesThroughTheElevator) {
  auto r = dorv({"net", "install", "--as-admin", "S-1-5-21-1"}, kNobody);
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("`dorv net install --as-admin` must run elevated"), std::string::npos) << r.err;
  r = dorv({"net", "uninstall", "--as-root"}, kNobody);
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("`dorv net uninstall --as-root` must run elevated"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(lib_));

  // A cancelled or failed elevated step, with the exact arguments it was given.
  const std::string exe = fs::canonical(DORV_EXE).string();
  r = dorv({"net", "install"}, kNobody, {{"DORV_ELEVATOR", elevator(3).string()}});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.out.find("Installing the dorv network helper service — "), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("the elevated step did not complete (cancelled at the " + (dir_ / "elevate").string() +
                       " prompt, or it failed: exit 3) — see " + (dir_ / "log" / "net-helper.log").string()),
            std::string::npos)
      << r.err;
  EXPECT_EQ(read_file(dir_ / "box" / "elevated.txt"), exe + " net install --as-admin S-1-22-1-65534\n");

  // With the helper in place (installed by root for this account), the unprivileged install ends
  // by saying hello to it; uninstall goes through the elevator too.
  r = dorv({"net", "install", "--as-admin", "S-1-22-1-65534"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "helper installed for S-1-22-1-65534\n");
  r = dorv({"net", "install"}, kNobody, {{"DORV_ELEVATOR", elevator(0).string()}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("is running. `dorv net up` now works without elevation.\n"), std::string::npos) << r.out;
  r = dorv({"net", "uninstall"}, kNobody, {{"DORV_ELEVATOR", elevator(0).string()}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "dorv network helper service removed. `dorv net up` needs an elevated shell again.\n");
  EXPECT_EQ(read_file(dir_ / "box" / "elevated.txt"), exe + " net uninstall --as-root\n");
}

TEST_F(NetInstall, AHelperThatFailsToStartExitsNonZeroSoItIsRestarted) {
  fs::create_directories(lib_);
  std::ofstream(lib_ / "net-helper.json") << "not json";
  auto r = dorv({"net", "helper-serve"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.status, -1);
}

}  // namespace
