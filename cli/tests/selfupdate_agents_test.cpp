// `dorv upgrade` without --self: the agent version report against the latest signed release
// (served from a local HTTP server) and the update requests sent to the lab relay.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "devices_fixture.hpp"
#include "selfupdate_fixture.hpp"

namespace {

using devices_test::device;
using devices_test::Env;
using devices_test::seed;
using selfupdate_test::FolderServer;
namespace fs = std::filesystem;

bool contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

// Belongs to runs without --apply, even when no device matched. It is compared as a whole on
// stderr, while the version lines go to stdout.
const std::string kReportOnly =
    "(report only — pass --apply to ask the outdated devices to update now; each one verifies + installs the signed "
    "release itself)\n";
// Ends stderr in the runs that finish with status 0, whether or not something was applied. A run
// broken off by a rate limit must not print it.
const std::string kClosing =
    "(no auto-update on sysv/macOS or Windows agents before 0.2.52 — re-running the installer there IS the update "
    "path; identity and services are preserved)\n";

std::string versioned(const std::string& id, const std::string& name, const std::string& version,
                      const std::string& status = "enrolled") {
  return device(id, name, status, R"("agentVersion":")" + version + R"(")");
}

// Each test gets its own folder, server and fleet. Members are built in declaration order, so tmp
// must stay before server, which takes its path from it. SetUp publishes the default fleet; a test
// that changes the fleet afterwards has to publish again, because the served files are written
// only then.
class Agents : public ::testing::Test {
 public:
  dorv_test::TempDir tmp{"dorv-agents"};
  FolderServer server{fs::path(tmp.path()) / "srv"};
  update_test::Fleet fleet;

  void SetUp() override { server.publish(fleet); }

  // Puts the command first and the server and key options last, so {"ALPHA"} runs as upgrade ALPHA
  // --base-url URL --root-pubkey KEY. A test that needs another key calls env.dorv itself.
  dorv_test::ProgramRun upgrade(const Env& env, std::vector<std::string> args) {
    args.insert(args.begin(), "upgrade");
    for (const std::string& a : {std::string("--base-url"), server.url(), std::string("--root-pubkey"), fleet.anchor.pub()})
      args.push_back(a);
    return env.dorv(args);
  }
};

TEST_F(Agents, ReportSelectsAndComparesVersions) {
  // The five devices cover an outdated version, the current one, none reported, a revoked device
  // and a version with a control character.
  Env env(seed({versioned("d1", "Alpha", "0.2.50"), versioned("d2", "beta", "0.2.57"), device("d3", "gamma"),
                versioned("d4", "old", "0.1", "revoked"), versioned("d5", "ctl", "0.2.5\\u0001")}));
  auto r = upgrade(env, {"--all"});
  EXPECT_EQ(r.status, 0) << r.err;
  // A revoked device is still reported, and a missing version is called unknown, not outdated. The
  // control character is printed as "?", so a device cannot send terminal codes through its
  // version.
  EXPECT_EQ(r.out,
            "latest signed stable: v0.2.57\n"
            "  d1  Alpha: v0.2.50 -> v0.2.57 available\n"
            "  d2  beta: up to date (v0.2.57)\n"
            "  d3  gamma: agent version unknown\n"
            "  d4  old: v0.1 -> v0.2.57 available\n"
            "  d5  ctl: v0.2.5? -> v0.2.57 available\n");
  EXPECT_EQ(r.err, kReportOnly + kClosing);
  EXPECT_TRUE(env.requests("POST", "/api/devices/update").empty());

  // A name matches in any letter case, an id only exactly.
  r = upgrade(env, {"ALPHA"});
  EXPECT_EQ(r.out, "latest signed stable: v0.2.57\n  d1  Alpha: v0.2.50 -> v0.2.57 available\n");
  // D1 is neither an exact id nor the name of a device, so nothing is selected; the release line
  // still goes to stdout.
  r = upgrade(env, {"D1"});
  EXPECT_EQ(r.out, "latest signed stable: v0.2.57\n");
  EXPECT_EQ(r.err, "no matching device (pass a device id/name or --all)\n" + kReportOnly + kClosing);

  // --apply without a selection.
  r = upgrade(env, {"--apply"});
  // An empty selection is not a failure: the status stays 0, and the "nothing to apply" line takes
  // the place of the report-only note.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "no matching device (pass a device id/name or --all)\nnothing to apply: no outdated device selected\n" +
                       kClosing);
}

TEST_F(Agents, WithdrawnReleaseIsNotApplied) {
  // The fleet's own version goes on the yanked list. SetUp has already written the files, so they
  // are published again; the server needs no restart.
  fleet.yanked = R"(["0.2.57"])";
  server.publish(fleet);
  Env env(seed({versioned("d1", "Alpha", "0.2.50")}));
  auto r = upgrade(env, {"--all", "--apply"});
  EXPECT_EQ(r.status, 0) << r.err;
  // With no installable release there is nothing to offer, so 0.2.50 counts as up to date although
  // 0.2.57 is newer, and --apply has nothing to send.
  EXPECT_EQ(r.out,
            "latest signed stable: v0.2.57 (NOT installable — yanked or below min_version)\n"
            "  d1  Alpha: up to date (v0.2.50)\n");
  EXPECT_EQ(r.err, "nothing applied: the latest signed release is not installable\n" + kClosing);
}

