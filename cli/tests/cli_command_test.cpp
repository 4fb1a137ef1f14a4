// The command line as the parser and the Command conversion see it: typed values, defaults,
// environment defaults, trailing lists, repeated options, conflicts and hidden arguments.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <variant>
#include <vector>

#include "main/command.hpp"
#include "main/settings.hpp"

using namespace dorv::main;

namespace {

// The list is taken by value so the program name can go in front, where cli_from_args expects it,
// without changing the caller's words.
std::variant<Cli, ParseExit> parse(std::vector<std::string> words) {
  words.insert(words.begin(), "dorv");
  return cli_from_args(words);
}

// For lines that must parse. A refusal is recorded as a failure together with the parser's text,
// and a default Command is returned so that the test can go on.
Command command_of(const std::vector<std::string>& words) {
  auto r = parse(words);
  if (auto* e = std::get_if<ParseExit>(&r)) {
    ADD_FAILURE() << "refused (" << e->status << "): " << e->err_text << e->out_text;
    return {};
  }
  return std::move(std::get<Cli>(r).command);
}

// Parses the words and picks out one kind of command. A wrong kind fails the test with the index
// of the alternative found and gives a default T, so the caller's checks still run. The result is
// a copy, because v points into the local c.
template <class T>
T as(const std::vector<std::string>& words) {
  Command c = command_of(words);
  auto* v = std::get_if<T>(&c.v);
  if (!v) {
    ADD_FAILURE() << "wrong alternative " << c.v.index();
    return T{};
  }
  return *v;
}

// Sets an environment variable for the life of the object.
struct EnvVar {
  // The name is kept so the destructor can clear the same variable.
  std::string name;
  // A null value means the variable must be absent, which lets a test of the built-in defaults run
  // in a shell that has it set. A value given here replaces one already there.
  EnvVar(std::string n, const char* value) : name(std::move(n)) {
    if (value) ::setenv(name.c_str(), value, 1);
    else ::unsetenv(name.c_str());
  }
  // The variable is unset at the end whatever it held before, so a test that depends on it has to
  // make its own EnvVar.
  ~EnvVar() { ::unsetenv(name.c_str()); }
};

using Strings = std::vector<std::string>;

}  // namespace

// Each line breaks one rule: a number out of range or not decimal (65536 for a 16-bit port, 0x10),
// a missing or extra argument, options that exclude each other, an option at the wrong level, or
// bytes that are not UTF-8. "\xc3" alone is the start of a two-byte character that never ends.
// --no-tray is refused only without --self; the upgrade test below accepts the two together.
TEST(CliCommand, RefusedCommandLinesExitWithStatusTwoOnStandardError) {
  const std::vector<Strings> refused = {
      {"devices", "-V"},
      {"proxy", "--port", "65536"},
      {"proxy", "--port", "0x10"},
      {"ping", "dev", "--count", "-1"},
      {"ping", "dev", "--count", "x"},
      {"net", "install", "--as-root", "x"},
      {"stdio"},
      {"services", "dev", "--enable", "ssh", "--disable", "vnc"},
      {"upgrade", "--self", "dev"},
      {"upgrade", "--self", "--all"},
      {"upgrade", "--self", "--apply"},
      {"upgrade", "--no-tray"},
      {"org", "approve", "mydev", "--all"},
      {"org", "sign-operator"},
      {"org", "trust"},
      {"org", "lock", "init", "--json"},
      {"org", "approve", "--revoke-old-tokens"},
      {"bogus"},
      {"net", "--range", "10.0.0.0/8"},
      {"--config", "x"},
      {"status", "a", "b"},
      {"trust", std::string("\xff\xfe")},
      {"ssh", "dev", std::string("-o\xc3")},
      {"help", "nosuch"},
      // A flag takes no value; `--self=false` must not select the self-update.
      {"upgrade", "--self=false"},
      {"devices", "--all=0"},
      {"net", "uninstall", "--as-root=no"},
  };
  for (const auto& words : refused) {
    auto r = parse(words);
    auto* e = std::get_if<ParseExit>(&r);
    std::string shown;
    for (const auto& w : words) shown += w + " ";
    // The pointer is null when the line was accepted, so the test must stop here before e is read.
    ASSERT_NE(e, nullptr) << shown;
    EXPECT_EQ(e->status, 2) << shown;
    // Nothing may reach standard output, since a script reading it would take the text for a
    // result.
    EXPECT_TRUE(e->out_text.empty()) << shown;
    EXPECT_NE(e->err_text.find("Usage: dorv"), std::string::npos) << shown << e->err_text;
  }
}

