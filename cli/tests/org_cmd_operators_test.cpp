// Operator grants through the real program: `org sync` and the queue, `org operators`,
// `org whoami`, `org sign-operator` with `org trust`, and `org forget-operator`.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "org_cmd_fixture.hpp"

namespace {

using namespace org_test;

// Begins with a comma, as it continues a JSON object that is already open. Any extra text must
// begin with one too.
std::string locked(const TestKey& org, const std::string& extra = "") {
  return R"(,"orgLocked":true,"orgKey":")" + org.public_text + "\"" + extra;
}
// Writing the two files stands in for running the lock, so a test can make any machine the holder
// of a chosen key.
void hold_org_key(const Machine& m, const TestKey& org) {
  dorv_test::write_file(m.file("org_signing_key.json"), "{\n  \"seed\": \"" + org.seed_text + "\"\n}");
  dorv_test::write_file(m.file("org_key.pub"), org.public_text + "\n");
}

// The token line that ends the output of `org sign-operator`.
std::string last_line(const std::string& out) {
  // Drops the final line end first, since otherwise the text after the last one would be empty:
  // "a\nb\n" gives "b". With a single line rfind finds nothing, and npos + 1 wraps to 0, which
  // returns the whole line.
  const std::string body = out.substr(0, out.size() - 1);
  return body.substr(body.rfind('\n') + 1);
}

TEST(OrgOperators, SyncThatCannotReachTheRelayPrintsTheWarningItPointsAt) {
  auto options = org_seed({});
  // The route has no limit on how often it fails, so a retry would not get round it.
  options.script_json = R"({"routes":[{"method":"GET","path":"/api/org/lock","status":500}]})";
  dorv_test::LabRelay relay(options);
  Machine laptop(relay.url());
  auto run = laptop.run({"org", "sync"});
  EXPECT_EQ(run.status, 1);
  const auto warning = run.err.find("could not check whether this org uses an org signing key: ");
  const auto pointer = run.err.find("could not reach the org queue \u2014 see the warning above");
  ASSERT_NE(warning, std::string::npos) << run.err;
  ASSERT_NE(pointer, std::string::npos) << run.err;
  // The second message points to a warning above it, so the order on the error stream is part of
  // what is checked.
  EXPECT_LT(warning, pointer);
}

TEST(OrgOperators, AMachineAnnouncesIsSignedByAnAdminAndPicksUpItsGrant) {
  TestKey org(9);
  dorv_test::LabRelay relay(org_seed({}, locked(org), "admin"));
  Machine admin(relay.url(), "admin-box"), laptop(relay.url(), "laptop-b");
  hold_org_key(admin, org);

  // First sight of the lock pins the org key and announces this machine.
  auto first = laptop.run({"org", "sync"});
  // The first sync succeeds although the machine is not signed in yet: it pins the org key it was
  // shown and puts itself in the queue.
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "this org uses an org signing key (" + org.public_text.substr(0, 16) +
                           ").\nVerify that fingerprint with an admin, then `dorv org lock status`.\n"
                           "announced. An admin has to run `dorv org operators`.\n");
  EXPECT_EQ(laptop.read("org_key.pub"), org.public_text + "\n");
  // Having the org key pinned is not enough; without a grant the machine is reported as not signed
  // in.
  EXPECT_TRUE(contains(laptop.run({"org", "whoami"}).out, "org:      key pinned, but THIS machine is not signed in\n"));

  // The admin renames it on the way in and agrees.
  auto signing = admin.run({"org", "operators"}, "Laptop B\ny\n");
  // The first input line replaces the name the machine claims and the second agrees to sign. The
  // grant is therefore made out to Laptop B and not to laptop-b.
  ASSERT_EQ(signing.status, 0) << signing.err;
  EXPECT_TRUE(contains(signing.out, "  claims to be:  laptop-b\n  key:           " +
                                        laptop.operator_key().substr(0, 16) + "\n"))
      << signing.out;
  EXPECT_TRUE(contains(signing.err, "  Sign in as [laptop-b] (empty to accept, or type a name): "));
  EXPECT_TRUE(contains(signing.out, "  \u2713 signed. That machine picks it up on its next command.\n"));
  EXPECT_EQ(admin.run({"org", "operators"}).out, "(no machines waiting)\n");

  // The grant travels back through the queue: the admin's signature is stored at the relay and the
  // laptop fetches it on its next sync.
  auto picked = laptop.run({"org", "sync"});
  ASSERT_EQ(picked.status, 0) << picked.err;
  EXPECT_EQ(picked.out, "\u2713 this machine was signed in as \"Laptop B\".\n");
  EXPECT_EQ(laptop.run({"org", "sync"}).out, "already signed in.\n");
  auto who = laptop.run({"org", "whoami"});
  // The suggested command carries the host name as its label, not the name the admin chose.
  EXPECT_EQ(who.out, "machine:  laptop-b\nkey:      " + laptop.operator_key() +
                         "\norg:      signed in as \"Laptop B\"\n\n"
                         "To let this machine reach locked devices, send the key line to an admin:\n"
                         "  dorv org sign-operator " + laptop.operator_key() + " --label laptop-b\n");

  // Removing the entry does not reach the grant the machine already holds.
  auto forget = admin.run({"org", "forget-operator", laptop.operator_key()});
  ASSERT_EQ(forget.status, 0) << forget.err;
  EXPECT_TRUE(contains(forget.out, "That machine was already signed in, and it keeps the grant on its own disk"));
  // The first call removed the entry, so a repeat finds nothing and fails instead of passing
  // silently.
  auto again = admin.run({"org", "forget-operator", laptop.operator_key()});
  EXPECT_EQ(again.status, 1);
  EXPECT_TRUE(contains(again.err, "no such machine in the queue")) << again.err;
}

