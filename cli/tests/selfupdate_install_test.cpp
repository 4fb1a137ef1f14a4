// `dorv upgrade --self` run as a real process against signed metadata and release files served
// from a local HTTP server, replacing files in a program folder of the test's own (never the
// real program).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "dorv/platform/spawn.hpp"
#include "dorv/platform/program_files.hpp"
#include "selfupdate_fixture.hpp"
#include "support/lab_relay.hpp"
#include "support/run_program.hpp"
#include "dorv/update/keys.hpp"
#include "main/settings.hpp"
#include "selfupdate/selfupdate.hpp"
#include "update/update_fetch.hpp"

namespace {

using selfupdate_test::FolderServer;
using selfupdate_test::read_file;
using selfupdate_test::write_file;
namespace fs = std::filesystem;

// Mode 0750, the state of an installed program file before the update.
const fs::perms kExec = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec;
const std::string kOldDorv = "#!/bin/sh\necho old dorv\n";
const std::string kOldTray = "#!/bin/sh\necho old tray\n";
const std::string kNewDorv = "#!/bin/sh\necho new dorv\n";
// Leaves a file in its working folder, which shows both that the new tray was started and where.
const std::string kNewTray = "#!/bin/sh\ntouch started\n";
// The key under which the manifest lists a file. It has to equal the target of the program under
// test, or the run ends with status 3.
constexpr const char* kTarget = "x86_64-unknown-linux-gnu";

bool contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

// A test places old files in prog, lets publish() sign and serve a release, starts the real
// program with run() and then looks at prog and cfg. DORV_PROGRAM_DIR steers the replacement into
// prog, so the running program keeps its own version however often it updates. The members are
// public because the setup functions of the refusal table change them.
class SelfUpdate : public ::testing::Test {
 public:
  dorv_test::TempDir tmp{"dorv-selfupdate"};
  fs::path prog = fs::path(tmp.path()) / "prog";
  fs::path cfg = fs::path(tmp.path()) / "cfg";
  FolderServer server{fs::path(tmp.path()) / "srv"};
  update_test::Fleet fleet;

  void SetUp() override {
    DORV_TEST_NEEDS_SEAMS();
    // A tray is not part of the starting state; a test that needs one writes it.
    write_file(prog / "dorv", kOldDorv, kExec);
    write_file(cfg / "config.json", "{}");
  }

  // Signs both release files into the manifest and serves `served_*` (the signed bytes unless
  // given) under /files/.
  void publish(bool cli = true, bool tray = true, std::string served_dorv = kNewDorv, std::string served_tray = kNewTray) {
    // The signatures cover kNewDorv and kNewTray whatever is served, so passing other bytes for
    // served_dorv makes a download that does not match its signed record.
    std::string comps;
    if (cli)
      comps += R"("dorv-cli":{")" + std::string(kTarget) + R"(":)" +
               update_test::artifact_json(server.url() + "/files/dorv", kNewDorv, fleet.rel_key) + "}";
    // The comma is written only after a dorv-cli entry, so publish(false, true) still gives valid
    // JSON.
    if (tray)
      comps += std::string(comps.empty() ? "" : ",") + R"("dorv-tray":{")" + kTarget + R"(":)" +
               update_test::artifact_json(server.url() + "/files/dorv-tray", kNewTray, fleet.rel_key) + "}";
    // Must be set before server.publish, which writes the manifest from the fleet.
    fleet.components = "{" + comps + "}";
    server.publish(fleet);
    write_file(server.dir() / "files" / "dorv", served_dorv);
    write_file(server.dir() / "files" / "dorv-tray", served_tray);
  }

  // An empty base or anchor stands for the test's own server and the fleet's current key. The key
  // is read at the time of the call, so a fleet changed after publishing is checked against the
  // new key.
  dorv_test::ProgramRun run(std::vector<std::string> extra = {}, std::string base = "", std::string anchor = "") {
    std::vector<std::string> args{"--config", (cfg / "config.json").string(), "upgrade", "--self",
                                  "--base-url", base.empty() ? server.url() : base,
                                  "--root-pubkey", anchor.empty() ? fleet.anchor.pub() : anchor};
    args.insert(args.end(), extra.begin(), extra.end());
    dorv_test::ProgramOptions o;
    o.env["DORV_PROGRAM_DIR"] = prog.string();
    // Points the per-user folders into the temporary one, so the run does not touch those of the
    // person running the tests.
    o.env["HOME"] = tmp.path();
    o.env["XDG_CONFIG_HOME"] = tmp.path();
    o.env["XDG_RUNTIME_DIR"] = tmp.path();
    for (const char* v : {"DORV_UPDATE_BASE", "DORV_UPDATE_ROOT", "DORV_LOG"}) o.env[v] = std::nullopt;
    return dorv_test::run_program(DORV_EXE, args, o);
  }

