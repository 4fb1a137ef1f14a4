// `org lock init`, `org kit`, `org approve` and `org lock status` through the real program against
// the lab relay.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "dorv/common/json.hpp"
#include "org_cmd_fixture.hpp"
#include "dorv/session/pinstore.hpp"

namespace {

using namespace org_test;

// Cuts at the first line end; without one, find gives npos and the whole text is returned.
std::string org_key_of(const Machine& m) {
  std::string t = m.read("org_key.pub");
  return t.substr(0, t.find('\n'));
}

// The body of the one logged request with this method and path.
std::string body_of(const dorv_test::LabRelay& relay, const std::string& method, const std::string& path) {
  // Returns the first match, which matters where a test sends the same request more than once.
  for (const auto& r : relay.requests())
    if (r.method == method && r.path == path) return r.body;
  // An empty string means no such request was logged, so a check for some content fails instead of
  // passing by accident.
  return "";
}
int count_of(const dorv_test::LabRelay& relay, const std::string& method, const std::string& path) {
  int n = 0;
  // The comparison is evaluated before the addition, so each matching request adds 1 and the
  // others add 0.
  for (const auto& r : relay.requests()) n += r.method == method && r.path == path;
  return n;
}

TEST(OrgLockInit, MintsTheKeyAdoptsTheFleetPinsAndPrintsTheKit) {
  TestKey alpha(1), gone(2);
  // One active and one revoked device: the revoked one must appear neither in the printed list nor
  // in the request body.
  dorv_test::LabRelay relay(org_seed({device_json("dev_alpha", "alpha", alpha.public_text),
                                      R"({"id":"dev_gone","name":"gone","status":"revoked","publicKey":")" +
                                          gone.public_text + R"("})"}));
  Machine admin(relay.url());
  // The pin equals the key the relay offers, which is what turns the device's mark into known.
  admin.pin(relay.url(), "dev_alpha", alpha.public_text);

  auto run = admin.run({"org", "lock", "init", "--yes"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(contains(run.out, "  devices to sign (grandfathering): 1\n    [known ] dev_alpha  alpha\n")) << run.out;
  EXPECT_FALSE(contains(run.out, "dev_gone"));

  // The key file: private, exactly the stored form, and the key the relay was told about.
  struct stat st {};
  ASSERT_EQ(::stat(admin.file("org_signing_key.json").c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: read and write for the owner and
  // nothing for the others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const char* trust_file : {"org_key.pub", "operator_grant.json"}) {
    ASSERT_EQ(::stat(admin.file(trust_file).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << trust_file;
  }
  const std::string key_file = admin.read("org_signing_key.json");
  // 13 characters before the seed, 43 for the seed itself and 3 after it make 59, so there is no
  // closing line end.
  ASSERT_EQ(key_file.size(), 59u) << key_file;
  EXPECT_TRUE(key_file.starts_with("{\n  \"seed\": \"") && key_file.ends_with("\"\n}"));
  const std::string org_key = org_key_of(admin);
  EXPECT_EQ(admin.read("org_key.pub"), org_key + "\n");

  auto body = dorv::json::parse(body_of(relay, "POST", "/api/org/lock"));
  ASSERT_TRUE(body.ok());
  const std::string lock_body = body_of(relay, "POST", "/api/org/lock");
  EXPECT_TRUE(contains(lock_body, R"("orgKey":")" + org_key + "\"")) << lock_body;
  const auto sig_at = lock_body.find(R"("sig":")");
  ASSERT_NE(sig_at, std::string::npos);
  // The 7 skips the member name, its colon and the opening quote. A 64-byte signature is 86
  // characters in unpadded base64. Just one device is adopted, so the first signature found is its
  // own.
  const std::string adopt_sig = lock_body.substr(sig_at + 7, 86);
  // The signature covers the device id together with its key, so a vouch for one device cannot
  // serve for another.
  EXPECT_TRUE(verifies(org_key, pc::adopt_message("dev_alpha", alpha.public_text), adopt_sig));
  EXPECT_FALSE(contains(lock_body, "dev_gone"));

  // This machine signed itself in under its host name.
  const std::string grant = admin.read("operator_grant.json");
  EXPECT_TRUE(grant.starts_with("{\n  \"label\": \"laptop-a\",\n  \"sig\": \"")) << grant;
  // The stored file has a space after the colon, so the offset is 8 here against 7 in the compact
  // request body.
  const std::string grant_sig = grant.substr(grant.find("\"sig\": \"") + 8, 86);
  EXPECT_TRUE(verifies(org_key, pc::operator_grant_message(admin.operator_key(), "laptop-a"), grant_sig));

  // The kit printed at the end is the one `org kit` prints again.
  auto kit = admin.run({"org", "kit"});
  ASSERT_EQ(kit.status, 0) << kit.err;
  // The whole output of the second command has to occur in the first one's, so the two printouts
  // cannot drift apart.
  EXPECT_TRUE(contains(run.out, kit.out));
  EXPECT_TRUE(contains(kit.out, "  org key   " + org_key.substr(0, 16) + "\n"));
  EXPECT_TRUE(contains(run.out, "\u2713 org locked.  key fingerprint: " + org_key.substr(0, 16) + "\n"));

  // Again on this machine: refreshes the local files. On another admin's machine: refused.
  fs::remove(admin.file("org_key.pub"));
  // The signing key is still on disk and matches the key the relay holds, so this run succeeds and
  // rewrites the public key file that was just removed.
  auto again = admin.run({"org", "lock", "init", "--yes"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "org lock already on with this machine's key (" + org_key.substr(0, 16) +
                           ").\nlocal trust files refreshed.\n");
  EXPECT_EQ(org_key_of(admin), org_key);
  Machine other(relay.url(), "laptop-b");
  auto refused = other.run({"org", "lock", "init", "--yes"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(contains(refused.err, "this org is already locked to " + org_key.substr(0, 16))) << refused.err;
  // The refusal comes before a key is minted, so the second admin is not left holding a key that
  // this org does not use.
  EXPECT_FALSE(other.has("org_signing_key.json"));
  // One request in total: neither the repeat on the first machine nor the refused machine sent
  // another.
  EXPECT_EQ(count_of(relay, "POST", "/api/org/lock"), 1);
}

TEST(OrgLockInit, RefusesADeviceKeyThatDiffersFromThePinAndChangesNothing) {
  TestKey alpha(1), impostor(3);
  // The relay lists the device under its usual id but with another key, while the pin below keeps
  // the first one.
  dorv_test::LabRelay relay(org_seed({device_json("dev_alpha", "alpha", impostor.public_text)}));
  Machine admin(relay.url());
  admin.pin(relay.url(), "dev_alpha", alpha.public_text);
  auto run = admin.run({"org", "lock", "init", "--yes"});
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(contains(run.err, "the relay offered a DIFFERENT key for dev_alpha than the one this machine pinned."))
      << run.err;
  EXPECT_TRUE(contains(run.err, "    pinned:  " + dorv_session::pinstore::key_fingerprint(alpha.public_text) + "\n"));
  EXPECT_TRUE(contains(run.err, "    offered: " + dorv_session::pinstore::key_fingerprint(impostor.public_text) + "\n"));
  // The pins are compared before the key is minted and before the request is sent, so the refusal
  // leaves no file behind and the relay's state as it was.
  EXPECT_FALSE(admin.has("org_signing_key.json"));
  EXPECT_FALSE(admin.has("org_key.pub"));
  EXPECT_EQ(count_of(relay, "POST", "/api/org/lock"), 0);
}

TEST(OrgLockInit, AsksBeforeLockingAndAboutOldTokens) {
  TestKey alpha(1);
  // Three tokens, of which one is usable: the first has used 5 of 5, the second has long expired,
  // and the third has 3 - 1 = 2 uses left.
  const std::string tokens = R"(,"enrollmentTokens":[
      {"id":"etk_used","maxUses":5,"usedCount":5},
      {"id":"etk_expired","maxUses":3,"usedCount":0,"expiresAt":1000},
      {"id":"etk_open","label":"rack","maxUses":3,"usedCount":1}])";
  dorv_test::LabRelay relay(org_seed({device_json("dev_alpha", "alpha", alpha.public_text)}, tokens));
  Machine admin(relay.url());

  // Only a plain yes goes on; "YES" is a no and nothing changes.
  auto no = admin.run({"org", "lock", "init"}, "YES\n");
  EXPECT_EQ(no.status, 1);
  EXPECT_TRUE(contains(no.err, "Proceed? [y/N] "));
  EXPECT_TRUE(contains(no.err, "aborted \u2014 nothing was changed")) << no.err;
  EXPECT_FALSE(admin.has("org_signing_key.json"));
  // This machine has no pin for the device, so its key is known from the relay alone, and the list
  // says so before the question is asked.
  EXPECT_TRUE(contains(no.out, "    [UNSEEN] dev_alpha  alpha\n")) << no.out;
  EXPECT_TRUE(contains(no.out, "  1 device(s) marked UNSEEN"));
  EXPECT_TRUE(contains(no.out, "  1 enrollment token(s) minted BEFORE this lock are still usable:\n"
                               "    etk_open  rack  (2 use(s) left)\n"))
      << no.out;

  // Two answers are needed, the first for the lock and the second for revoking the old tokens.
  auto yes = admin.run({"org", "lock", "init"}, "y\ny\n");
  ASSERT_EQ(yes.status, 0) << yes.err;
  EXPECT_TRUE(contains(yes.err, "Revoke those 1 token(s) once the lock is on? [y/N] "));
  // (The lab relay refuses the owner its admin routes, so the revoke itself fails there.)
  EXPECT_TRUE(contains(yes.out, "  revoked etk_open\n") || contains(yes.out, "  could not revoke etk_open (")) << yes.out;
  // The logged request shows that a revoke was attempted whatever its outcome, and the next check
  // shows that a used-up token is left alone.
  EXPECT_EQ(count_of(relay, "POST", "/api/enrollment-tokens/etk_open/revoke"), 1);
  EXPECT_EQ(count_of(relay, "POST", "/api/enrollment-tokens/etk_used/revoke"), 0);
}

TEST(OrgLockInit, YesWithoutRevokeKeepsTheTokensAndAnEmptyFleetStillLocks) {
  dorv_test::LabRelay relay(org_seed({}, R"(,"enrollmentTokens":[{"id":"etk_open","maxUses":2,"usedCount":0}])"));
  Machine admin(relay.url());
  // The flag answers the question about the lock but does not agree to revoking, so the open token
  // is reached by no request.
  auto run = admin.run({"org", "lock", "init", "--yes"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(contains(run.out, "  devices to sign (grandfathering): 0\n"));
  EXPECT_TRUE(contains(run.out, "  0 device(s) signed; the relay is handing each one its vouch as it connects.\n"));
  // With no devices the list is sent as an empty array, not left out of the body.
  EXPECT_TRUE(contains(body_of(relay, "POST", "/api/org/lock"), R"("adoptions":[])"));
  EXPECT_TRUE(admin.has("operator_grant.json"));
  EXPECT_EQ(count_of(relay, "POST", "/api/enrollment-tokens/etk_open/revoke"), 0);
}

TEST(OrgLockInit, ARerunAfterAFailedLockRequestFinishesWithTheSameKey) {
  TestKey alpha(1), retired(4);
  auto options = org_seed({device_json("dev_alpha", "alpha", alpha.public_text)});
  // The route fails one time, so the first lock request gets a 500 and the second reaches the
  // relay's normal handling.
  options.script_json = R"({"routes":[{"method":"POST","path":"/api/org/lock","status":500,"times":1}]})";
  dorv_test::LabRelay relay(options);
  Machine admin(relay.url());
  auto failed = admin.run({"org", "lock", "init", "--yes"});
  EXPECT_EQ(failed.status, 1);
  // The key is written to disk before the request goes out. Were it the other way round, a lost
  // reply could leave an org locked to a key that nobody holds.
  ASSERT_TRUE(admin.has("org_signing_key.json"));
  const std::string key_file = admin.read("org_signing_key.json");

  auto rerun = admin.run({"org", "lock", "init", "--yes"});
  ASSERT_EQ(rerun.status, 0) << rerun.err;
  EXPECT_TRUE(contains(rerun.out, "that an earlier, unfinished `org lock init` minted on this machine")) << rerun.out;
  // The rerun has to use the stored key byte for byte; a newly minted one would replace a key the
  // relay may already have accepted.
  EXPECT_EQ(admin.read("org_signing_key.json"), key_file);
  const std::string org_key = org_key_of(admin);
  // body_of returns the first match, here the request that was answered with 500. This therefore
  // shows that the key sent then is the one in force now.
  EXPECT_TRUE(contains(body_of(relay, "POST", "/api/org/lock"), R"("orgKey":")" + org_key + "\""));
  EXPECT_TRUE(contains(admin.run({"org", "kit"}).out, "  org key   " + org_key.substr(0, 16) + "\n"));
  EXPECT_EQ(count_of(relay, "POST", "/api/org/lock"), 2);

  // A key this org retired is not put back in force; the file stays where it is.
  auto after_off = org_seed({}, R"(,"retirements":[{"orgKey":")" + retired.public_text + R"(","unlockSig":")" + std::string(86, 'A') + R"("}])");
  dorv_test::LabRelay unlocked(after_off);
  Machine old_admin(unlocked.url());
  dorv_test::write_file(old_admin.file("org_signing_key.json"), "{\n  \"seed\": \"" + retired.seed_text + "\"\n}");
  auto refused = old_admin.run({"org", "lock", "init", "--yes"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(contains(refused.err, ") was retired by this org and cannot lock it again. Move that file aside"))
      << refused.err;
  EXPECT_TRUE(old_admin.has("org_signing_key.json"));
  // The refusal is decided on this machine, before a lock request is made.
  EXPECT_EQ(count_of(unlocked, "POST", "/api/org/lock"), 0);
}

// An org locked before the test to the key of `org`, held by `admin`.
std::string prelocked_seed(const TestKey& org) {
  // The text starts with a comma because it is appended after other members of the seed's JSON.
  return R"(,"orgLocked":true,"orgKey":")" + org.public_text + "\"";
}
// Writes the private and the public file as a pair, which puts the machine where a finished lock
// would, without running one. No operator grant is written.
void hold_org_key(const Machine& admin, const TestKey& org) {
  dorv_test::write_file(admin.file("org_signing_key.json"), "{\n  \"seed\": \"" + org.seed_text + "\"\n}");
  dorv_test::write_file(admin.file("org_key.pub"), org.public_text + "\n");
}

TEST(OrgApprove, SignsADeviceByNameAndAsksOnlyForAnUnseenKey) {
  TestKey org(9), alpha(1);
  dorv_test::LabRelay relay(
      org_seed({device_json("dev_alpha", "alpha", alpha.public_text)}, prelocked_seed(org), "admin"));
  Machine admin(relay.url());
  hold_org_key(admin, org);

  // Pinned and equal: no question. --yes does not skip the question of an unseen key.
  admin.pin(relay.url(), "dev_alpha", alpha.public_text);
  auto known = admin.run({"org", "approve", "alpha"});
  ASSERT_EQ(known.status, 0) << known.err;
  EXPECT_EQ(known.out, "key " + dorv_session::pinstore::key_fingerprint(alpha.public_text) +
                           " (matches this machine's pin)\n\u2713 signed alpha (dev_alpha) under the org key \u2014 "
                           "delivered live if the agent is connected.\n");
  // Takes the 86 signature characters from offset 8 of the body, so a change in the body's layout
  // breaks this check even when the signature is right.
  EXPECT_TRUE(verifies(org.public_text, pc::adopt_message("dev_alpha", alpha.public_text),
                       body_of(relay, "POST", "/api/devices/dev_alpha/vouch").substr(8, 86)));

  // Removing the pins makes the same device unseen again, so the next run has to ask even though
  // the flag is given.
  fs::remove(admin.file("known_devices.json"));
  auto unseen = admin.run({"org", "approve", "dev_alpha", "--yes"}, "n\n");
  EXPECT_EQ(unseen.status, 1);
  EXPECT_TRUE(contains(unseen.err, "Sign it? [y/N] "));
  EXPECT_TRUE(contains(unseen.err, "aborted \u2014 nothing was signed"));
  EXPECT_TRUE(contains(unseen.out, "This machine has never connected to dev_alpha, so that key comes from the relay.\n"));
  // Still the one request from the first approval: the answer no sent nothing.
  EXPECT_EQ(count_of(relay, "POST", "/api/devices/dev_alpha/vouch"), 1);

  auto missing = admin.run({"org", "approve", "nope"});
  EXPECT_TRUE(contains(missing.err, "no device named 'nope' in your org (see `dorv devices`)"));
  // A machine without the signing key is turned away although the device exists and the name is
  // right.
  Machine stranger(relay.url(), "laptop-b");
  EXPECT_TRUE(contains(stranger.run({"org", "approve", "alpha"}).err,
                       "this machine does not hold the org signing key \u2014 run this where `dorv org lock init` ran"));
}

TEST(OrgApprove, AllSignsTheDevicesWithoutAVouchAndMarksOldAgents) {
  TestKey org(9), beta(2), gamma(3), delta(4);
  // Two of the three devices lack a vouch. The third has one and is skipped on that account, while
  // the second reports an agent one patch level below the first that knows the lock.
  dorv_test::LabRelay relay(org_seed({device_json("dev_beta", "beta", beta.public_text),
                                      R"({"id":"dev_beta2","name":"beta2","status":"active","agentVersion":"0.2.37","publicKey":")" +
                                          gamma.public_text + R"("})",
                                      device_json("dev_delta", "delta", delta.public_text, R"(,"orgVouch":"x")")},
                                     prelocked_seed(org), "admin"));
  Machine admin(relay.url());
  hold_org_key(admin, org);
  admin.pin(relay.url(), "dev_beta", beta.public_text);

  // An empty line counts as no, as the capital N in the prompt says.
  auto no = admin.run({"org", "approve", "--all"}, "\n");
  EXPECT_EQ(no.status, 1);
  EXPECT_TRUE(contains(no.err, "\nSign 2 device(s)? [y/N] "));
  EXPECT_EQ(count_of(relay, "POST", "/api/devices/dev_beta/vouch"), 0);

  // With --all the flag also covers devices marked UNSEEN, unlike the approval of a single device,
  // which still asks.
  auto run = admin.run({"org", "approve", "--all", "--yes"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(run.out.starts_with("2 device(s) carry no org signature")) << run.out;
  EXPECT_TRUE(contains(run.out, "    [known ] dev_beta  beta\n"));
  // An old agent does not stop the signing; the device is vouched for and merely marked.
  EXPECT_TRUE(contains(run.out, "    [UNSEEN] dev_beta2  beta2  [AGENT TOO OLD]\n"));
  EXPECT_TRUE(contains(run.out, "  so locked operators keep refusing them until their agent is updated.\n"));
  EXPECT_TRUE(contains(run.out, "\u2713 signed 2 device(s) under the org key.\n"));
  EXPECT_FALSE(contains(run.out, "dev_delta"));
  EXPECT_TRUE(verifies(org.public_text, pc::adopt_message("dev_beta2", gamma.public_text),
                       body_of(relay, "POST", "/api/devices/dev_beta2/vouch").substr(8, 86)));
}

TEST(OrgLockStatus, ChecksEachSignedAnswerAgainstTheDeviceKey) {
  TestKey org(9), other(8), a(1), b(2), c(3), d(4), e(5);
  // Each report aims at one outcome: a is right, b names another org's key, c answers a fixed
  // nonce instead of the one it was sent, and e is signed with the key of a. There is no report
  // for d, which therefore counts as offline.
  const std::string reports = R"(,"lockReports":{
      "dev_a":{"seed":")" + a.seed_text + R"(","orgKey":"current"},
      "dev_b":{"seed":")" + b.seed_text + R"(","orgKey":")" + other.public_text + R"("},
      "dev_c":{"seed":")" + c.seed_text + R"(","orgKey":"current","nonce":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"},
      "dev_e":{"seed":")" + a.seed_text + R"(","orgKey":"current"}})";
  dorv_test::LabRelay relay(
      org_seed({device_json("dev_a", "a", a.public_text, R"(,"orgVouch":"unused")"),
                device_json("dev_b", "b", b.public_text), device_json("dev_c", "c", c.public_text),
                device_json("dev_d", "d", d.public_text), device_json("dev_e", "e", e.public_text)},
               prelocked_seed(org) + reports, "admin"));
  Machine admin(relay.url());
  hold_org_key(admin, org);
  // dev_a carries the org's vouch; the others are known by their pins, dev_e is pinned to its
  // real key but the relay forwards a report signed by another; dev_gone is pinned but unlisted.
  ASSERT_EQ(admin.run({"org", "approve", "dev_a", "--yes"}, "y\n").status, 0);
  // This replaces the whole pin file and leaves dev_a out, so its key can be accepted here on the
  // strength of the vouch alone. It has to come after the approval.
  dorv_test::write_file(admin.file("known_devices.json"),
                        R"({"devices": {")" + relay.url() + R"(": {"dev_b":")" + b.public_text + R"(","dev_c":")" +
                            c.public_text + R"(","dev_e":")" + e.public_text + R"(","dev_gone":"x"}}})");

  auto run = admin.run({"org", "lock", "status"});
  // One mismatch is enough to fail the command, even though another device is confirmed.
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(contains(run.err, "the fleet does not fully confirm this machine's org key")) << run.err;
  const std::string fp = org.public_text.substr(0, 16);
  EXPECT_TRUE(run.out.starts_with("this machine expects org key " + fp + "\n\n")) << run.out;
  EXPECT_TRUE(contains(run.out, "  ok        a  " + fp + "\n")) << run.out;
  EXPECT_TRUE(contains(run.out, "  MISMATCH  b  pinned " + other.public_text.substr(0, 16) + "\n"));
  EXPECT_TRUE(contains(run.out, "  unknown   c  (the device answered a different question (nonce mismatch)"));
  EXPECT_TRUE(contains(run.out, "  offline   d  (asleep \u2014 unverified, not a finding)\n"));
  EXPECT_TRUE(contains(run.out, "  unknown   e  (the org-lock report is not signed by this device's key"));
  EXPECT_TRUE(contains(run.out, "  MISSING   dev_gone  (pinned here, absent from the relay's list)\n"));
  // The first eight counts add up to the listed devices: 1 + 1 + 2 + 1 = 5. The missing device is
  // known from the pins and is counted outside that sum.
  EXPECT_TRUE(contains(run.out, "\n1 confirmed, 1 mismatched, 0 without a lock, 0 too old, 0 no reply, 0 forbidden, "
                                "2 unknown, 1 offline, 1 missing (of 5 listed)\n"));
  EXPECT_TRUE(contains(run.out, "\ncustody: 0 custodian(s)."));
  EXPECT_TRUE(contains(run.out, "A MISMATCH means a device is answering to an org key that is not yours."));

  // Each device was asked with its own fresh 32-character nonce.
  const std::string q = body_of(relay, "POST", "/api/org/lock/query");
  auto doc = dorv::json::parse(q);
  ASSERT_TRUE(doc.ok()) << q;
  EXPECT_TRUE(contains(q, R"({"deviceId":"dev_a","nonce":")"));

  auto json = admin.run({"org", "lock", "status", "--json"});
  // The exit status is the same as for the text form, so a script can rely on it without reading
  // the output.
  EXPECT_EQ(json.status, 1);
  // The members come out in alphabetical order, which is why the counts open the document and ok
  // closes it.
  EXPECT_TRUE(json.out.starts_with("{\n  \"counts\": {\n    \"agentTooOld\": 0,\n    \"confirmed\": 1,")) << json.out;
  EXPECT_TRUE(contains(json.out, "\"expected\": \"" + org.public_text + "\""));
  EXPECT_TRUE(contains(json.out, "\"missing\": [\n    \"dev_gone\"\n  ],\n  \"ok\": false\n}\n"));
  EXPECT_FALSE(contains(json.out, "this machine expects"));
}

TEST(OrgLockStatus, OfflineDevicesDoNotFailTheCheckAndNoLockFailsOnlyALockedMachine) {
  TestKey org(9), a(1);
  // dev_a has a report without an org key, which is a signed statement that it has no lock. dev_z
  // has no report and counts as offline.
  dorv_test::LabRelay relay(org_seed({device_json("dev_a", "a", a.public_text), device_json("dev_z", "z", a.public_text)},
                                     R"(,"lockReports":{"dev_a":{"seed":")" + a.seed_text + R"("}})"));
  Machine plain(relay.url());
  plain.pin(relay.url(), "dev_a", a.public_text);
  auto run = plain.run({"org", "lock", "status"});
  // Neither an offline device nor one without a lock is a failure here, because this machine
  // expects no org key.
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_TRUE(run.out.starts_with("this machine has no org key pinned \u2014 reporting what devices say.\n\n"));
  EXPECT_TRUE(contains(run.out, "  no lock   a\n"));
  EXPECT_FALSE(contains(run.out, "Devices without a lock"));
  EXPECT_FALSE(contains(run.out, "custody:"));

  Machine locked(relay.url(), "laptop-b");
  locked.pin(relay.url(), "dev_a", a.public_text);
  // The public key alone makes this machine expect a lock, so the answer that passed on the other
  // machine now fails. It does not need the signing key for that.
  dorv_test::write_file(locked.file("org_key.pub"), org.public_text + "\n");
  auto strict = locked.run({"org", "lock", "status"});
  EXPECT_EQ(strict.status, 1);
  EXPECT_TRUE(contains(strict.out, "Devices without a lock either never received it"));
}

TEST(OrgLockStatus, WithoutTheLockQueryEachDeviceIsAskedOverItsOwnConnection) {
  TestKey a(1), b(2);
  auto options = org_seed({device_json("dev_a", "a", a.public_text), device_json("dev_b", "b", b.public_text)});
  // dev_a looks reachable, so it is asked (and its agent is not connected); dev_b is asleep.
  options.seed_json.insert(options.seed_json.find(R"("live":{})") + 8,
                           R"("dev_a":{"status":"online","connected":true},"dev_b":{"status":"offline","connected":false})");
  // The 404 stands for a relay that does not know the combined query, which sends the program to
  // the devices one by one.
  options.script_json = R"({"routes":[{"method":"POST","path":"/api/org/lock/query","status":404,"json":{}}]})";
  dorv_test::LabRelay relay(options);
  Machine m(relay.url());
  auto run = m.run({"org", "lock", "status"});
  // Both devices end up offline, and that is no finding, so the command succeeds.
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_TRUE(contains(run.out, "  offline   a  (asleep"));
  EXPECT_TRUE(contains(run.out, "  offline   b  (asleep"));
  int upgrades = 0;
  for (const auto& line : relay.log_lines()) upgrades += contains(line, R"("event":"ws_upgrade")");
  // One upgrade for two devices: dev_a is tried because the relay shows it online, and dev_b is
  // not tried because the relay already shows it offline.
  EXPECT_EQ(upgrades, 1);
}

}  // namespace