// The empty list is the program run with no words at all. The text is help, but the status is 2
// and it goes to standard error, unlike --help, which gives 0 and standard output.
TEST(CliCommand, BareLevelsPrintTheirHelpOnStandardError) {
  for (const Strings& words : std::vector<Strings>{{}, {"net"}, {"org"}, {"org", "lock"}, {"org", "custodian"}}) {
    auto r = parse(words);
    auto* e = std::get_if<ParseExit>(&r);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->status, 2);
    EXPECT_NE(e->err_text.find("Subcommands:"), std::string::npos) << e->err_text;
  }
  // The result is kept in a variable because help below is a reference into it.
  auto r = parse({"net"});
  const std::string& help = std::get<ParseExit>(r).err_text;
  EXPECT_NE(help.find("install"), std::string::npos);
  EXPECT_EQ(help.find("helper-serve"), std::string::npos);  // hidden
  // With something after it, a bare level is a plain usage error.
  auto r2 = parse({"net", "--config", "x"});
  EXPECT_NE(std::get<ParseExit>(r2).err_text.find("a subcommand is required"), std::string::npos);
}

TEST(CliCommand, HelpAndVersionGoToStandardOutput) {
  auto top = parse({"--help"});
  const std::string& text = std::get<ParseExit>(top).out_text;
  EXPECT_EQ(std::get<ParseExit>(top).status, 0);
  // The subcommands in their order, with the alias and the built-in help.
  const Strings order = {"login", "devices, ls", "trust", "status", "whoami", "logout", "net", "proxy",
                         "enroll-token", "stdio", "ssh-config", "connect", "ping", "ssh", "doctor", "services",
                         "vnc", "rdp", "scp", "org", "revoke", "upgrade", "help"};
  // The search moves forward only, so a name that comes too early in the list is not found and the
  // test fails. If the heading itself is missing, the position is npos and the first name already
  // fails.
  size_t at = text.find("Subcommands:");
  for (const auto& name : order) {
    // The line break and two spaces tie the name to the start of an entry, and the space after it
    // keeps "ssh" from matching "ssh-config".
    size_t next = text.find("\n  " + name + " ", at);
    ASSERT_NE(next, std::string::npos) << name;
    at = next;
  }
  for (const Strings& words : std::vector<Strings>{{"-V"}, {"--version"}}) {
    auto v = parse(words);
    EXPECT_EQ(std::get<ParseExit>(v).status, 0);
    // The whole line is compared, so a change of the program's version has to be made here too.
    EXPECT_EQ(std::get<ParseExit>(v).out_text, "dorv 0.2.56\n");
  }
  // -h gives the about, --help and `help` the long about.
  auto short_help = std::get<ParseExit>(parse({"trust", "-h"})).out_text;
  auto long_help = std::get<ParseExit>(parse({"trust", "--help"})).out_text;
  auto via_help = std::get<ParseExit>(parse({"help", "trust"})).out_text;
  EXPECT_EQ(short_help.find("Break-glass only."), std::string::npos);
  EXPECT_NE(long_help.find("Break-glass only."), std::string::npos);
  EXPECT_EQ(via_help, long_help);
  // The built-in help also works below the top level and follows the names after it, here from org
  // down to lock init.
  auto nested = parse({"org", "help", "lock", "init"});
  EXPECT_EQ(std::get<ParseExit>(nested).status, 0);
  EXPECT_NE(std::get<ParseExit>(nested).out_text.find("--revoke-old-tokens"), std::string::npos);
}