  std::vector<std::string> prog_entries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(prog)) out.push_back(e.path().filename().string());
    // A directory is listed in no fixed order. The tests compare the whole list, so a forgotten
    // temporary or backup file fails them.
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(SelfUpdate, ReplacesTrayAndProgramAndKeepsFloors) {
  write_file(prog / "dorv-tray", kOldTray, kExec);
  // Leftovers of an earlier run: only exact lower-case 8-digit suffixes go.
  write_file(prog / "dorv.old-0a1b2c3d", "x");
  write_file(prog / ".dorv-tray.new-00000000", "x");
  write_file(prog / "dorv.old-0A1B2C3D", "x");
  write_file(prog / "dorv.old-0a1b2c3", "x");
  // Three different numbers, so that epochs swapped on saving would show in the file.
  fleet.policy_epoch = 2;
  fleet.timestamp_epoch = 7;
  fleet.manifest_epoch = 3;
  publish();
  // Floors of another anchor stay as they are.
  write_file(cfg / "update-floors.json", R"({"~other":{"policy_epoch":9,"manifest_epoch":9,"timestamp_epoch":9}})");

  auto r = run();
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string p = prog.string();
  EXPECT_TRUE(contains(r.out, "dorv: downloading " + server.url() + "/files/dorv-tray\n")) << r.out;
  // Both lines are matched as one text, which pins the order: the tray is replaced first, the
  // program last.
  EXPECT_TRUE(contains(r.out, "dorv: updated " + p + "/dorv-tray to v0.2.57\ndorv: updated " + p +
                                  "/dorv to v0.2.57\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "dorv: updated 2 item(s) to v0.2.57 (signed release, verified)\n")) << r.out;
  EXPECT_EQ(read_file(prog / "dorv"), kNewDorv);
  EXPECT_EQ(read_file(prog / "dorv-tray"), kNewTray);
  // The served file has no execute bit, and HTTP would not carry one, so the installer has to set
  // it.
  EXPECT_TRUE((fs::status(prog / "dorv").permissions() & fs::perms::owner_exec) != fs::perms::none);
  // Only the two near misses remain, one with upper-case digits and one with seven. The matching
  // leftovers are gone, and so are the files this run made itself.
  EXPECT_EQ(prog_entries(), (std::vector<std::string>{"dorv", "dorv-tray", "dorv.old-0A1B2C3D", "dorv.old-0a1b2c3"}));
  EXPECT_EQ(read_file(cfg / "update-floors.json"),
            "{\n  \"" + fleet.anchor.pub() +
                "\": {\n    \"policy_epoch\": 2,\n    \"manifest_epoch\": 3,\n    \"timestamp_epoch\": 7\n  },\n"
                "  \"~other\": {\n    \"policy_epoch\": 9,\n    \"manifest_epoch\": 9,\n    \"timestamp_epoch\": 9\n  }\n}");
  // The lock file stays behind after a run. Its presence alone does not block, as the next run
  // succeeds.
  EXPECT_TRUE(fs::exists(cfg / "self-update.lock"));

  // The same release again: the tray's hash matches the signed one, so only this program (whose
  // version is still the running one's) is fetched again.
  auto again = run();
  // The floors now equal the served epochs, so this also shows that an equal epoch is accepted and
  // only a lower one is a rollback.
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_FALSE(contains(again.out, "dorv-tray")) << again.out;
  EXPECT_TRUE(contains(again.out, "dorv: updated 1 item(s) to v0.2.57")) << again.out;
}

TEST_F(SelfUpdate, UpToDateAndNoTray) {
  write_file(prog / "dorv-tray", kOldTray, kExec);
  // This is the running program's own version.
  fleet.version = "0.2.56";
  publish();
  auto r = run({"--no-tray"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The program is judged by version, not by content: the dorv in prog differs from the signed
  // file, yet nothing is downloaded.
  EXPECT_EQ(r.out, "dorv: up to date (v0.2.56 — latest signed: v0.2.56)\n");
  EXPECT_EQ(read_file(prog / "dorv"), kOldDorv);

  // --no-tray leaves an outdated tray alone while the program itself is replaced.
  fleet.version = "0.2.57";
  fleet.manifest_epoch = 2;
  publish();
  r = run({"--no-tray"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "dorv: updated 1 item(s) to v0.2.57")) << r.out;
  EXPECT_EQ(read_file(prog / "dorv-tray"), kOldTray);
}

TEST_F(SelfUpdate, RefusalsEndWithStatusTwoAndReplaceNothing) {
  write_file(prog / "dorv-tray", kOldTray, kExec);
  struct Case {
    const char* name;
    std::function<void(SelfUpdate&)> setup;
    std::string expected;
  };
  // The loop hands each row an unpublished fleet, so every setup has to publish by itself. The
  // expected text is a part of stderr, and the common "update refused" prefix is checked
  // separately.
  const Case cases[] = {
      {"tampered program file", [](SelfUpdate& t) { t.publish(true, true, "#!/bin/sh\necho NEW dorv\n"); },
       ": not the signed release (artifact integrity/signature check failed)"},
      {"body one byte longer than the signed size", [](SelfUpdate& t) { t.publish(true, true, kNewDorv + "\n"); },
       "/files/dorv is larger than the signed size (" + std::to_string(kNewDorv.size()) + " bytes)"},
      {"withdrawn release", [](SelfUpdate& t) { t.fleet.yanked = R"(["0.2.57"])"; t.publish(); },
       "v0.2.57 is withdrawn (yanked or below the signed minimum): nothing installed"},
      {"below the signed minimum", [](SelfUpdate& t) { t.fleet.ts_min_version = "0.3"; t.publish(); },
       "v0.2.57 is withdrawn"},
      {"rollback below the persisted floor",
       [](SelfUpdate& t) {
         t.publish();
         // The floor is stored under the key that the run trusts, since floors of another key are
         // not consulted. The fleet's policy epoch is 1, hence 1 < 5.
         write_file(t.cfg / "update-floors.json", "{\"" + t.fleet.anchor.pub() +
                                                      R"(":{"policy_epoch":5,"manifest_epoch":0,"timestamp_epoch":0}})");
       },
       "the update metadata failed verification: policy epoch rollback: 1 < persisted floor 5"},
      {"metadata signed for another anchor",
       [](SelfUpdate& t) {
         t.publish();
         // The order matters: the files are already signed with the first key, and run() then
         // passes the public half of the new one.
         t.fleet.anchor = update_test::Key();
       },
       "the update metadata failed verification: root metadata is not signed by a trusted root key"},
      {"manifest release threshold not met",
       [](SelfUpdate& t) {
         // Set before publishing so that it becomes part of the signed metadata; the manifest then
         // carries too few release signatures.
         t.fleet.thresholds = R"({"release":2})";
         t.publish();
       },
       "Release metadata under threshold: need 2 valid signature(s)"},
      {"unusable artifact URL",
       [](SelfUpdate& t) {
         t.fleet.components = R"({"dorv-cli":{"x86_64-unknown-linux-gnu":{"url":"ftp://x y","size":3,"blake3":"00","sig":"AA=="}}})";
         // Calls the server directly, because the fixture's publish() would overwrite the
         // components just set.
         t.server.publish(t.fleet);
       },
       R"(v0.2.57: unusable dorv-cli entry "ftp://x y")"},
  };
  for (const Case& c : cases) {
    // A fresh fleet and no saved floors keep one row from influencing the next.
    fleet = update_test::Fleet();
    fs::remove(cfg / "update-floors.json");
    c.setup(*this);
    auto r = run();
    EXPECT_EQ(r.status, 2) << c.name << "\n" << r.out << r.err;
    EXPECT_TRUE(contains(r.err, "dorv: update refused: ")) << c.name << ": " << r.err;
    EXPECT_TRUE(contains(r.err, c.expected)) << c.name << ": " << r.err;
    EXPECT_EQ(read_file(prog / "dorv"), kOldDorv) << c.name;
    EXPECT_EQ(read_file(prog / "dorv-tray"), kOldTray) << c.name;
    // Neither a partly downloaded file nor a backup may stay behind after a refusal.
    EXPECT_EQ(prog_entries(), (std::vector<std::string>{"dorv", "dorv-tray"})) << c.name;
  }
}

TEST_F(SelfUpdate, ReleaseFileOverSixteenMebibytesInstallsAndNotAByteMore) {
  // Larger than the client's limit for every other request: the signed size is the download's own.
  const std::string big = "#!/bin/sh\necho big dorv\nexit 0\n" + std::string(17 * 1024 * 1024, '#');
  // Written by hand, since publish() signs only the small scripts.
  fleet.components = R"({"dorv-cli":{")" + std::string(kTarget) + R"(":)" +
                     update_test::artifact_json(server.url() + "/files/dorv", big, fleet.rel_key) + "}}";
  server.publish(fleet);
  write_file(server.dir() / "files" / "dorv", big);
  auto r = run();
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "dorv: updated 1 item(s) to v0.2.57")) << r.out;
  // EXPECT_TRUE instead of EXPECT_EQ, so that a failure does not print both 17 MiB texts.
  EXPECT_TRUE(read_file(prog / "dorv") == big);

  // The same signed record, served one byte longer: refused, and nothing is replaced.
  write_file(prog / "dorv", kOldDorv, kExec);
  // The signed record still names the size of big, so the limit is exceeded by exactly one byte.
  write_file(server.dir() / "files" / "dorv", big + "#");
  r = run();
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  EXPECT_TRUE(contains(r.err, "dorv: update refused: " + server.url() + "/files/dorv is larger than the signed size (" +
                                  std::to_string(big.size()) + " bytes)"))
      << r.err;
  EXPECT_EQ(read_file(prog / "dorv"), kOldDorv);
  EXPECT_EQ(prog_entries(), std::vector<std::string>{"dorv"});
}

TEST_F(SelfUpdate, DoesNotApply) {
  // A release without a signed program for this target: status 3; a missing tray file only skips it.
  write_file(prog / "dorv-tray", kOldTray, kExec);
  // Only the tray is signed. Without a program entry the run ends with status 3, which is distinct
  // from the 2 of a refused release.
  publish(false, true);
  auto r = run();
  EXPECT_EQ(r.status, 3) << r.out << r.err;
  EXPECT_EQ(r.err, std::string("dorv: the signed self-update does not apply here: v0.2.57 has no signed dorv-cli for ") +
                       kTarget + "\n");

  publish(true, false);
  r = run();
  // A missing tray entry does not spoil the run: the program is replaced and the status stays 0.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "dorv: " + prog.string() + "/dorv-tray: skipped (v0.2.57 has no signed dorv-tray for " +
                                  kTarget + ")\n")) << r.out;
  EXPECT_EQ(read_file(prog / "dorv"), kNewDorv);

  // An installer-made install ends before any network access.
  write_file(prog / "unins000.exe", "");
  // The two runs above have filled the log, so it has to be emptied for the check that this run
  // asks for nothing.
  server.clear_log();
  r = run();
  // The presence of unins000.exe in the program folder is enough, even as an empty file.
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_TRUE(contains(r.err, "this dorv was installed by the Windows installer (" + prog.string() +
                                  "): update it from the tray (Update dorv) or by running the latest dorv-setup-x64.exe from "))
      << r.err;
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(SelfUpdate, FloorsThatCannotBeSavedOnlyWarn) {
  publish();
  // The temporary file's name is taken by a folder, so the floors cannot be written.
  fs::create_directories(cfg / "update-floors.json.tmp");
  auto r = run();
  // The floors are a record for later runs; failing to store them neither undoes the installation
  // nor changes the status.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out + r.err, "could not persist the update floors: ")) << r.out << r.err;
  EXPECT_EQ(read_file(prog / "dorv"), kNewDorv);
  EXPECT_FALSE(fs::exists(cfg / "update-floors.json"));
}

TEST_F(SelfUpdate, SecondRunWhileLockedFailsAtOnce) {
  publish();
  fs::create_directories(cfg);
  bool busy = false;
  // The test process holds the lock until the end of the scope, so the started program finds it
  // taken.
  auto lock = dorv::platform::FileLock::acquire(cfg / "self-update.lock", busy);
  ASSERT_TRUE(lock.ok());
  server.clear_log();
  auto r = run();
  // The second run gives up with status 1 instead of waiting.
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "another `dorv upgrade --self` is running (lock " + (cfg / "self-update.lock").string() + ")"))
      << r.err;
  // The lock is tried before the first download, so the losing run asks the server for nothing.
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(read_file(prog / "dorv"), kOldDorv);
}

