// Command lines built for ssh and scp, the scp remote scan and rewrite, the age text, quoted
// words, and children run for real (exit codes, a missing program, the opener).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "main/dispatch.hpp"
#include "main/launchers.hpp"

using namespace dorv::main;
using V = std::vector<std::string>;

namespace {

// The tests compare whole vectors, so this order is part of what is expected.
const V kAllDefaults = {"-o", "UserKnownHostsFile=/dev/null", "-o", "StrictHostKeyChecking=accept-new", "-o",
                        "LogLevel=ERROR"};

// ssh_default_options appends to its first argument and only reads the user's words, so starting
// from an empty list shows just what it adds.
V defaults_for(const V& user) {
  V out;
  ssh_default_options(out, user);
  return out;
}

}  // namespace

TEST(SshArgv, DefaultOptionsFollowTheUsersWords) {
  struct Case {
    V user;
    V expected;
  };
  const V host_keys = {"-o", "UserKnownHostsFile=/dev/null", "-o", "StrictHostKeyChecking=accept-new"};
  // Each default is dropped on its own when the user's words already settle it: "-vvv" and "-q"
  // remove only LogLevel. The option name is found both in "-o Name=" and in the joined "-oName="
  // form.
  const Case cases[] = {
      {{}, kAllDefaults},
      {{"-4"}, kAllDefaults},
      {{"-o", "LogLevel=DEBUG"}, host_keys},
      {{"-vvv"}, host_keys},
      {{"-q"}, host_keys},
      {{"-qq"}, kAllDefaults},  // only exactly -q silences
      {{"-oUserKnownHostsFile=~/.ssh/kh"}, {"-o", "StrictHostKeyChecking=accept-new", "-o", "LogLevel=ERROR"}},
      {{"-o", "StrictHostKeyChecking=yes"}, {"-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR"}},
      {{"-o", "userknownhostsfile=x"}, kAllDefaults},  // case-sensitive text test
  };
  for (const auto& c : cases) EXPECT_EQ(defaults_for(c.user), c.expected) << ::testing::PrintToString(c.user);
}

TEST(SshArgv, DestinationComesBeforeTheUsersWords) {
  // Options the user gives after the destination are still read as options by OpenSSH, while a
  // remote command stays a command instead of becoming the host to connect to.
  BuiltCommand c = ssh_argv(2222, std::string("pi"), {"-i", "key", "-v"});
  EXPECT_EQ(c.program, "ssh");
  // "-v" among the user's words removes the LogLevel default, so two defaults remain before the
  // destination.
  EXPECT_EQ(c.args, (V{"-p", "2222", "-o", "UserKnownHostsFile=/dev/null", "-o", "StrictHostKeyChecking=accept-new",
                       "pi@127.0.0.1", "-i", "key", "-v"}));
  // Without a user the destination is the bare address. "uptime" comes after it, so ssh runs it as
  // the command.
  c = ssh_argv(40001, std::nullopt, {"uptime"});
  V expected = {"-p", "40001"};
  expected.insert(expected.end(), kAllDefaults.begin(), kAllDefaults.end());
  expected.insert(expected.end(), {"127.0.0.1", "uptime"});
  EXPECT_EQ(c.args, expected);
}