TEST(CliCommand, LoginHelpHidesTheRelayAndTheTokenValue) {
  // The variable is set so that there is a value the help could leak; the help may name the
  // variable but must not show what it holds.
  EnvVar token("DORV_API_TOKEN", "tok-secret-123");
  auto help = std::get<ParseExit>(parse({"login", "--help"})).out_text;
  // The option is only left out of the help; the next test still gives --relay on the line.
  EXPECT_EQ(help.find("--relay"), std::string::npos);
  EXPECT_EQ(help.find("tok-secret-123"), std::string::npos);
  EXPECT_NE(help.find("DORV_API_TOKEN"), std::string::npos);
  EXPECT_NE(help.find("--token"), std::string::npos);
}

// The order is command line, then environment, then built-in default. The token has no built-in
// default and stays unset. Each part has its own block, so its variables are gone before the next
// part sets them.
TEST(CliCommand, LoginTakesRelayAndTokenFromEnvironmentUnlessGiven) {
  {
    EnvVar relay("DORV_RELAY", nullptr), token("DORV_API_TOKEN", nullptr);
    auto l = as<Command::Login>({"login"});
    EXPECT_EQ(l.relay, settings::kRelayUrl);
    EXPECT_FALSE(l.token);
  }
  {
    EnvVar relay("DORV_RELAY", "https://r.example"), token("DORV_API_TOKEN", "from-env");
    auto l = as<Command::Login>({"login"});
    EXPECT_EQ(l.relay, "https://r.example");
    EXPECT_EQ(l.token, "from-env");
    // Both variables are still set here, so this shows the line winning, once with the value as
    // the next word and once after "=".
    auto l2 = as<Command::Login>({"login", "--token", "from-line", "--relay=https://other"});
    EXPECT_EQ(l2.token, "from-line");
    EXPECT_EQ(l2.relay, "https://other");
  }
}

TEST(CliCommand, DefaultsAndTypedValues) {
  auto proxy = as<Command::Proxy>({"proxy"});
  EXPECT_EQ(proxy.port, 1080);
  EXPECT_EQ(proxy.domain, settings::kDefaultDeviceDomain);
  // Port 0 is a valid value and must not be taken for "not given", which would yield 1080.
  EXPECT_EQ(as<Command::Proxy>({"proxy", "--port", "0"}).port, 0);
  EXPECT_EQ(as<Command::Ping>({"ping", "dev"}).count, 20u);
  // The largest 32-bit unsigned value, the upper end of what the count accepts.
  EXPECT_EQ(as<Command::Ping>({"ping", "dev", "--count=4294967295"}).count, 4294967295u);

  auto enroll = as<Command::EnrollToken>({"enroll-token"});
  EXPECT_FALSE(enroll.bulk);
  EXPECT_FALSE(enroll.max_uses);
  EXPECT_TRUE(enroll.tags.empty());
  // Commas split one value and a repeated option adds to the list, so "a,b" and a later "c" give
  // a, b, c in the order of the line, even with another option between them.
  auto tagged = as<Command::EnrollToken>({"enroll-token", "--tags", "a,b", "--max-uses", "7", "--tags", "c", "--bulk"});
  EXPECT_EQ(tagged.tags, (Strings{"a", "b", "c"}));
  EXPECT_EQ(tagged.max_uses, 7u);
  EXPECT_TRUE(tagged.bulk);

  // Host and port are given by position, and the service is filled in as ssh.
  auto stdio = as<Command::Stdio>({"stdio", "dev", "22"});
  EXPECT_EQ(stdio.host, "dev");
  EXPECT_EQ(stdio.port, 22);
  EXPECT_EQ(stdio.service, "ssh");

  EXPECT_FALSE(as<Command::Doctor>({"doctor"}).device);
  EXPECT_EQ(as<Command::Doctor>({"doctor", "d1"}).device, "d1");

  // The alias must give the same kind of command as the full name; as() would fail on any other.
  auto ls = as<Command::Devices>({"ls", "-a"});
  auto devices = as<Command::Devices>({"devices", "--all"});
  EXPECT_TRUE(ls.all);
  EXPECT_FALSE(ls.services);
  EXPECT_EQ(ls.all, devices.all);

  // The user part stays in the device text; the parser does not split it off.
  auto vnc = as<Command::Vnc>({"vnc", "pi@box"});
  EXPECT_EQ(vnc.device, "pi@box");
  EXPECT_EQ(vnc.service, "vnc");
  // There is no default port: unset tells the code that the user chose none.
  EXPECT_FALSE(vnc.port);
  auto rdp = as<Command::Rdp>({"rdp", "box", "--port", "3390"});
  EXPECT_EQ(rdp.service, "rdp");
  EXPECT_EQ(rdp.port, 3390);
  EXPECT_EQ(as<Command::Connect>({"connect", "box"}).service, "ssh");
  EXPECT_FALSE(as<Command::Services>({"services", "box", "--enable", "ssh"}).disable);
}

