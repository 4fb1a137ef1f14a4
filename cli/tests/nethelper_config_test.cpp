// The helper's settings file and how callers are named and judged.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "dorv/common/json.hpp"
#include "nethelper/config.hpp"
#include "nethelper/identity.hpp"
#include "nethelper/server.hpp"

namespace nh = dorv_cli::nethelper;
namespace fs = std::filesystem;

namespace {

// Checks the helper's settings from their text to the decisions about callers. parse_config and
// load_config produce three lists of admitted accounts, and outcome flattens them, or the error,
// into one string that a table can compare. The identity tests turn user and group numbers into
// SIDs and back, then build callers with identify_caller and match them against SIDs. The last
// test uses such callers to decide who may end a running network.
std::string outcome(std::string_view text) {
  auto c = nh::parse_config(text);
  if (!c) return "error: " + c.error().message();
  std::string out;
  auto list = [&](const auto& v) {
    out += "[";
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out += ",";
      // The lambda serves both numbers and strings; `if constexpr` drops the branch that would not
      // compile for the element type at hand.
      if constexpr (std::is_same_v<std::decay_t<decltype(v[i])>, std::string>) out += v[i];
      else out += std::to_string(v[i]);
    }
    out += "]";
  };
  // The order is uids, domains, sids, which is also the order of the positional array form in the
  // table below.
  list(c->allowed_uids);
  list(c->allowed_domains);
  list(c->allowed_sids);
  return out;
}

}  // namespace

TEST(HelperConfig, ReadsTheFileStrictly) {
  // Unknown keys are skipped, and since names are case-sensitive `Allowed_sids` counts as unknown
  // and admits nobody. A repeated key, a null and text after the value are errors. In the array
  // form missing lists are empty, but a fourth one is refused. Uids must fit 32 bits: 4294967295
  // passes and 4294967296 does not.
  const struct {
    const char* text;
    const char* outcome;  // the three lists, or the start of the error
  } cases[] = {
      {"{}", "[][][]"},
      {R"({"allowed_sids":["S-1-22-1-1000"]})", "[][][S-1-22-1-1000]"},
      {R"( {"allowed_domains":["corp"],"comment":{"x":null},"allowed_uids":[0,4294967295]} )", "[0,4294967295][corp][]"},
      {R"([[1],["d"],["s"]])", "[1][d][s]"},
      {R"([[1]])", "[1][][]"},
      {R"({"allowed_sids":["a"],"allowed_sids":["b"]})", "error: duplicate field `allowed_sids`"},
      {"null", "error: invalid type: null"},
      {R"({"allowed_sids":null})", "error: invalid type: null"},
      {R"([[],[],[],[]])", "error: trailing characters"},
      {R"({"allowed_uids":[4294967296]})", "error: invalid value"},
      {R"({"allowed_uids":[-1]})", "error: invalid value"},
      {R"({"allowed_domains":[1]})", "error: invalid type"},
      {R"({"Allowed_sids":["x"]})", "[][][]"},
      {"{} {}", "error: trailing characters"},
  };
  for (const auto& c : cases) {
    const std::string got = outcome(c.text);
    // rfind with position 0 can match only at the start, so this is a prefix test and the table
    // may give just the beginning of an error.
    EXPECT_EQ(got.rfind(c.outcome, 0), 0u) << c.text << " gave " << got;
  }
}

TEST(HelperConfig, LoadsFromItsPlaceAndNamesThePathInErrors) {
  // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
  char tmpl[] = "/tmp/dorv-helper-config-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;

  ::unsetenv("DORV_HELPER_PROGRAM_DIR");
  EXPECT_EQ(nh::config_path(), "/usr/local/lib/dorv/net-helper.json");
  ::setenv("DORV_HELPER_PROGRAM_DIR", dir.c_str(), 1);
  // The new value takes effect at once, so the path is worked out on each call and not remembered.
  EXPECT_EQ(nh::config_path(), dir / "net-helper.json");
  ::unsetenv("DORV_HELPER_PROGRAM_DIR");

  // A missing file is no error; it reads as three empty lists.
  auto missing = nh::load_config(dir / "net-helper.json");
  ASSERT_TRUE(missing) << missing.error().joined();
  EXPECT_TRUE(missing->allowed_sids.empty() && missing->allowed_domains.empty() && missing->allowed_uids.empty());

  // What an install writes (two-space indented) reads back to the same record.
  const nh::HelperConfig written{{7}, {"corp.example"}, {"S-1-22-1-1000", "S-1-22-2-27"}};
  // The temporary stream closes at the end of this statement, so the whole text is on disk before
  // load_config opens it.
  std::ofstream(dir / "net-helper.json") << dorv::json::to_string_pretty(written);
  auto back = nh::load_config(dir / "net-helper.json");
  ASSERT_TRUE(back) << back.error().joined();
  EXPECT_EQ(back->allowed_uids, written.allowed_uids);
  EXPECT_EQ(back->allowed_domains, written.allowed_domains);
  EXPECT_EQ(back->allowed_sids, written.allowed_sids);

  std::ofstream(dir / "bad.json") << "null";
  auto bad = nh::load_config(dir / "bad.json");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "parsing " + (dir / "bad.json").string());
  // The outer message names the path, and the parser's own reason is the single cause beneath it.
  EXPECT_EQ(bad.error().causes().size(), 1u);

  if (::geteuid() != 0) {  // root reads through any mode
    std::ofstream(dir / "locked.json") << "{}";
    ::chmod((dir / "locked.json").c_str(), 0);
    // Unlike a missing file, one that exists but cannot be opened is an error, and its message
    // says "reading" where bad content says "parsing".
    auto locked = nh::load_config(dir / "locked.json");
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error().message(), "reading " + (dir / "locked.json").string());
  }
  fs::remove_all(dir);
}