TEST_F(Agents, VerificationFailureEndsBeforeTheDeviceList) {
  Env env(seed({versioned("d1", "Alpha", "0.2.50")}));
  // The metadata is intact, but it is checked against a key that did not sign it.
  auto r = env.dorv({"upgrade", "--all", "--base-url", server.url(), "--root-pubkey", update_test::Key().pub()});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "update metadata failed verification")) << r.err;
  EXPECT_TRUE(contains(r.err, "root metadata is not signed by a trusted root key")) << r.err;
  // The metadata is verified first, so a failure there costs no request for the device list.
  EXPECT_EQ(env.list_requests(), 0u);

  // A key of the wrong length gets its own message, distinct from a well-formed key that is not
  // trusted.
  r = env.dorv({"upgrade", "--all", "--base-url", server.url(), "--root-pubkey", "AAAA"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "invalid root public key")) << r.err;
  EXPECT_TRUE(contains(r.err, "bad key or signature length")) << r.err;
}

TEST_F(Agents, ApplySendsOutdatedDevicesInBatches) {
  std::vector<std::string> devices;
  // Builds a JSON object that marks each of the 250 devices online. The comma goes before every
  // entry but the first.
  std::string live = "{";
  for (int i = 0; i < 250; ++i) {
    const std::string id = "dev" + std::to_string(i);
    devices.push_back(versioned(id, "n" + std::to_string(i), "0.2.1"));
    live += std::string(i ? "," : "") + "\"" + id + R"(":{"status":"online"})";
  }
  // This revoked device has no live entry. It must appear in the report but in none of the request
  // bodies.
  devices.push_back(versioned("gone", "revoked-one", "0.2.1", "revoked"));
  Env env(seed(devices, live + "}"));
  auto r = upgrade(env, {"--all", "--apply"});
  EXPECT_EQ(r.status, 0) << r.err;
  auto calls = env.requests("POST", "/api/devices/update");
  ASSERT_EQ(calls.size(), 3u);
  std::vector<std::size_t> sizes;
  for (const auto& c : calls) {
    auto body = dorv::json::parse(c.body);
    ASSERT_TRUE(body.ok());
    sizes.push_back(body->root.find("deviceIds")->items.size());
    EXPECT_FALSE(contains(c.body, "\"gone\""));
  }
  // 250 ids at no more than 100 a request give 100, 100 and 50; the revoked device would have made
  // the last one 51.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{100, 100, 50}));
  EXPECT_TRUE(contains(r.out, "  gone  revoked-one: v0.2.1 -> v0.2.57 available\n"));
  EXPECT_TRUE(contains(r.out, "update requests:\n  dev0  n0: update requested — the device verifies + installs it itself\n"));
  // The count is the sum over the three requests, not that of the last one.
  EXPECT_TRUE(contains(r.err, "250/250 requested — the version shows up in `dorv devices` once each device reconnects on it\n"));
}

TEST_F(Agents, RateLimitStopsTheSendingAfterPrintingResults) {
  std::vector<std::string> devices;
  for (int i = 0; i < 250; ++i) devices.push_back(versioned("dev" + std::to_string(i), "n", "0.2.1"));
  // No live states are seeded, so the devices are offline. "skip":1 lets the first request through
  // to the normal answer, and the 429 meets the second.
  Env env(seed(devices), R"({"routes":[{"method":"POST","path":"/api/devices/update","skip":1,"status":429,"body":"slow down"}]})");
  auto r = upgrade(env, {"--all", "--apply"});
  EXPECT_EQ(r.status, 1);
  // The refused second request ends the sending, so the third batch is never tried.
  EXPECT_EQ(env.requests("POST", "/api/devices/update").size(), 2u);
  EXPECT_TRUE(contains(r.out, "update requests:\n  dev0  n: offline — not requested (it checks on its own timer when back)\n"));
  // The total counts answered devices only: the first batch brought 100 results, none of them
  // requested, and 250 - 100 = 150 were left without an answer.
  EXPECT_TRUE(contains(r.err, "0/100 requested"));
  EXPECT_TRUE(contains(r.err, "stopped after 100 of 250 device(s); 150 not requested")) << r.err;
  EXPECT_TRUE(contains(r.err, "rate limited by the relay — wait a minute and retry")) << r.err;
  EXPECT_FALSE(contains(r.err, kClosing));
}

TEST_F(Agents, ResultStatesAreWordedForTheOperator) {
  // The scripted answer repeats d1 and names a device that is not in the list. Output follows the
  // results, one line for each, and an unknown id gets "?" as its name.
  const std::string results =
      R"({"results":[{"deviceId":"d1","state":"cooldown","retryAfterSec":61},)"
      R"({"deviceId":"d1","state":"rate_limited","retryAfterSec":0},)"
      R"({"deviceId":"d1","state":"rate_limited"},)"
      R"({"deviceId":"zz","state":"not_found"},)"
      R"({"deviceId":"d1","state":"unsupported"},)"
      R"({"deviceId":"d1","state":"no\u0007reply"}]})";
  Env env(seed({versioned("d1", "Alpha", "0.2.1")}),
          R"({"routes":[{"method":"POST","path":"/api/devices/update","status":200,"json":)" + results + "}]}");
  auto r = upgrade(env, {"d1", "--apply"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Waits are rounded up to whole minutes: 61 seconds give 2m and 0 gives 0m, while a missing
  // retryAfterSec drops the bracket. An unknown state is shown as sent, with its control character
  // replaced.
  EXPECT_TRUE(contains(r.out,
                       "update requests:\n"
                       "  d1  Alpha: already requested in the last 10 minutes (retry in 2m)\n"
                       "  d1  Alpha: rate limited by the relay (retry in 0m)\n"
                       "  d1  Alpha: rate limited by the relay\n"
                       "  zz  ?: not found in your org\n"
                       "  d1  Alpha: this agent can't be updated remotely (older than 0.2.52, or a unix install without "
                       "auto-update) — re-run its installer once\n"
                       "  d1  Alpha: not requested (no?reply)\n"))
      << r.out;
  // Six result entries are counted although one device was asked for.
  EXPECT_TRUE(contains(r.err, "0/6 requested"));
}

}  // namespace