// The line `org whoami` prints runs as it stands, also for a key text that begins with a dash.
TEST(OrgOperators, TheKeyLineOfWhoamiSignsAKeyThatBeginsWithADash) {
  TestKey org(9);
  dorv_test::LabRelay relay(org_seed({}, locked(org), "admin"));
  Machine admin(relay.url(), "admin-box"), laptop(relay.url(), "laptop-b");
  hold_org_key(admin, org);
  while (!laptop.operator_key().starts_with("-")) std::filesystem::remove(laptop.file("operator_key.json"));

  // Removing the key file makes the machine draw a new key, and the loop goes on until one begins
  // with a dash. That is one of 64 possible first characters, so it takes about 64 rounds on
  // average.
  const std::string out = laptop.run({"org", "whoami"}).out;
  const std::string line = last_line(out);
  // The double dash ends the options, so the key behind it is not read as one. The label has to
  // stand before it for the same reason.
  ASSERT_EQ(line, "  dorv org sign-operator --label laptop-b -- " + laptop.operator_key());
  // Splitting at blanks is enough because no word of this line needs quotes. The program name is
  // then removed, since run supplies it.
  std::vector<std::string> words;
  std::istringstream split(line);
  for (std::string w; split >> w;) words.push_back(w);
  ASSERT_EQ(words.at(0), "dorv");
  words.erase(words.begin());
  auto signed_ = admin.run(words);
  ASSERT_EQ(signed_.status, 0) << signed_.err;
  auto trusted = laptop.run({"org", "trust", last_line(signed_.out)});
  ASSERT_EQ(trusted.status, 0) << trusted.err;
  EXPECT_TRUE(contains(laptop.run({"org", "whoami"}).out, "org:      signed in as \"laptop-b\"\n"));
}

TEST(OrgOperators, AQueueGrantThatDoesNotVerifyIsIgnored) {
  TestKey org(9), forger(7);
  // The machine is created before the relay because its operator key goes into the relay's seed.
  // Until then it points at an address where nothing answers.
  Machine probe("http://127.0.0.1:1", "laptop-b");
  const std::string key = probe.operator_key();
  // The signed message is the right one for this key and label, and just the signer is wrong, so
  // the refusal has to come from checking against the org key.
  const std::string bad = [&] {
    const auto sig = pc::sign_text(forger.seed, pc::operator_grant_message(key, "laptop-b"));
    return b64(sig.data(), sig.size());
  }();
  dorv_test::LabRelay relay(org_seed(
      {}, locked(org, R"(,"operators":[{"operatorKey":")" + key +
                          R"(","label":"laptop-b","grantLabel":"laptop-b","grantSig":")" + bad + R"("}])")));
  // Points the same machine at the real relay. Its operator key is in a file of its own and is not
  // touched by this.
  dorv_test::write_file(probe.config(), R"({"relay_url":")" + relay.url() + R"(","api_token":"lab-token"})");
  auto run = probe.run({"org", "sync"});
  // A bad grant is not an error for the command: it is ignored with a warning, the machine is
  // announced as usual, and no grant is stored.
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(contains(run.out, "announced. An admin has to run `dorv org operators`.\n"));
  EXPECT_TRUE(contains(run.err, "the org grant offered for this machine does not verify; ignoring it")) << run.err;
  EXPECT_FALSE(probe.has("operator_grant.json"));
}