TEST_F(SelfUpdate, MetadataFetch) {
  publish();
  // Trailing "/" characters of the base are dropped.
  fleet.version = "0.2.56";
  // Only the version changes; the signed components of the first publish() stay. As 0.2.56 is
  // already running, the log below holds the three metadata files and no release file.
  server.publish(fleet);
  server.clear_log();
  auto r = run({}, server.url() + "//");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(server.requests(), (std::vector<std::string>{"GET /root.json", "GET /timestamp.json", "GET /manifest.json"}));

  // A 404 for timestamp.json ends the fetch; manifest.json is not asked for.
  fs::remove(server.dir() / "timestamp.json");
  server.clear_log();
  r = run();
  // A failed download gives status 1; 2 is kept for metadata or files that arrived and were
  // refused.
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "GET " + server.url() + "/timestamp.json")) << r.err;
  EXPECT_EQ(server.requests(), (std::vector<std::string>{"GET /root.json", "GET /timestamp.json"}));
}

TEST(UpdateFetch, ARedirectIsRefusedNotReadAsTheFile) {
  // The target comes first because its URL goes into the redirect that the source is scripted to
  // send.
  dorv_test::LabRelay target;
  dorv_test::LabRelayOptions o;
  o.script_json = R"({"routes":[{"method":"GET","path":"/root.json","status":302,"body":"<html>moved</html>",
                      "headers":{"Location":")" + target.url() + R"(/root.json"}}]})";
  dorv_test::LabRelay source(o);
  // Called in this process, not through the program, to see the error itself: message() is the
  // outermost context and joined() includes the cause.
  auto r = dorv_test::run_sync(dorv_cli::update::fetch_metadata(source.url()));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "GET " + source.url() + "/root.json");
  EXPECT_NE(r.error().joined().find("HTTP status 302: a redirect, which is not followed"), std::string::npos)
      << r.error().joined();
  // The decisive check: the redirect's destination was never contacted, not merely ignored.
  EXPECT_EQ(target.accepted_connections(), 0);
}

