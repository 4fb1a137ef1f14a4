// Custody and recovery through the real program: `org custodian add/list/remove/recover`, and
// `org recover` from the recovery kit.
#include <gtest/gtest.h>

#include "org_cmd_fixture.hpp"

namespace {

using namespace org_test;

// The text is spliced in after the closing bracket of the device list in org_seed, hence the
// leading comma; extra must begin with one as well.
std::string locked(const TestKey& org, const std::string& extra = "") {
  return R"(,"orgLocked":true,"orgKey":")" + org.public_text + "\"" + extra;
}
// Makes the machine a key holder without running a lock command. The layout of the JSON matters:
// later checks compare this file byte for byte with the one the program writes on recovery.
void hold_org_key(const Machine& m, const TestKey& org) {
  dorv_test::write_file(m.file("org_signing_key.json"), "{\n  \"seed\": \"" + org.seed_text + "\"\n}");
  dorv_test::write_file(m.file("org_key.pub"), org.public_text + "\n");
}
// The queue entry of a machine the org key signed in under `label`.
std::string signed_entry(const TestKey& org, const std::string& key, const std::string& label) {
  // The signature covers the key and the label together, so grantLabel must be the same label that
  // was signed. The unsigned "host" label differs, which shows in the output which of the two the
  // program uses.
  const auto sig = pc::sign_text(org.seed, pc::operator_grant_message(key, label));
  return R"({"operatorKey":")" + key + R"(","label":"host","grantLabel":")" + label + R"(","grantSig":")" +
         b64(sig.data(), sig.size()) + R"("})";
}

TEST(OrgCustody, ASignedInMachineBecomesACustodianAndRecoversTheKey) {
  TestKey org(9);
  Machine probe("http://127.0.0.1:1", "laptop-b"), waiting("http://127.0.0.1:1", "laptop-c");
  // The relay has to be seeded with this key before its address is known, so the key is made on a
  // machine with a dummy address that is never asked to run a command.
  const std::string key = probe.operator_key();
  const std::string queue = R"(,"operators":[)" + signed_entry(org, key, "Laptop B") + R"(,{"operatorKey":")" +
                            waiting.operator_key() + R"(","label":"laptop-c"}])";
  dorv_test::LabRelay relay(org_seed({}, locked(org, queue), "admin"));
  Machine admin(relay.url(), "admin-box");
  hold_org_key(admin, org);
  Machine custodian(relay.url(), "laptop-b");
  // The custodian takes over the probe's identity, the one the queue entry vouches for.
  // Overwriting is required because constructing a Machine already creates an operator key file.
  fs::copy_file(probe.file("operator_key.json"), custodian.file("operator_key.json"),
                fs::copy_options::overwrite_existing);

  // Only a machine the org key signed in can hold a copy of it.
  auto unsigned_ = admin.run({"org", "custodian", "add", waiting.operator_key(), "--yes"});
  EXPECT_EQ(unsigned_.status, 1);
  EXPECT_TRUE(contains(unsigned_.err, "that machine is not signed in to this org, so nothing vouches for its key"));
  // The refusal comes before any sealing output, and --yes skips only the question, not the check
  // of the grant.
  EXPECT_FALSE(contains(unsigned_.out, "Sealing"));

  auto no = admin.run({"org", "custodian", "add", key}, "n\n");
  EXPECT_EQ(no.status, 1);
  EXPECT_TRUE(contains(no.err, "aborted \u2014 nothing was sealed"));

  auto added = admin.run({"org", "custodian", "add", key}, "y\n");
  ASSERT_EQ(added.status, 0) << added.err;
  // The label shown is the signed "Laptop B", not the queue's "host"; keys are shortened to their
  // first 16 characters.
  EXPECT_TRUE(added.out.starts_with("Sealing org key " + org.public_text.substr(0, 16) + " for \"Laptop B\" (" +
                                    key.substr(0, 16) + ").\n"));
  EXPECT_TRUE(contains(added.out, "\u2713 Laptop B (" + key.substr(0, 16) + ") is now a custodian of org key"));

  auto list = custodian.run({"org", "custodian", "list"});
  EXPECT_EQ(list.out, "  " + key.substr(0, 16) + "  Laptop B  (this machine)\n\n"
                      "One custodian is one machine away from the recovery kit. Consider a second.\n");

  auto recovered = custodian.run({"org", "custodian", "recover"});
  ASSERT_EQ(recovered.status, 0) << recovered.err;
  EXPECT_EQ(recovered.out, "\u2713 org key " + org.public_text.substr(0, 16) +
                               " recovered on this machine.\n  Nothing changed on any device: the key is the one "
                               "they already trust.\n");
  // Identical bytes mean the custodian got the very same seed, in the same file layout as the
  // admin's copy.
  EXPECT_EQ(custodian.read("org_signing_key.json"), admin.read("org_signing_key.json"));
  EXPECT_EQ(custodian.read("org_key.pub"), org.public_text + "\n");
  // Recovery also signs this machine in, under its host name "laptop-b" and not under the
  // custodian label "Laptop B".
  EXPECT_TRUE(contains(custodian.read("operator_grant.json"), "\"label\": \"laptop-b\""));

  // Recovering again never replaces the key file.
  auto twice = custodian.run({"org", "custodian", "recover"});
  EXPECT_EQ(twice.status, 1);
  EXPECT_TRUE(contains(twice.err, "an org signing key already exists at ")) << twice.err;

  // A machine that is not a custodian; then the removal.
  Machine other(relay.url(), "laptop-c");
  // This machine shares the host name of the waiting one but has a fresh key of its own, so
  // membership is decided by key. The text gives the full key, ready for the add command.
  auto not_one = other.run({"org", "custodian", "recover"});
  EXPECT_TRUE(contains(not_one.err, "is not a custodian of this org. An admin who holds the org key adds one with "
                                    "`dorv org custodian add " + other.operator_key() + "`."))
      << not_one.err;
  auto removed = admin.run({"org", "custodian", "remove", key});
  ASSERT_EQ(removed.status, 0) << removed.err;
  EXPECT_TRUE(removed.out.starts_with("\u2713 removed Laptop B (" + key.substr(0, 16) + ") as a custodian.\n"));
  EXPECT_TRUE(admin.run({"org", "custodian", "list"}).out.starts_with("(no custodians)\n"));
  EXPECT_TRUE(contains(admin.run({"org", "custodian", "remove", key}).err, "no such custodian"));
}

