// The service layer: the systemd unit as systemd itself reads it, systemctl driven through a
// recording stand-in, readiness messages, and the helper log's folder.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "dorv/platform/helper_log.hpp"
#include "dorv/platform/service_manager.hpp"
#include "dorv/platform/test_seams.hpp"
#include "dorv/platform/spawn.hpp"

namespace fs = std::filesystem;
namespace plat = dorv::platform;

namespace {

// A missing file reads as an empty string, so the comparison with the expected text fails rather
// than the read.
std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Gives each test its own folder and clears the variables it may have set, since the environment
// is shared by the tests in one process. fake_systemctl puts a script and a unit folder inside
// that folder and names them in the environment, so the commands that were run can be read back
// from calls.txt.
class ServiceLayer : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array.
    char tmpl[] = "/tmp/dorv-service-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    for (const char* v : {"DORV_SYSTEMCTL", "DORV_SYSTEMD_UNIT_DIR", "NOTIFY_SOCKET"}) ::unsetenv(v);
    fs::remove_all(dir_);
  }
  // A systemctl stand-in that appends its arguments to calls.txt and fails on `fail_on`.
  void fake_systemctl(const std::string& fail_on = "") {
    const fs::path script = dir_ / "systemctl";
    // The call is logged before the failure check, so a failing call is in calls.txt too.
    std::ofstream(script) << "#!/bin/sh\necho \"$*\" >> '" << (dir_ / "calls.txt").string() << "'\n"
                          << "if [ \"$1\" = '" << fail_on << "' ]; then echo 'Unit is masked.' >&2; exit 1; fi\n";
    fs::permissions(script, fs::perms::owner_all);
    fs::create_directories(dir_ / "units");
    ::setenv("DORV_SYSTEMCTL", script.c_str(), 1);
    ::setenv("DORV_SYSTEMD_UNIT_DIR", (dir_ / "units").c_str(), 1);
  }
  fs::path dir_;
};

TEST_F(ServiceLayer, UnitFilePassesSystemdVerifyEvenWithAwkwardProgramPath) {
  if (::access("/usr/bin/systemd-analyze", X_OK) != 0) GTEST_SKIP() << "systemd-analyze is not installed";
  // A folder name with a space, "%" and "$": each must reach systemd as itself.
  const fs::path folder = dir_ / "lib 100% $HOME";
  fs::create_directories(folder);
  // systemd-analyze verify checks that the program exists and can be run, so a real executable is
  // put there.
  fs::copy_file("/bin/true", folder / "dorv-net-helper");
  plat::ServiceSpec svc{"dorv-test-helper", "dorv network helper", folder / "dorv-net-helper", {"net", "$HOME"}};
  auto text = plat::systemd_unit_text(svc);
  ASSERT_TRUE(text.ok()) << text.error().joined();
  EXPECT_NE(text->find("Restart=on-failure\n"), std::string::npos);
  EXPECT_NE(text->find("Type=notify\n"), std::string::npos);
  const fs::path unit = dir_ / "dorv-test-helper.service";
  std::ofstream(unit) << *text;
  auto run = plat::run_captured({"systemd-analyze", "verify", unit.string()});
  ASSERT_TRUE(run.ok());
  // It exits 0 on most findings and says them on standard error; nothing may name our unit.
  EXPECT_EQ(run->status, 0) << run->err;
  EXPECT_EQ(run->err.find("dorv-test-helper"), std::string::npos) << run->err;
  // systemd expands $NAME in arguments and reads $$ as one dollar sign, so "$HOME" must be written
  // as "$$HOME".
  EXPECT_NE(text->find("\"net\" \"$$HOME\"\n"), std::string::npos) << *text;
}

TEST_F(ServiceLayer, UnitTextRefusesRelativeProgramAndLineBreaks) {
  EXPECT_FALSE(plat::systemd_unit_text({"x", "d", "relative/prog", {}}).ok());
  // A line break kept in an argument or description would start a new line in the unit: here an
  // extra command, and below a second section header.
  EXPECT_FALSE(plat::systemd_unit_text({"x", "d", "/bin/true", {"a\nExecStartPre=/bin/evil"}}).ok());
  EXPECT_FALSE(plat::systemd_unit_text({"x", "d\n[Service]", "/bin/true", {}}).ok());
}

