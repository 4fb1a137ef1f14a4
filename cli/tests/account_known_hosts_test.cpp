// known_hosts carry-over from the retired device domain to the default one: the text rules, and
// the file upkeep as `dorv ssh-config` runs it.
#include <gtest/gtest.h>

#include <filesystem>

#include "main/known_hosts.hpp"
#include "main/settings.hpp"
#include "signin_relay.hpp"
#include "support/lab_relay.hpp"
#include "support/run_program.hpp"

namespace {

using dorv::main::carry_known_hosts;
namespace fs = std::filesystem;

// The suffix to carry from and the one to carry to; every case in the table is written in terms of
// these two.
constexpr const char* R = "old.test";
constexpr const char* D = "new.test";

TEST(KnownHosts, CarriesEntriesOnce) {
  // An empty `appended` means the text must come back unchanged, byte for byte.
  struct Case {
    const char* name;
    std::string text;
    std::string appended;  // what follows the text as read
  };
  // New lines are only added at the end; what was there is never edited. A pattern is carried when
  // it ends in the old domain, plain or as [name]:port, and patterns that do not are left out of
  // the new line. Pattern, key type and key together decide whether an entry exists already, so a
  // different trailing comment does not make it new but another key type does. Hashed lines,
  // comments, @ markers and lines with no key are passed over.
  const std::vector<Case> cases = {
      {"two patterns and a comment", "a.old.test,b.old.test ssh-ed25519 KEY my laptop\n",
       "a.new.test,b.new.test ssh-ed25519 KEY my laptop\n"},
      {"bracketed with port", "[a.old.test]:2222 ssh-ed25519 KEY\n", "[a.new.test]:2222 ssh-ed25519 KEY\n"},
      {"bracketed without port", "[a.old.test] ssh-ed25519 KEY\n", ""},
      {"address dropped", "a.old.test,10.0.0.5 ssh-rsa K2\n", "a.new.test ssh-rsa K2\n"},
      {"already there plain", "a.old.test ssh-ed25519 KEY\na.new.test ssh-ed25519 KEY\n", ""},
      {"already there bracketed", "[a.old.test]:22 ssh-ed25519 KEY\n[a.new.test]:22 ssh-ed25519 KEY\n", ""},
      {"other key type is new", "a.old.test ssh-rsa K1\na.new.test ssh-ed25519 KEY\n", "a.new.test ssh-rsa K1\n"},
      {"same triple from two lines", "a.old.test ssh-ed25519 KEY\na.old.test ssh-ed25519 KEY c\n",
       "a.new.test ssh-ed25519 KEY\n"},
      {"pattern listed twice", "a.old.test,a.old.test ssh-ed25519 KEY\n", "a.new.test ssh-ed25519 KEY\n"},
      {"skipped lines", "# a.old.test ssh-ed25519 KEY\n|1|abc= ssh-ed25519 KEY\n@revoked a.old.test ssh-ed25519 KEY\n"
                        "   \na.old.test ssh-ed25519\n",
       ""},
      {"letter case differs", "A.OLD.TEST ssh-ed25519 KEY\n", ""},
      {"marker-like pattern not carried", "x,@a.old.test,#b.old.test ssh-ed25519 KEY\n", ""},
      {"wildcard carried by its text", "*.old.test ssh-ed25519 KEY\n", "*.new.test ssh-ed25519 KEY\n"},
      {"no final newline", "a.old.test ssh-ed25519 KEY", "\na.new.test ssh-ed25519 KEY\n"},
      {"CRLF kept", "a.old.test ssh-ed25519 KEY c\r\n", "a.new.test ssh-ed25519 KEY c\n"},
      {"unicode white space between fields", "a.old.test\xe2\x80\x83ssh-ed25519\tKEY  x  y\n",
       "a.new.test ssh-ed25519 KEY x y\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = carry_known_hosts(c.text, R, D);
    if (c.appended.empty()) {
      EXPECT_EQ(out.added, 0u);
      EXPECT_EQ(out.text, c.text);
      continue;
    }
    // Comparing against input plus addition also pins the joint between them: a text without a
    // final newline gets one first, as in "\na.new.test ...", and a CRLF input keeps its ending
    // while the added line ends in a bare newline.
    EXPECT_EQ(out.text, c.text + c.appended);
    // A second run over the result adds nothing.
    auto again = carry_known_hosts(out.text, R, D);
    EXPECT_EQ(again.added, 0u);
    EXPECT_EQ(again.text, out.text);
  }
  // Three source lines with different keys give three additions, so the count is not just a flag
  // for "something changed".
  EXPECT_EQ(carry_known_hosts("a.old.test k 1\nb.old.test k 2\nc.old.test k 3\n", R, D).added, 3u);
}

// A temporary home for running the real program. HOME points into it, so the program's
// ~/.ssh/known_hosts is the one the test reads and not that of the person running the tests.
struct Home {
  dorv_test::TempHome home;
  std::string known_hosts() const { return home.home() + "/.ssh/known_hosts"; }
  dorv_test::ProgramRun ssh_config() {
    dorv_test::ProgramOptions o;
    o.env = {{"HOME", home.home()}};
    return dorv_test::run_program(DORV_EXE, {"--config", home.config(), "ssh-config"}, o);
  }
};

TEST(KnownHosts, SshConfigCarriesOverOnceAndThenLeavesTheFileAlone) {
  // Taken from the program's own constants, so the expected text follows when the default domain
  // changes.
  const std::string retired(dorv::main::kRetiredDeviceDomains[0]);
  const std::string current(dorv::main::settings::kDefaultDeviceDomain);
  Home h;
  fs::create_directories(h.home.home() + "/.ssh");
  // One file with several rules at once: a comment line, a CRLF line with a plain and a bracketed
  // pattern, a host outside the domain, and a last line with no newline.
  const std::string before = "# mine\nbox." + retired + ",[box." + retired + "]:2200 ssh-ed25519 AAAAKEY me\r\n" +
                             "host.example ssh-rsa AAAAOTHER\n" + "pi." + retired + " ecdsa-sha2-nistp256 AAAAE";
  dorv_test::write_file(h.known_hosts(), before);
  ::chmod(h.known_hosts().c_str(), 0600);

  auto first = h.ssh_config();
  ASSERT_EQ(first.status, 0) << first.err;
  const std::string after = dorv_test::read_file(h.known_hosts());
  // The old content is intact in front, then the newline it lacked, then one line for each of the
  // two matching entries. The unrelated host is not repeated.
  EXPECT_EQ(after, before + "\nbox." + current + ",[box." + current + "]:2200 ssh-ed25519 AAAAKEY me\npi." + current +
                       " ecdsa-sha2-nistp256 AAAAE\n");
  // The number counts added lines, not patterns: the box line carries two patterns and the pi line
  // one, and the message says 2.
  EXPECT_NE(first.out.find("known_hosts: carried 2 device pin(s) over from ." + retired + " to ." + current + "\n"),
            std::string::npos)
      << first.out;
  EXPECT_FALSE(fs::exists(h.known_hosts() + ".dorv-tmp"));
  // The mode set before the run must survive the update, since a newly created file would
  // otherwise take its mode from the umask. The mask leaves just the permission bits to compare.
  EXPECT_EQ(fs::status(h.known_hosts()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  auto second = h.ssh_config();
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(dorv_test::read_file(h.known_hosts()), after);
  // The message appears only when something was carried, so a repeated run says nothing about the
  // file.
  EXPECT_EQ(second.out.find("known_hosts:"), std::string::npos);
}

// Neither case makes the command fail, since the carry-over is a side task of ssh-config. A
// missing file is not created and not mentioned; an unreadable one gets a note.
TEST(KnownHosts, MissingOrUnreadableFile) {
  Home missing;
  auto run = missing.ssh_config();
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_FALSE(fs::exists(missing.known_hosts()));
  EXPECT_EQ(run.err, "");

  Home bad;
  fs::create_directories(bad.home.home() + "/.ssh");
  // The bytes 0xff and 0xfe cannot occur in UTF-8. The file exists and opens, yet counts as
  // unreadable, and it must be left exactly as it was.
  dorv_test::write_file(bad.known_hosts(), "a.x k \xff\xfe\n");
  auto noted = bad.ssh_config();
  EXPECT_EQ(noted.status, 0);
  EXPECT_EQ(noted.err, "note: could not update ~/.ssh/known_hosts (read " + bad.known_hosts() + ")\n");
  EXPECT_EQ(dorv_test::read_file(bad.known_hosts()), "a.x k \xff\xfe\n");
}

}  // namespace