TEST_F(SelfUpdate, RestartsARunningTrayOnlyAfterReplacing) {
  // The running tray is a copy of `sleep`, so its process is named "dorv-tray" and its
  // executable is the tray file; the new tray leaves a mark in its folder when started.
  fs::copy_file("/bin/sleep", prog / "dorv-tray");
  // Thirty seconds is far longer than the update takes, so the process is still there to be
  // stopped.
  auto tray = dorv::platform::spawn_child({(prog / "dorv-tray").string(), "30"});
  ASSERT_TRUE(tray.ok());
  // Gives the child time to become the tray program before the run looks for it.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  publish();
  auto r = run();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "dorv: restarting the menu-bar app (" + (prog / "dorv-tray").string() + ")\n")) << r.out;
  // Waiting first collects the child's end state. A sleep that ran to its end would exit normally,
  // so a signal proves that the update stopped it.
  tray->wait();
  EXPECT_TRUE(tray->signaled()) << "the old tray was stopped";
  bool started = false;
  // The new tray may start only after the program has ended, so its mark is awaited for up to 50 x
  // 100 ms = 5 seconds.
  for (int i = 0; i < 50 && !started; ++i) {
    started = fs::exists(prog / "started");
    if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(started) << "the new tray was started in its folder";

  // A tray that was not running is not started.
  fs::remove(prog / "started");
  // Both files go back to old content so that the second run replaces the tray again, this time
  // with no such process running.
  write_file(prog / "dorv-tray", kOldTray, kExec);
  write_file(prog / "dorv", kOldDorv, kExec);
  r = run();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(contains(r.out, "restarting")) << r.out;
  // A tray started by mistake would need a moment to leave its mark; checking at once could miss
  // it.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(fs::exists(prog / "started"));
}