TEST(CliCommand, UpgradeDefaultsComeFromTheEnvironment) {
  {
    // Both variables are cleared first, or a value from the developer's shell would hide the
    // built-in defaults.
    EnvVar base("DORV_UPDATE_BASE", nullptr), root("DORV_UPDATE_ROOT", nullptr);
    auto u = as<Command::Upgrade>({"upgrade"});
    EXPECT_FALSE(u.device);
    // Without a device and without flags the line still parses, so what a bare upgrade means is
    // not decided by the parser.
    EXPECT_FALSE(u.all || u.self_update || u.no_tray || u.apply);
    EXPECT_EQ(u.channel, "stable");
    EXPECT_EQ(u.base_url, settings::kUpdateBaseUrl);
    EXPECT_EQ(u.root_pubkey, settings::kUpdateRootPubkey);
    EXPECT_EQ(settings::kUpdateRootPubkey.size(), 44u);
  }
  EnvVar base("DORV_UPDATE_BASE", "http://127.0.0.1:9/u"), root("DORV_UPDATE_ROOT", "ROOTKEY");
  auto u = as<Command::Upgrade>({"upgrade", "--self", "--no-tray"});
  EXPECT_TRUE(u.self_update && u.no_tray);
  EXPECT_EQ(u.base_url, "http://127.0.0.1:9/u");
  EXPECT_EQ(u.root_pubkey, "ROOTKEY");
}

// The list starts at the first word after the device that is not an option of ssh itself, and from
// there everything belongs to it. So "--port 2223 -v" sets the port and leaves -v, while "-v
// --port 2223" leaves the port unset and passes all three words on. A leading "--" is dropped, and
// a later --help, --config or the name of another command is plain text.
TEST(CliCommand, TrailingListsTakeTheRestOfTheLine) {
  struct Case {
    Strings words;
    std::optional<std::uint16_t> port;
    Strings ssh_args;
  };
  const std::vector<Case> cases = {
      {{"ssh", "dev"}, std::nullopt, {}},
      {{"ssh", "pi@raspi5", "-i", "~/.ssh/key", "-v"}, std::nullopt, {"-i", "~/.ssh/key", "-v"}},
      {{"ssh", "dev", "--port", "2223", "-v"}, 2223, {"-v"}},
      {{"ssh", "dev", "-v", "--port", "2223"}, std::nullopt, {"-v", "--port", "2223"}},
      {{"ssh", "--port=2224", "dev", "uname", "-a"}, 2224, {"uname", "-a"}},
      {{"ssh", "dev", "-h"}, std::nullopt, {}},  // -h before the list asks for help
      {{"ssh", "dev", "ls", "--help", "--config", "x"}, std::nullopt, {"ls", "--help", "--config", "x"}},
      {{"ssh", "dev", "--", "-v"}, std::nullopt, {"-v"}},
      {{"--config", "c.json", "ssh", "dev", "net"}, std::nullopt, {"net"}},
  };
  for (const auto& c : cases) {
    // A line ending in -h yields help and no Ssh command, so the port and arguments of its row are
    // not looked at.
    if (c.words.back() == "-h") {
      auto r = parse(c.words);
      EXPECT_EQ(std::get<ParseExit>(r).status, 0);
      continue;
    }
    auto ssh = as<Command::Ssh>(c.words);
    EXPECT_EQ(ssh.port, c.port) << c.words.back();
    EXPECT_EQ(ssh.ssh_args, c.ssh_args) << c.words.back();
  }
  EXPECT_EQ(as<Command::Ssh>({"ssh", "pi@raspi5", "-v"}).device, "pi@raspi5");
  // For scp the list may begin with a dash word, since -r is not an option of its own.
  EXPECT_EQ(as<Command::Scp>({"scp", "-r", "dir", "pi@raspi5:~/"}).args, (Strings{"-r", "dir", "pi@raspi5:~/"}));
  // The first --config comes before the list and is taken as the program's own; the second comes
  // after "a" and stays in the list.
  EXPECT_EQ(as<Command::Scp>({"scp", "--config", "c", "a", "--config", "b"}).args, (Strings{"a", "--config", "b"}));
  EXPECT_TRUE(as<Command::Scp>({"scp"}).args.empty());
}

