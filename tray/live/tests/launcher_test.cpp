#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "dorv/platform/child.hpp"
#include "dorv/tray/system_host.hpp"
#include "support/lab_relay.hpp"

using namespace dorv_tray::app;

namespace {

std::string read(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The real host, with the tray's executable placed in a folder of the test's.
struct TestHost : SystemHost {
  std::filesystem::path exe;
  using SystemHost::SystemHost;
  std::optional<std::filesystem::path> tray_exe() override { return exe; }
  void set_icon(bool, bool) override {}
  void set_tooltip(const std::string&) override {}
  void set_menu(const Menu&) override {}
  void notify(const std::string&) override {}
  void open_url(const std::string&) override {}
  void copy_to_clipboard(const std::string&) override {}
  dorv::Result<void> start_update_thread() override { return dorv::Ok{}; }
};

}  // namespace

TEST(TrayLauncher, ConsoleBesideTheTrayWithItsOutputAppendedToTheLog) {
  dorv_test::TempDir dir("dorv-tray");
  const std::string log = dir.path() + "/tray.log";
  std::ofstream(log) << "earlier line\n";
  // A console stand-in that prints its arguments one per line, on both output streams.
  const std::string cli = dir.path() + "/dorv";
  std::ofstream(cli) << "#!/bin/sh\nfor a in \"$@\"; do echo \"arg:$a\"; done\necho to-stderr >&2\n";
  ::chmod(cli.c_str(), 0755);

  TestHost host(log);
  host.exe = dir.path() + "/dorv-tray";
  AppState st;
  st.config_path = dir.path() + "/my config.json";
  auto child = spawn_cli(st, host, {"net", "up", "--ipv6"});
  ASSERT_TRUE(child.ok()) << child.error().joined(": ");
  EXPECT_EQ((*child)->wait(), 0);
  EXPECT_EQ(read(log), "earlier line\narg:--config\narg:" + st.config_path.string() +
                           "\narg:net\narg:up\narg:--ipv6\nto-stderr\n");

  // Without the console beside the tray it is looked up on the search path; failing that, the
  // error names the command.
  host.exe = dir.path() + "/elsewhere/dorv-tray";
  EXPECT_EQ(cli_path(host), "dorv");
  host.exe = "/nonexistent/dorv-tray";
  std::vector<std::string> argv{dir.path() + "/missing", "x"};
  auto none = host.spawn(argv, std::nullopt, false);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "No such file or directory (os error 2)");
}

TEST(TrayLauncher, ProcessLiveness) {
  TestHost host("");
  auto child = host.spawn({"sleep", "5"}, std::nullopt, false);
  ASSERT_TRUE(child.ok());
  const uint32_t pid = (*child)->pid();
  EXPECT_TRUE(dorv::platform::pid_alive(pid));
  EXPECT_FALSE((*child)->try_wait());
  (*child)->kill();
  EXPECT_EQ((*child)->wait(), 128 + 9);
  EXPECT_FALSE(dorv::platform::pid_alive(pid));
  EXPECT_FALSE(dorv::platform::pid_alive(0));
}

TEST(TrayLauncher, LogLinesAreAppendedOnePerEvent) {
  dorv_test::TempDir dir("dorv-tray");
  TrayLogOutput out(dir.path() + "/tray.log");
  out.write(dorv::log::Level::info, "dorv_tray::app", "dorv tray started", {{"pid", "7"}});
  std::filesystem::remove(dir.path() + "/tray.log");  // moved away while running: the next line makes a new file
  out.write(dorv::log::Level::warn, "dorv_tray::app", "update not started: x", {});
  const std::string text = read(dir.path() + "/tray.log");
  EXPECT_NE(text.find(" WARN dorv_tray::app: update not started: x\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("dorv tray started"), std::string::npos);
}