TEST(UpdateFloors, FileRules) {
  dorv_test::TempDir tmp{"dorv-floors"};
  const fs::path path = fs::path(tmp.path()) / "sub" / "update-floors.json";
  using dorv_cli::update::load_floors;
  using dorv_cli::update::save_floors;
  // Neither the file nor its folder exists yet: loading gives zero floors, and the first save has
  // to create the folder.
  EXPECT_EQ(load_floors(path, "k"), dorv_update::Floors{});

  ASSERT_TRUE(save_floors(path, "k", {1, 2, 3}).ok());
  // Saving one key has to keep the others, so both are read back below.
  ASSERT_TRUE(save_floors(path, "a", {4, 5, 6}).ok());
  EXPECT_EQ(load_floors(path, "k"), (dorv_update::Floors{1, 2, 3}));
  EXPECT_EQ(load_floors(path, "a"), (dorv_update::Floors{4, 5, 6}));
  // The text is written to a temporary file first, and a successful save leaves none behind.
  EXPECT_FALSE(fs::exists(fs::path(tmp.path()) / "sub" / "update-floors.json.tmp"));
  // "a" was saved second but comes first, as the keys are written in sorted order.
  EXPECT_EQ(read_file(path).substr(0, 8), "{\n  \"a\":");

  // An entry without one of its numbers makes the whole file unusable: zero floors, and the next
  // save keeps only its own key.
  write_file(path, R"({"k":{"policy_epoch":1,"timestamp_epoch":3},"a":[4,5,6]})");
  // The entry of "a" is complete by itself, yet it is lost because "k" lacks its manifest_epoch.
  EXPECT_EQ(load_floors(path, "a"), dorv_update::Floors{});
  ASSERT_TRUE(save_floors(path, "a", {7, 8, 9}).ok());
  auto map = dorv_cli::update::read_floors(read_file(path));
  ASSERT_TRUE(map.ok());
  // The broken file's "k" was not carried over into the new one.
  EXPECT_EQ(map->size(), 1u);
  EXPECT_EQ(map->at("a"), (dorv_update::Floors{7, 8, 9}));
  // The array form reads too.
  auto arr = dorv_cli::update::read_floors(R"({"x":[1,2,3]})");
  ASSERT_TRUE(arr.ok());
  EXPECT_EQ(arr->at("x"), (dorv_update::Floors{1, 2, 3}));
}