TEST(ScpArgs, RemoteTestHostAndRewrite) {
  struct Case {
    std::string arg;
    bool remote;
    std::string rewritten;
  };
  // In "./a:b" a slash comes before the colon, so it is a local path, and "-o:x" is an option.
  // "a@b@c:p:q" splits into user a, host b@c and path p:q; only the host is replaced.
  const Case cases[] = {
      {"pi@raspi5:~/", true, "pi@localhost:~/"},
      {"raspi5:/tmp/x", true, "localhost:/tmp/x"},
      {"./a:b", false, "./a:b"},
      {"-o:x", false, "-o:x"},
      {"file", false, "file"},
      {":rel", true, "localhost:rel"},
      {"a@b@c:p:q", true, "a@localhost:p:q"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_scp_remote(c.arg), c.remote) << c.arg;
    // Words that are not remote must come back unchanged, so the whole list can go through the
    // rewrite.
    EXPECT_EQ(rewrite_scp_args({c.arg}), V{c.rewritten}) << c.arg;
  }

  EXPECT_EQ(*scp_remote_host({"./a:b", "pi@raspi5:~/"}), "raspi5");
  // Words without a colon, such as the option's value "22", are passed over in the search for a
  // host.
  EXPECT_EQ(*scp_remote_host({"-P", "22", "file", "raspi5:/x"}), "raspi5");
  EXPECT_EQ(*scp_remote_host({":x", "a@b@c:p"}), "b@c");       // empty host skipped; host after the first "@"
  EXPECT_EQ(*scp_remote_host({"Dev:x", "dev:y"}), "Dev");      // names compare ignoring ASCII case
  EXPECT_EQ(*scp_remote_host({"a:x", "pi@a:y", "z"}), "a");    // same device twice is fine

  // ":only-local-host" passes the remote test but has an empty host, so it names no device and
  // ends in the same error as no remote word at all.
  for (const V& none : {V{}, V{"file", "./x:y"}, V{"-r:x", "dir"}, V{":only-local-host"}}) {
    auto r = scp_remote_host(none);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "no remote target — use `[user@]<device>:path` (e.g. dorv scp file pi@raspi5:~/)");
  }
  // Both sides remote on two different devices would send both to the first one's tunnel.
  auto two = scp_remote_host({"a:x", "b:y"});
  ASSERT_FALSE(two.ok());
  // The message names the second device, the one that does not fit the first.
  EXPECT_NE(two.error().message().find("'b'"), std::string::npos) << two.error().message();
  EXPECT_NE(two.error().message().find("one device"), std::string::npos);

  BuiltCommand c = scp_argv(5000, rewrite_scp_args({"-P", "22", "file", "raspi5:/x"}));
  V expected = {"-P", "5000"};
  expected.insert(expected.end(), kAllDefaults.begin(), kAllDefaults.end());
  expected.insert(expected.end(), {"-P", "22", "file", "localhost:/x"});
  EXPECT_EQ(c.program, "scp");
  EXPECT_EQ(c.args, expected);
}

TEST(Launchers, DefaultLocalPorts) {
  const std::pair<const char*, std::uint16_t> cases[] = {{"ssh", 2222},   {"rdp", 13389},     {"vnc", 15900},
                                                         {"http", 18080}, {"https", 18443},   {"postgres", 15432},
                                                         {"redis", 16379}, {"SSH", 2222},     {"screen", 2222}};
  // 2222 is also the answer for unknown names, which is why "SSH" and "screen" get it.
  for (auto [name, port] : cases) EXPECT_EQ(default_local_port(name), port) << name;
}

TEST(Launchers, FormatAge) {
  const std::int64_t now = 1'700'000'000'000;
  // Ages are in milliseconds and are cut, not rounded: 59999 gives "59s" and 60000 gives "1m". A
  // time 5 s in the future counts as zero, and days are the largest unit, so ten days stay "10d".
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "0s"},          {999, "0s"},         {59999, "59s"},       {60000, "1m"},  {3599999, "59m"},
      {3600000, "1h"},    {86399999, "23h"},   {86400000, "1d"},     {-5000, "0s"},  {10 * 86400000LL, "10d"}};
  for (auto [ago, text] : cases) EXPECT_EQ(format_age_at(now - ago, now), text) << ago;
  // Both sides read the real clock at slightly different moments. An age counted from 1970 is
  // shown in whole days, so the few milliseconds between them do not show unless a day turns just
  // then.
  EXPECT_EQ(format_age(1), format_age_at(1, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                std::chrono::system_clock::now().time_since_epoch())
                                                .count()));
}

