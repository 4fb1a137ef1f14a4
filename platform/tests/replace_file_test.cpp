// The whole-file writers the installers use: a new file never replaces one that is there, and a
// replacement lands whole with its mode set exactly, leaving no temporary behind either way.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "dorv/platform/small_file.hpp"
#include "temp_dir.hpp"

namespace fs = std::filesystem;
namespace plat = dorv::platform;

namespace {

struct TempDir : dorv_platform_test::TempDir {
  TempDir() : dorv_platform_test::TempDir("dorv-replace-") {}
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

unsigned mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

}  // namespace

TEST(ReplaceFile, CreateNewRefusesAnExistingNameAndLinks) {
  TempDir t;
  const fs::path f = t.dir / "a";
  ASSERT_TRUE(plat::create_new_file(f, "one", 0600).ok());
  EXPECT_EQ(slurp(f), "one");
  EXPECT_EQ(mode_of(f), 0600u);
  EXPECT_FALSE(plat::create_new_file(f, "two", 0600).ok());
  EXPECT_EQ(slurp(f), "one");
  // A link planted under the name is not followed.
  fs::create_symlink(t.dir / "target", t.dir / "link");
  EXPECT_FALSE(plat::create_new_file(t.dir / "link", "x", 0600).ok());
  EXPECT_FALSE(fs::exists(t.dir / "target"));
}

TEST(ReplaceFile, ReplacesWholeWithTheExactModeOverAStaleTemporary) {
  TempDir t;
  const fs::path to = t.dir / "prog";
  std::ofstream(to) << "old";
  std::ofstream(t.dir / "prog.tmp") << "left by a crash";
  ASSERT_TRUE(plat::replace_file_with(to, "new text", 0644).ok());
  EXPECT_EQ(slurp(to), "new text");
  EXPECT_EQ(mode_of(to), 0644u);
  EXPECT_FALSE(fs::exists(t.dir / "prog.tmp"));

  // A copy larger than one read buffer arrives byte for byte.
  std::string big(200000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  std::ofstream(t.dir / "src", std::ios::binary) << big;
  ASSERT_TRUE(plat::replace_file_with_copy(to, t.dir / "src", 0755).ok());
  EXPECT_EQ(slurp(to), big);
  EXPECT_EQ(mode_of(to), 0755u);
  EXPECT_FALSE(fs::exists(t.dir / "prog.tmp"));
}

TEST(ReplaceFile, AFailedReplacementKeepsTheOldFileAndLeavesNoTemporary) {
  TempDir t;
  const fs::path to = t.dir / "conf";
  std::ofstream(to) << "kept";
  auto missing = plat::replace_file_with_copy(to, t.dir / "no-such-source", 0644);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message().find("reading " + (t.dir / "no-such-source").string()), std::string::npos);
  // The rename cannot put a file over a non-empty folder.
  fs::create_directories(t.dir / "busy" / "x");
  EXPECT_FALSE(plat::replace_file_with(t.dir / "busy", "text", 0644).ok());
  EXPECT_FALSE(fs::exists(t.dir / "busy.tmp"));
  EXPECT_EQ(slurp(to), "kept");
}
