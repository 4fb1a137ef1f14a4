/*
 * Checks how the tray builds the commands that update it, comparing program names, arguments and
 * script text without running anything. One path starts the console program beside the tray; the
 * other validates an installer entry and then places its values, quoted, in a PowerShell command.
 */
#include <gtest/gtest.h>

#include "dorv/tray/selfupdate.hpp"

using namespace dorv_tray::selfupdate;

TEST(TraySelfUpdate, AlwaysTheConsolesOwnUpgradeBesideTheTray) {
  auto cmd = run_update(std::filesystem::path("/opt/dorv/dorv-tray"));
  ASSERT_TRUE(cmd.ok());
  EXPECT_EQ(*cmd, (UpdateCommand{"/opt/dorv/dorv", {"upgrade", "--self"}}));
  // With no known tray path the program falls back to a relative one.
  EXPECT_EQ(run_update(std::nullopt)->program, "./dorv");
}

TEST(TraySelfUpdate, PathAndQuoteTexts) {
  // All separators before the file name go, including a doubled one.
  EXPECT_EQ(parent_dir("C:\\Program Files\\dorv\\\\dorv-tray.exe"), "C:\\Program Files\\dorv");
  EXPECT_EQ(parent_dir("dorv-tray.exe"), ".");
  EXPECT_EQ(ps_quote("it's"), "'it''s'");
  // PowerShell also accepts U+2019 as a single quote, so it must be doubled too, or it would end
  // the string early.
  EXPECT_EQ(ps_quote("a\u2019b"), "'a\u2019\u2019b'");
  // "A€" in UTF-16LE is 41 00 AC 20.
  EXPECT_EQ(utf16le_base64("A\u20ac"), "QQCsIA==");
}

TEST(TraySelfUpdate, InstallerEntryChecks) {
  const std::string sha(64, 'a');
  auto ok = pin_installer("0.3.0", sha, "https://dl.test/dorv-setup-x64.exe", 10);
  ASSERT_TRUE(ok.ok());
  // The digest is stored in upper case, whatever case the entry used.
  EXPECT_EQ(ok->sha256, std::string(64, 'A'));
  EXPECT_EQ(pin_installer("0.3.0", std::string(63, 'a'), "https://x", 1).error().message(),
            "v0.3.0: the installer has no signed sha256");
  EXPECT_EQ(pin_installer("0.3.0", sha, "https://x/it's", 1).error().message(),
            "v0.3.0: unusable installer entry \"https://x/it's\"");
  EXPECT_FALSE(pin_installer("0.3.0", sha, "ftp://x", 1).ok());
  EXPECT_FALSE(pin_installer("0.3.0", sha, "https://x", 0).ok());
}

TEST(TraySelfUpdate, InstallerCommandCarriesTheQuotedValues) {
  auto pin = *pin_installer("0.3.0", std::string(64, 'b'), "https://dl.test/s.exe", 42);
  auto cmd = installer_command(pin, "C:\\Program Files\\dorv\\dorv-tray.exe");
  ASSERT_TRUE(cmd.ok());
  EXPECT_EQ(cmd->program, "powershell");
  ASSERT_EQ(cmd->args.size(), 8u);
  const std::string& outer = cmd->args.back();
  EXPECT_NE(outer.find("finally { $t = 'C:\\Program Files\\dorv\\dorv-tray.exe';"), std::string::npos);
  const std::string inner = elevated_script("'C:\\Program Files\\dorv\\.update-'", "'https://dl.test/s.exe'", 42,
                                            "'" + std::string(64, 'B') + "'");
  // The inner script travels as base64 of its UTF-16LE bytes, the form -EncodedCommand takes, so
  // its own quotes need no further escaping in the outer one.
  EXPECT_NE(outer.find("'-EncodedCommand','" + utf16le_base64(inner) + "'"), std::string::npos);
  EXPECT_NE(inner.find("if ($st.Length -ne 42)"), std::string::npos);
  EXPECT_EQ(installer_command(pin, "C:\\Prögram\\dorv-tray.exe").error().message(),
            "the install path C:\\Prögram\\dorv-tray.exe is not ASCII: run dorv-setup-x64.exe yourself");
}