TEST(OrgRecover, TheKitTypedBackRestoresTheKey) {
  TestKey org(9), other(8);
  dorv_test::LabRelay relay(org_seed({}, locked(org)));
  Machine admin(relay.url(), "admin-box");
  hold_org_key(admin, org);
  auto kit = admin.run({"org", "kit"});
  ASSERT_EQ(kit.status, 0) << kit.err;
  // Finds the value on a kit line by its name. For "  check  ab12" the scan starts at offset 7,
  // just past the name, skips the blanks to offset 9 and takes the text up to the end of the line.
  auto field = [&](const std::string& name) {
    const auto at = kit.out.find("  " + name + " ");
    const auto start = kit.out.find_first_not_of(' ', at + name.size() + 2);
    return kit.out.substr(start, kit.out.find('\n', at) - start);
  };
  const std::string secret = field("secret"), check = field("check");
  // The sizes guard the helper above: had it cut the wrong span, the later steps would fail for
  // misleading reasons.
  ASSERT_EQ(secret.size(), 53u) << kit.out;
  ASSERT_EQ(check.size(), 4u);

  Machine wrong(relay.url(), "laptop-w");
  // The wrong value is picked to differ from the real one even if that happens to be "0000".
  auto mismatch = wrong.run({"org", "recover", "--check", check == "0000" ? "0001" : "0000"}, secret);
  EXPECT_EQ(mismatch.status, 1);
  EXPECT_TRUE(contains(mismatch.err, ", this secret checks as " + check + ") \u2014 re-check the transcription"));
  const std::string other_secret = other.seed_text;
  // Without --check a well-formed secret is accepted as typed, so what stops this one is the
  // comparison of its public key with the key the org is locked to.
  auto foreign = wrong.run({"org", "recover"}, other_secret + "\n");
  EXPECT_TRUE(contains(foreign.err, "this kit is for org key " + other.public_text.substr(0, 16) +
                                        ", but this org is locked to " + org.public_text.substr(0, 16) +
                                        ". Wrong kit, or wrong login."));
  EXPECT_FALSE(wrong.has("org_signing_key.json"));

  // As printed, broken over lines with tabs, the check value in upper case.
  std::string typed = secret.substr(0, 20) + "\n\t" + secret.substr(20);
  std::string upper = check;
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Machine fresh(relay.url(), "laptop-f");
  // The line break inside the secret does not end the input, and blanks and letter case in the
  // check value do not count.
  auto restored = fresh.run({"org", "recover", "--check", " " + upper + " "}, typed);
  ASSERT_EQ(restored.status, 0) << restored.err;
  EXPECT_EQ(restored.out, "\u2713 org key " + org.public_text.substr(0, 16) +
                              " restored on this machine.\n  This machine can sign again, and is signed in itself.\n"
                              "  Nothing changed on any device: the key is the same one they already pinned.\n");
  EXPECT_EQ(fresh.read("org_signing_key.json"), admin.read("org_signing_key.json"));
  EXPECT_TRUE(fresh.has("operator_grant.json"));
  // Even the right secret does not overwrite a key file that is already there.
  EXPECT_TRUE(contains(fresh.run({"org", "recover"}, secret).err, "an org signing key already exists at "));

  // The secret never travels as an argument (the process list shows it to every local user), and
  // an empty standard input says where it is read from.
  Machine typed_in(relay.url(), "laptop-t");
  auto as_argument = typed_in.run({"org", "recover", secret});
  EXPECT_EQ(as_argument.status, 1);
  EXPECT_TRUE(contains(as_argument.err, "the recovery secret was given on the command line")) << as_argument.err;
  auto nothing = typed_in.run({"org", "recover"});
  EXPECT_EQ(nothing.status, 1);
  EXPECT_TRUE(contains(nothing.err, "no recovery secret was given")) << nothing.err;
  // Neither refusal, for the argument or for the empty input, leaves a key file behind.
  EXPECT_FALSE(typed_in.has("org_signing_key.json"));

  // The kit is made from the local key file, so a valid login alone cannot print it.
  Machine no_key(relay.url());
  EXPECT_TRUE(contains(no_key.run({"org", "kit"}).err, "this machine does not hold the org signing key"));
}

TEST(OrgRecover, AnOrgWithoutALockHasNothingToRecover) {
  TestKey org(9);
  dorv_test::LabRelay relay(org_seed({}));
  Machine m(relay.url());
  // The secret is well formed, so the refusal comes from the org having no lock, and the key file
  // must not be written.
  auto run = m.run({"org", "recover"}, org.seed_text);
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(contains(run.err, "this org has no lock, so there is nothing to recover."));
  EXPECT_FALSE(m.has("org_signing_key.json"));
}

}  // namespace
