// This machine's operator key file: creation, reuse, replacement of malformed files, refusal to
// overwrite a file that exists but cannot be read, and the ephemeral key of a session.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <gtest/gtest.h>

#include "dorv/session/identity.hpp"
#include "dorv/session/opkey.hpp"
#include "support/lab_relay.hpp"

#include "dorv/turn/pinning.hpp"

namespace fs = std::filesystem;
using dorv_session::opkey::Seed;

namespace {

// The tests hand over the path of the configuration file, and the key file is expected beside it
// under a fixed name. Process id and test name make the folder unique, so tests running in
// parallel don't meet.
class OpKey : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("opkey-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // An earlier run with the same process id may have left files here, and a leftover key would
    // be reused.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    config_ = dir_ / "config.json";
    key_ = dir_ / "operator_key.json";
  }
  void TearDown() override {
    // One test takes away the write permission, without which the files inside could not be
    // deleted.
    fs::permissions(dir_, fs::perms::owner_all);
    fs::remove_all(dir_);
  }
  fs::path dir_, config_, key_;
};

// Checks the alphabet only; an empty string passes, so the length is tested separately.
bool is_b64url(const std::string& s) {
  return s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") == std::string::npos;
}

TEST_F(OpKey, CreatesOnceThenReuses) {
  auto first = dorv_session::opkey::load_or_create(config_);
  ASSERT_TRUE(first.ok()) << first.error().joined();
  const std::string text = dorv_test::read_file(key_.string());
  // The seed is 32 bytes, or 256 bits, and at 6 bits a character without padding that takes 43
  // characters.
  ASSERT_EQ(text.size(), 13 + 43 + 3);  // "{\n  \"seed\": \"" + seed + "\"\n}"
  EXPECT_TRUE(text.starts_with("{\n  \"seed\": \""));
  EXPECT_TRUE(text.ends_with("\"\n}"));
  EXPECT_EQ(fs::status(key_).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  auto second = dorv_session::opkey::load_or_create(config_);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->bytes, first->bytes);
  // Reuse must not rewrite the file either, so its text is compared along with the seed.
  EXPECT_EQ(dorv_test::read_file(key_.string()), text);
}

TEST_F(OpKey, MalformedFilesAreReplacedAndExtraMembersKept) {
  // This is the seed of the last test in base64url, which is why both tests expect the same public
  // key.
  const std::string good = "nWGxne_9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A";
  // Several of these contain the good key in full, so a reader that merely picks out the first 43
  // characters would wrongly accept them.
  const std::string bad[] = {
      R"({"seed": ")" + good + R"(="})",               // padding
      R"({"seed": ")" + good.substr(0, 42) + R"("})",  // 42 characters (31 bytes and a dangling one)
      R"({"seed": ")" + good + R"(A"})",               // 44 characters
      R"({"seed": ")" + good.substr(0, 40) + R"(AA"})",  // 42 chars: 31 bytes
      R"({"seed": ")" + good + R"(AAAA"})",            // 47 chars: 35 bytes
      R"({"seed": ")" + good + R"(", "seed": ")" + good + R"("})",  // doubled
      R"({"seed": ")" + good + R"("} x)",              // trailing junk
      "{}", "not json",
      R"({"seed": ")" + good + R"("})" + std::string(70000, ' '),  // a good key in a file far too long
  };
  // Damaged copies pile up in the folder from one round to the next: the first is `.damaged`, the
  // second `.damaged-2`, the tenth `.damaged-10`. The count must therefore keep step with the
  // rounds.
  int n = 0;
  for (const auto& text : bad) {
    SCOPED_TRACE(text);
    dorv_test::write_file(key_.string(), text);
    auto seed = dorv_session::opkey::load_or_create(config_);
    ASSERT_TRUE(seed.ok());
    // Reading the file back shows that the replacement was really stored and holds the seed the
    // caller was given.
    auto reread = dorv_session::opkey::parse_stored_key(dorv_test::read_file(key_.string()));
    ASSERT_TRUE(reread.ok());
    EXPECT_EQ(reread->bytes, seed->bytes);
    // The damaged file is kept beside the new one, each under a name of its own.
    const std::string aside = key_.string() + (++n == 1 ? ".damaged" : ".damaged-" + std::to_string(n));
    EXPECT_EQ(dorv_test::read_file(aside), text);
  }
  // An unknown member doesn't make a file malformed: the public key below shows that the stored
  // seed was used and not a new one.
  dorv_test::write_file(key_.string(), R"({"note": 1, "seed": ")" + good + R"("})");
  auto kept = dorv_session::opkey::load_or_create(config_);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(dorv_session::opkey::public_key_b64(*kept), "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo");
}