// The option is accepted before the command, after it, and two levels down, and ends up in the
// same field each time. It is unset when not given.
TEST(CliCommand, ConfigIsAcceptedAtEveryLevel) {
  for (const Strings& words : std::vector<Strings>{{"--config", "/x/config.json", "whoami"},
                                                   {"whoami", "--config", "/x/config.json"},
                                                   {"whoami", "--config=/x/config.json"},
                                                   {"org", "lock", "status", "--config", "/x/config.json"}}) {
    auto r = parse(words);
    auto* cli = std::get_if<Cli>(&r);
    ASSERT_NE(cli, nullptr) << words[0];
    EXPECT_EQ(cli->config, std::filesystem::path("/x/config.json"));
  }
  EXPECT_FALSE(std::get<Cli>(parse({"whoami"})).config);
}

// Commands are nested variants: Net holds a NetCommand, whose v holds the chosen subcommand. A
// wrong kind makes std::get throw, which fails the test. Each result is copied out, because the
// outer command is a temporary that is gone after the statement.
TEST(CliCommand, NetAndOrgSubcommands) {
  auto up = std::get<NetCommand::Up>(as<Command::Net>({"net", "up"}).command.v);
  EXPECT_EQ(up.domain, settings::kDefaultDeviceDomain);
  EXPECT_EQ(up.range, "198.18.0.0/15");
  EXPECT_FALSE(up.ipv6);
  auto ip = std::get<NetCommand::Ip>(as<Command::Net>({"net", "ip", "box", "--range", "10.0.0.0/8"}).command.v);
  EXPECT_EQ(ip.device, "box");
  EXPECT_EQ(ip.range, "10.0.0.0/8");
  // The same option differs by command: install needs a number after --as-root, while uninstall
  // takes it as a flag without a value.
  auto install = std::get<NetCommand::Install>(as<Command::Net>({"net", "install", "--as-root", "1000"}).command.v);
  EXPECT_EQ(install.as_root, 1000u);
  EXPECT_FALSE(install.as_admin);
  EXPECT_FALSE(install.all_users);
  EXPECT_TRUE(std::get<NetCommand::Uninstall>(as<Command::Net>({"net", "uninstall", "--as-root"}).command.v).as_root);
  // The command is hidden in the help of net but must still parse.
  EXPECT_TRUE(std::holds_alternative<NetCommand::HelperServe>(as<Command::Net>({"net", "helper-serve"}).command.v));
  // A device may carry the name of a sibling command.
  EXPECT_EQ(as<Command::Status>({"status", "login"}).device, "login");

  // Removes the outer layer only; lock and custodian have a further level to unpack below.
  auto org = [](const Strings& words) { return as<Command::Org>(words).command; };
  auto init = std::get<LockCommand::Init>(std::get<OrgCommand::Lock>(org({"org", "lock", "init", "--yes"}).v).command.v);
  EXPECT_TRUE(init.yes);
  EXPECT_FALSE(init.revoke_old_tokens);
  auto approve = std::get<OrgCommand::Approve>(org({"org", "approve", "mydev", "--yes"}).v);
  EXPECT_EQ(approve.device, "mydev");
  EXPECT_TRUE(approve.yes);
  EXPECT_FALSE(approve.all);
  // The label is one word of the list, so its space survives.
  auto sign = std::get<OrgCommand::SignOperator>(org({"org", "sign-operator", "KEY", "--label", "ops box"}).v);
  EXPECT_EQ(sign.operator_key, "KEY");
  EXPECT_EQ(sign.label, "ops box");
  auto add = std::get<CustodianCommand::Add>(
      std::get<OrgCommand::Custodian>(org({"org", "custodian", "add", "K2", "--yes"}).v).command.v);
  EXPECT_EQ(add.operator_key, "K2");
  EXPECT_FALSE(add.label);
  auto rec = std::get<OrgCommand::Recover>(org({"org", "recover", "sec ret", "--check", "ab12"}).v);
  EXPECT_EQ(rec.secret, "sec ret");
  EXPECT_EQ(rec.check, "ab12");
  // The secret may be left out, and the line still parses with the field unset.
  EXPECT_FALSE(std::get<OrgCommand::Recover>(org({"org", "recover"}).v).secret);
}