TEST(SelfUpdatePieces, QuotingAndLeftoverNames) {
  using dorv_cli::selfupdate::is_leftover_name;
  using dorv_cli::selfupdate::quote_arg;
  EXPECT_EQ(quote_arg("--base-url"), "--base-url");
  // Characters common in URLs and keys need no quotes, so the command stays readable.
  EXPECT_EQ(quote_arg("http://h:1/a%20b,c@d+e=f"), "http://h:1/a%20b,c@d+e=f");
  EXPECT_EQ(quote_arg("a b"), "\"a b\"");
  // Without quotes an empty argument would vanish from the command line.
  EXPECT_EQ(quote_arg(""), "\"\"");
  EXPECT_EQ(quote_arg("say \"hi\""), "\"say \\\"hi\\\"\"");
  // An .old- name counts with or without the leading dot, a .new- name only with it. The suffix is
  // exactly eight lower-case hex digits.
  EXPECT_TRUE(is_leftover_name("dorv.old-0a1b2c3d", "dorv"));
  EXPECT_TRUE(is_leftover_name(".dorv.old-ffffffff", "dorv"));
  EXPECT_TRUE(is_leftover_name(".dorv.new-01234567", "dorv"));
  EXPECT_FALSE(is_leftover_name("dorv.old-0A1B2C3D", "dorv"));
  EXPECT_FALSE(is_leftover_name("dorv.old-0a1b2c3", "dorv"));
  EXPECT_FALSE(is_leftover_name("dorv.new-0a1b2c3d", "dorv"));
  // The whole name before the suffix must match, so cleaning up after dorv leaves the files of
  // dorv-tray alone.
  EXPECT_FALSE(is_leftover_name("dorv-tray.old-0a1b2c3d", "dorv"));
  // The built-in trust anchor is a usable key.
  EXPECT_TRUE(dorv_update::parse_root_keys(dorv::main::settings::kUpdateRootPubkey).ok());
}

}  // namespace