TEST(OrgOperators, SyncWithoutALockAndWithTheRelayDown) {
  dorv_test::LabRelay relay(org_seed({}));
  Machine m(relay.url());
  auto run = m.run({"org", "sync"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "this org has no org lock.\n");
  Machine down("http://127.0.0.1:1");
  auto failed = down.run({"org", "sync"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_TRUE(contains(failed.err, "could not reach the org queue \u2014 see the warning above"));
}

TEST(OrgOperators, AnOutOfBandGrantSignsInOnlyTheMachineItWasMadeFor) {
  TestKey org(9), other_org(8);
  // No relay can be reached from these machines, so signing and trusting have to work from the
  // local files and the token alone.
  Machine admin("http://127.0.0.1:1", "admin-box"), laptop("http://127.0.0.1:1", "laptop-b"),
      stranger("http://127.0.0.1:1", "laptop-c");
  hold_org_key(admin, org);

  // Without a label the grant is made out to operator.
  auto signed_ = admin.run({"org", "sign-operator", laptop.operator_key()});
  ASSERT_EQ(signed_.status, 0) << signed_.err;
  EXPECT_TRUE(signed_.out.starts_with("Signing operator key " + laptop.operator_key().substr(0, 16) +
                                      " as \"operator\".\n"));
  const std::string token = last_line(signed_.out);

  // Any other machine: refused, nothing written.
  auto wrong = stranger.run({"org", "trust", token});
  EXPECT_EQ(wrong.status, 1);
  EXPECT_TRUE(contains(wrong.err, "that grant does not verify for THIS machine's key (" +
                                      stranger.operator_key().substr(0, 16) + "): "))
      << wrong.err;
  // The grant is verified before anything is stored, so a refused token does not pin the org key
  // either.
  EXPECT_FALSE(stranger.has("org_key.pub"));

  // A token with white space around it, on the right machine.
  auto ok = laptop.run({"org", "trust", "  \n" + token + "  "});
  ASSERT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out, "\u2713 signed in as \"operator\" under org key " + org.public_text.substr(0, 16) +
                        ".\n  This machine now requires org-signed devices, and locked devices accept it.\n");
  EXPECT_EQ(laptop.read("org_key.pub"), org.public_text + "\n");

  // A grant from another org key on a machine pinned to this one: the rotation text.
  Machine other_admin("http://127.0.0.1:1", "x");
  hold_org_key(other_admin, other_org);
  auto foreign = other_admin.run({"org", "sign-operator", laptop.operator_key(), "--label", "x"});
  const std::string foreign_token = last_line(foreign.out);
  const std::string grant_before = laptop.read("operator_grant.json");
  // The token is genuine and made for this machine, but by another org's key. An existing pin is
  // not replaced by it, and both the pin and the old grant stay byte for byte as they were.
  auto rotation = laptop.run({"org", "trust", foreign_token});
  EXPECT_EQ(rotation.status, 1);
  EXPECT_TRUE(contains(rotation.err, "this machine is already pinned to org key " + org.public_text.substr(0, 16) +
                                         " and that grant is from " + other_org.public_text.substr(0, 16)));
  EXPECT_EQ(laptop.read("org_key.pub"), org.public_text + "\n");
  EXPECT_EQ(laptop.read("operator_grant.json"), grant_before);

  // Cut tokens and bad arguments.
  EXPECT_TRUE(contains(laptop.run({"org", "trust", token.substr(0, 21)}).err, "that grant is"));
  EXPECT_TRUE(contains(admin.run({"org", "sign-operator", "short"}).err,
                       "that does not look like an operator key (expected 43 base64url chars)"));
  EXPECT_TRUE(contains(admin.run({"org", "sign-operator", laptop.operator_key(), "--label", "a/b"}).err,
                       "that label is not usable (letters, digits, space and . _ @ - only)"));
  // Being signed in does not let a machine sign others; that takes the org signing key itself.
  EXPECT_TRUE(contains(laptop.run({"org", "sign-operator", laptop.operator_key()}).err,
                       "this machine does not hold the org signing key \u2014 run this where `dorv org lock init` ran"));
}

}  // namespace