TEST_F(ServiceLayer, SystemdInstallStopAndRemoveDriveSystemctl) {
  // test_seam returns nothing in other builds, whatever the environment holds.
  if (!plat::test_seams_built()) GTEST_SKIP() << "needs a test build";
  fake_systemctl();
  auto sd = plat::systemd_service_manager();
  plat::ServiceSpec svc{"dorv-test-helper", "dorv network helper", "/usr/local/lib/dorv/dorv-net-helper",
                         {"net", "helper-serve"}};
  ASSERT_TRUE(sd->stop(svc).ok());  // nothing installed: no call at all
  ASSERT_TRUE(sd->install_and_start(svc).ok());
  EXPECT_EQ(read_file(dir_ / "units" / "dorv-test-helper.service"), *plat::systemd_unit_text(svc));
  ASSERT_TRUE(sd->remove(svc).ok());
  EXPECT_FALSE(fs::exists(dir_ / "units" / "dorv-test-helper.service"));
  // The whole log is compared: three calls from the install and three from the removal, with none
  // from the first stop.
  EXPECT_EQ(read_file(dir_ / "calls.txt"),
            "daemon-reload\nenable dorv-test-helper.service\nrestart dorv-test-helper.service\n"
            "stop dorv-test-helper.service\ndisable dorv-test-helper.service\ndaemon-reload\n");
  ASSERT_TRUE(sd->remove(svc).ok());  // removed already: fine
}

TEST_F(ServiceLayer, SystemctlFailureIsReportedWithItsMessage) {
  if (!plat::test_seams_built()) GTEST_SKIP() << "needs a test build";
  fake_systemctl("restart");
  plat::ServiceSpec svc{"dorv-test-helper", "d", "/bin/true", {}};
  auto r = plat::systemd_service_manager()->install_and_start(svc);
  ASSERT_FALSE(r.ok());
  // The message joins what was being done, the command, its exit status and what the script wrote
  // to standard error, without the final line break.
  EXPECT_EQ(r.error().joined(), "starting the service: systemctl restart dorv-test-helper.service failed (exit 1): "
                                "Unit is masked.");
}

TEST_F(ServiceLayer, ReadinessReachesPathAndAbstractNotifySockets) {
  for (const bool abstract : {false, true}) {
    // An abstract name lives outside the test's folder, so the process id keeps two runs apart.
    const std::string name = abstract ? "@dorv-notify-" + std::to_string(::getpid()) : (dir_ / "notify").string();
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, name.data(), name.size());
    // NOTIFY_SOCKET spells an abstract name with a leading "@", while the address itself starts
    // with a zero byte.
    if (abstract) addr.sun_path[0] = '\0';
    // The length covers only the bytes of the name: in an abstract address trailing zeros would
    // count as part of it.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr),
                     static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size())),
              0);
    ::setenv("NOTIFY_SOCKET", name.c_str(), 1);
    plat::notify_service_manager("READY=1");
    char buf[64] = {};
    // A Unix datagram is queued once the send returns, so there is no need to wait, and a message
    // that was not sent fails the test instead of hanging it.
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "READY=1") << name;
    ::close(fd);
  }
  ::unsetenv("NOTIFY_SOCKET");
  plat::notify_service_manager("READY=1");  // not asked for: nothing happens, nothing fails
}

TEST_F(ServiceLayer, HelperLogFolderIsMadeAndMustBeOwnedAndClosed) {
  // Missing: created, and not writable by others.
  const fs::path log = dir_ / "log" / "net-helper.log";
  const int fd = plat::open_helper_log(log.string());
  ASSERT_GE(fd, 0);
  ::close(fd);
  struct stat st{};
  ASSERT_EQ(::stat(log.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 022, 0u);

  // A folder others may write to is refused, and so is a link in place of the file.
  fs::create_directories(dir_ / "open");
  ::chmod((dir_ / "open").c_str(), 0777);
  EXPECT_EQ(plat::open_helper_log((dir_ / "open" / "net-helper.log").string()), -1);
  // The link's target does not exist, so following it while creating the log would make
  // "elsewhere".
  fs::create_symlink(dir_ / "elsewhere", dir_ / "log" / "linked.log");
  EXPECT_EQ(plat::open_helper_log((dir_ / "log" / "linked.log").string()), -1);
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));
}

}  // namespace