TEST(HelperIdentity, NamesAccountsAndReadsOnlyThisMachinesForms) {
  EXPECT_EQ(nh::user_sid(1000), "S-1-22-1-1000");
  EXPECT_EQ(nh::group_sid(27), "S-1-22-2-27");
  // Being well formed and naming an account are separate questions. S-1-22-1-4294967296 has a
  // valid shape, but its last number exceeds 32 bits, so it names no account.
  const struct {
    const char* sid;
    bool well_formed;
    int kind;  // -1 none, 0 user, 1 group
    std::uint32_t id;
  } cases[] = {
      {"S-1-22-1-1000", true, 0, 1000},
      {"s-1-22-2-27", false, 1, 27},  // case is ignored when matching, not in the access list
      {"S-1-22-1-4294967295", true, 0, 4294967295u},
      {"S-1-22-1-4294967296", true, -1, 0},
      {"S-1-22-1-", true, -1, 0},
      {"S-1-22-1-10x", true, -1, 0},
      {"S-1-5-21-1-2-3-1001", true, -1, 0},
      {"S-1-22-1-1 ", false, -1, 0},
      {"not-a-sid", false, -1, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nh::is_well_formed_sid(c.sid), c.well_formed) << c.sid;
    auto a = nh::account_of_sid(c.sid);
    // An empty result is mapped to -1, so one comparison covers both "no account" and the wrong
    // kind.
    EXPECT_EQ(a ? static_cast<int>(a->kind) : -1, c.kind) << c.sid;
    if (a) {
      EXPECT_EQ(a->id, c.id) << c.sid;
    }
  }
}

TEST(HelperIdentity, AdministratorsAreRootAndTheAdminGroupsMembers) {
  const std::vector<gid_t> admin{27};
  EXPECT_TRUE(nh::identify_caller({0, 0, 1, {}}, admin).is_admin);
  EXPECT_TRUE(nh::identify_caller({1000, 1000, 1, {5, 27}}, admin).is_admin);
  // Group 27 is only the primary group here, and that is enough without a supplementary entry.
  EXPECT_TRUE(nh::identify_caller({1000, 27, 1, {}}, admin).is_admin);
  const auto plain = nh::identify_caller({1000, 1000, 1, {5}}, admin);
  EXPECT_FALSE(plain.is_admin);
  EXPECT_EQ(plain.sid, "S-1-22-1-1000");
  EXPECT_TRUE(nh::caller_matches_sid(plain, "s-1-22-1-1000"));
  EXPECT_TRUE(nh::caller_matches_sid(plain, "S-1-22-2-5"));
  EXPECT_TRUE(nh::caller_matches_sid(plain, "S-1-22-2-1000"));  // the primary group
  EXPECT_FALSE(nh::caller_matches_sid(plain, "S-1-22-1-1001"));
  // Group 27 is the administrators' group in this test, but this caller is not in it, so its SID
  // must not match.
  EXPECT_FALSE(nh::caller_matches_sid(plain, "S-1-22-2-27"));
}

TEST(HelperLease, DownEndsAnotherAccountsNetworkOnlyForAnAdministrator) {
  const nh::Active held{0, "S-1-22-1-1000", "10.1.0.0/23", "d", 0};
  // The list of admin groups is empty for these three callers, so only uid 0 counts as an
  // administrator.
  const auto holder = nh::identify_caller({1000, 1000, 1, {}}, {});
  const auto other = nh::identify_caller({1001, 1001, 1, {}}, {});
  const auto root = nh::identify_caller({0, 0, 1, {}}, {});
  EXPECT_TRUE(nh::may_end_network(holder, &held));
  EXPECT_TRUE(nh::may_end_network(root, &held));
  EXPECT_FALSE(nh::may_end_network(other, &held));
  // A null pointer means no network is active, and then even an unrelated account is allowed.
  EXPECT_TRUE(nh::may_end_network(other, nullptr));
}