TEST_F(OpKey, UnreadableFileIsAnErrorAndStaysUntouched) {
  // A key file that exists but cannot be read (here: a folder in its place) must not be replaced.
  fs::create_directories(key_);
  // The file inside would disappear if the folder were replaced, so it serves as the witness.
  dorv_test::write_file((key_ / "keep").string(), "x");
  auto seed = dorv_session::opkey::load_or_create(config_);
  ASSERT_FALSE(seed.ok());
  EXPECT_EQ(seed.error().message(), "reading the operator key at " + key_.string() +
                                        " (it was left as it is; fix its access and retry)");
  EXPECT_TRUE(fs::exists(key_ / "keep"));
}

TEST_F(OpKey, ReadOnlyFolderGivesAnEphemeralSessionKey) {
  if (geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
  // The folder can still be read and entered, but no file can be created in it.
  fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
  auto direct = dorv_session::opkey::load_or_create(config_);
  ASSERT_FALSE(direct.ok());
  EXPECT_EQ(direct.error().message(), "writing the operator key to " + key_.string());
  // `load_or_create` reports the failed write, while `session_context` carries on with a key that
  // is not stored. Each call makes a new one, so the two seeds differ.
  auto a = dorv_session::session_context("https://relay.test", "dev_x", "tok", config_);
  auto b = dorv_session::session_context("https://relay.test", "dev_x", "tok", config_);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->operator_seed.bytes, b->operator_seed.bytes);
  EXPECT_FALSE(fs::exists(key_));
  // The pin file's path is still set beside the configuration, even though nothing can be written
  // there now.
  EXPECT_EQ(a->pin_file, dir_ / "known_devices.json");
}

TEST(OpKeyText, PublicKeyAndDataPlaneIdentity) {
  Seed s;  // RFC 8032 test 1
  const unsigned char seed[] = {0x9d, 0x61, 0xb1, 0x9d, 0xef, 0xfd, 0x5a, 0x60, 0xba, 0x84, 0x4a,
                                0xf4, 0x92, 0xec, 0x2c, 0xc4, 0x44, 0x49, 0xc5, 0x69, 0x7b, 0x32,
                                0x69, 0x19, 0x70, 0x3b, 0xac, 0x03, 0x1c, 0xae, 0x7f, 0x60};
  std::copy(std::begin(seed), std::end(seed), s.bytes.begin());
  const std::string text = dorv_session::opkey::public_key_b64(s);
  EXPECT_EQ(text, "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo");
  // A fixed key proves just one value, so random keys check that length and alphabet hold for
  // others too.
  for (int i = 0; i < 20; ++i) {
    const auto k = dorv_session::opkey::public_key_b64(Seed::random());
    EXPECT_EQ(k.size(), 43u);
    EXPECT_TRUE(is_b64url(k));
  }
  dorv_session::SessionContext ctx;
  ctx.operator_seed = s;
  auto id = dorv_session::data_plane_identity(ctx);
  ASSERT_TRUE(id.ok()) << id.error().joined();
  const auto pk = (*id)->public_key();
  // The data plane must present the operator key itself, so its public key has to encode to the
  // same text.
  EXPECT_EQ(dorv_session::opkey::b64url(pk.data(), pk.size()), text);
  // 0x30 is the DER tag of a SEQUENCE, with which an encoded SubjectPublicKeyInfo begins.
  EXPECT_EQ((*id)->spki()[0], 0x30);
}

}  // namespace