// The results are built by hand and bypass the parser, to reach states that a parsed line would
// not give. Defaults are filled in by the parser, not by the conversion, so a login without a
// relay value is an error here although the plain "login" line is fine.
TEST(CliCommand, ConversionErrorsWhenTheResultAndTheRecordDisagree) {
  struct Case {
    const char* name;
    // A function builds the result because Matches owns its subcommand through a unique_ptr and
    // cannot be copied, while a vector made from a braced list copies its rows.
    std::function<Matches()> make;
    CommandErrorKind kind;
    std::string message;
  };
  // Wraps one result as the named subcommand of another, so calls can be nested: level("org",
  // level("lock", ...)) stands for "org lock".
  auto level = [](std::string name, Matches inner) {
    Matches m;
    m.subcommand_name = std::move(name);
    m.subcommand = std::make_unique<Matches>(std::move(inner));
    return m;
  };
  const std::vector<Case> cases = {
      {"no subcommand", [] { return Matches{}; }, CommandErrorKind::MissingSubcommand,
       "a subcommand is required but one was not provided"},
      {"unknown name", [&] { return level("Login", Matches{}); }, CommandErrorKind::InvalidSubcommand,
       "the subcommand 'Login' wasn't recognized"},
      {"unknown nested", [&] { return level("net", level("sideways", Matches{})); },
       CommandErrorKind::InvalidSubcommand, "the subcommand 'sideways' wasn't recognized"},
      {"nested missing", [&] { return level("org", level("lock", Matches{})); }, CommandErrorKind::MissingSubcommand,
       "a subcommand is required but one was not provided"},
      {"missing relay", [&] { return level("login", Matches{}); }, CommandErrorKind::MissingRequiredArgument,
       "the following required argument was not provided: relay"},
      {"first missing field wins",
       [&] {
         // Fields are read in order and the first one missing is reported, so the message names
         // device and not count.
         Matches ping;  // neither device nor count
         return level("ping", std::move(ping));
       },
       CommandErrorKind::MissingRequiredArgument, "the following required argument was not provided: device"},
  };
  for (const auto& c : cases) {
    Matches m = c.make();
    auto r = command_from_matches(m);
    auto* e = std::get_if<CommandError>(&r);
    // A successful conversion gives a null pointer here, so the test stops before reading the kind
    // and message.
    ASSERT_NE(e, nullptr) << c.name;
    EXPECT_EQ(e->kind, c.kind) << c.name;
    EXPECT_EQ(e->message, c.message) << c.name;
  }
  // A list field without values is an empty list, never an error.
  Matches scp = level("scp", Matches{});
  auto r = command_from_matches(scp);
  ASSERT_TRUE(std::holds_alternative<Command>(r));
  EXPECT_TRUE(std::get<Command::Scp>(std::get<Command>(r).v).args.empty());
}