TEST(Launchers, PushQuotedArg) {
  // Letters, digits and some punctuation, the backslash among them, stay bare. A space, a quote,
  // "$", a non-ASCII letter or an empty word brings double quotes, and inner quotes get a
  // backslash.
  const std::pair<const char*, const char*> cases[] = {
      {"C:\\Tools\\dorv.exe", "C:\\Tools\\dorv.exe"},
      {"--self", "--self"},
      {"a-_./:=+@%,z", "a-_./:=+@%,z"},
      {"/opt/my tools/dorv", "\"/opt/my tools/dorv\""},
      {"", "\"\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"naïve", "\"naïve\""},
      {"$HOME", "\"$HOME\""},
  };
  std::vector<std::string> words = {"first"};
  for (auto [arg, word] : cases) {
    push_quoted_arg(words, arg);
    EXPECT_EQ(words.back(), word) << arg;
  }
  EXPECT_EQ(words.front(), "first");
  // Each argument adds exactly one word, however many spaces it holds, and the earlier words stay
  // as they were.
  EXPECT_EQ(words.size(), 1 + std::size(cases));
}

TEST(Launchers, RunChildPassesExitCodes) {
  EXPECT_EQ(*run_child({"sh", {"-c", "exit 0"}}), 0);
  EXPECT_EQ(*run_child({"sh", {"-c", "exit 255"}}), 255);
  // A child ended by a signal has no exit code of its own; as in shells, it becomes 128 plus the
  // signal number, here 143.
  EXPECT_EQ(*run_child({"sh", {"-c", "kill -TERM $$"}}), 128 + 15);
  // Each argument is one word: no shell sees it.
  EXPECT_EQ(*run_child({"test", {"a b; exit 3", "=", "a b; exit 3"}}), 0);
  // A program that can't be started is an error, not an exit code such as the 127 a shell would
  // give.
  auto missing = run_child({"dorv-no-such-program-here", {}});
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message().find("No such file"), std::string::npos) << missing.error().message();
}

TEST(Launchers, OpenWithShellRunsTheOpenerWithoutAShell) {
  // A stand-in opener on PATH records the one word it gets and answers with its exit code.
  auto dir = std::filesystem::temp_directory_path() / ("dorv-opener-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto record = dir / "got";
  {
    // The inner scope closes the stream before the script is run: the text must be on disk, and
    // Linux refuses to execute a file still open for writing.
    std::ofstream s(dir / "xdg-open");
    // The script records the number of its arguments and the first one, so a word split in two
    // would show as "2|".
    s << "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > '" << record.string() << "'\n"
      << "case \"$1\" in *fail*) exit 4;; esac\nexit 0\n";
  }
  ::chmod((dir / "xdg-open").c_str(), 0755);
  // Copied into a string because setenv may invalidate the pointer that getenv returned.
  std::string old_path = ::getenv("PATH") ? ::getenv("PATH") : "";
  ::setenv("PATH", (dir.string() + ":" + old_path).c_str(), 1);

  EXPECT_TRUE(open_with_shell("vnc://127.0.0.1:15900"));
  // The record can be read at once because open_with_shell waits for the opener; it needs the exit
  // code for its answer.
  std::ifstream in(record);
  // The extra parentheses keep this from being read as a function declaration.
  std::string got((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(got, "1|vnc://127.0.0.1:15900");
  // A shell would split this word at the space and run what is in "$(...)"; the record must hold
  // it letter for letter.
  EXPECT_TRUE(open_with_shell("/tmp/with space/$(touch x);.rdp"));
  std::ifstream in2(record);
  std::string got2((std::istreambuf_iterator<char>(in2)), {});
  EXPECT_EQ(got2, "1|/tmp/with space/$(touch x);.rdp");
  EXPECT_FALSE(open_with_shell("please-fail"));

  ::setenv("PATH", "/nonexistent-dir", 1);
  // With no opener on PATH the call returns false as well, so the caller sees one kind of failure.
  EXPECT_FALSE(open_with_shell("x"));
  ::setenv("PATH", old_path.c_str(), 1);
  std::filesystem::remove_all(dir);
}
