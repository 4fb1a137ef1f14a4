/*
 * Pins down the two pure parts of the net control library: how a config path becomes a pipe or
 * socket name, and how requests and replies are written and read as JSON. A path is first turned
 * into a byte stream of prefix, components and counter, SipHash reduces that stream to 64 bits,
 * and the name ends in those bits as 16 hex digits. The tests check the stream and the finished
 * names separately, so a failure shows which stage changed. Client and server must derive the same
 * name on their own, which is why exact values are expected here.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "netctl/pipe_name.hpp"
#include "netctl/protocol.hpp"

namespace nc = dorv_cli::netctl;

namespace {

// Gives "(read)" for a message that was accepted, so a check on the error text fails with a
// readable value instead of asking a success for its error.
std::string decode_error(std::string_view text) {
  auto r = nc::decode_response(text);
  return r ? std::string("(read)") : r.error().message();
}

}  // namespace

// The round function is shared by every variant: the published SipHash-2-4 vector (key 00..0f,
// message 00..0e) checks it, the path vectors below check the 1-3 round counts and zero keys.
TEST(NetctlPipeName, SipHashMatchesThePublishedVector) {
  std::vector<std::uint8_t> msg;
  for (int i = 0; i < 15; ++i) msg.push_back(static_cast<std::uint8_t>(i));
  // The key is passed as two little-endian words: bytes 00..07 become 0x0706050403020100. Fifteen
  // message bytes leave a last block of seven, which the length byte fills up to eight.
  EXPECT_EQ(nc::siphash(2, 4, 0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL, msg), 0xa129ca6149be45e5ULL);
  // An empty message still hashes one block, the one that holds the length.
  EXPECT_EQ(nc::siphash(2, 4, 0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL, {}), 0x726fdb47dd0e0e31ULL);
}

TEST(NetctlPipeName, FeedsPrefixComponentsAndCounter) {
  std::string expected;
  // The prefix of a drive path: the number 5 as eight little-endian bytes, then the letter 'C'
  // (0x43).
  for (int b : {5, 0, 0, 0, 0, 0, 0, 0, 0x43}) expected.push_back(static_cast<char>(b));
  // Components follow one another without separators; the counter after them is what tells "ab"
  // from "a" and "b".
  expected += "UsersopAppDataRoamingdorvconfig.json";
  // The counter starts at 0; for each component its length is added and the sum is rotated right
  // by two bits. Before config.json it is 0x8f40000000000001; adding 11 gives 0x8f4000000000000c,
  // and the rotation gives 0x23d0000000000003, stored low byte first.
  for (int b : {3, 0, 0, 0, 0, 0, 0xd0, 0x23}) expected.push_back(static_cast<char>(b));
  EXPECT_EQ(nc::path_hash_input(R"(C:\Users\op\AppData\Roaming\dorv\config.json)"), expected);
  EXPECT_EQ(nc::pipe_name(R"(C:\Users\op\AppData\Roaming\dorv\config.json)"),
            R"(\\.\pipe\dorv-netctl-0efc8211dce5fecc)");
  EXPECT_EQ(nc::pipe_name("config.json"), R"(\\.\pipe\dorv-netctl-f05f45b84bb40e34)");
  // Even an empty path gives a full name: 9 characters of pipe prefix, 12 of "dorv-netctl-" and 16
  // hex digits.
  EXPECT_EQ(nc::pipe_name("").size(), 37u);
}

TEST(NetctlPipeName, NormalisesOnlyWhatThePathHashAbsorbs) {
  const std::string base = nc::pipe_name(R"(C:\Users\op\AppData\Roaming\dorv\config.json)");
  // These differ in the case of the drive letter, the kind of slash, a "." component, a doubled
  // separator and a trailing separator, none of which reaches the hash.
  for (const char* same : {"c:/Users/op/AppData/Roaming/dorv/config.json",
                           R"(C:\Users\op\.\AppData\\Roaming\dorv\config.json)",
                           R"(C:\Users\op\AppData\Roaming\dorv\config.json\)"})
    EXPECT_EQ(nc::pipe_name(same), base) << same;
  EXPECT_EQ(nc::pipe_name(R"(C:\a\b)"), nc::pipe_name(R"(C:\a\.\b)"));
  EXPECT_EQ(nc::pipe_name("/home/op/.config/dorv/config.json"), nc::pipe_name("/home/op/./.config//dorv/config.json/"));
  // A leading double slash names a server and share.
  EXPECT_NE(nc::pipe_name("/home/op/x"), nc::pipe_name("//home/op/x"));
  // ".." is kept as a component and not resolved, a missing or different drive changes the prefix,
  // and a leading "." means that "C:" is no longer read as a drive.
  for (const char* other : {R"(C:\a\..\b)", R"(a\b)", R"(D:\a\b)", R"(.\C:\a\b)"})
    EXPECT_NE(nc::pipe_name(other), nc::pipe_name(R"(C:\a\b)")) << other;
  // After a verbatim prefix '/' is no separator and "." is a component.
  EXPECT_NE(nc::pipe_name(R"(\\?\C:\a\b)"), nc::pipe_name(R"(\\?\C:\a/b)"));
  EXPECT_NE(nc::pipe_name(R"(\\?\C:\a\b)"), nc::pipe_name(R"(\\?\C:\a\.\b)"));
  // A leading "." is fed, one after a separator is not.
  EXPECT_NE(nc::pipe_name(R"(.\a)"), nc::pipe_name("a"));
  EXPECT_EQ(nc::pipe_name(R"(a\.)"), nc::pipe_name("a"));
}

TEST(NetctlPipeName, ReadsEachPrefixForm) {
  // Eight bytes, lowest first: u64(5) is 05 followed by seven zeros.
  auto u64 = [](std::uint64_t v) {
    std::string s;
    for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    return s;
  };
  // Server, share and device names carry their length in front, unlike ordinary components.
  auto text = [&](std::string_view t) { return u64(t.size()) + std::string(t); };
  // The counter after a single component: rotr2(1) is 0x4000000000000000, as the low bit wraps
  // round to bit 62.
  auto rotr2 = [](std::uint64_t v) { return (v >> 2) | (v << 62); };
  struct Case {
    const char* path;
    std::string stream;
  };
  // The first number is the kind of prefix: 0 verbatim, 1 verbatim server and share, 2 verbatim
  // drive, 3 device, 4 server and share, 5 drive. A path that is all prefix ends in a zero
  // counter. A verbatim server without a share feeds an empty share, while the plain form without
  // a share counts as no prefix, so "srv" is an ordinary component. Written with forward slashes,
  // "//?/c:" is server "?" with share "c:", and its letter stays lower case.
  const Case cases[] = {
      {R"(\\?\UNC\srv\share\x)", u64(1) + text("srv") + text("share") + "x" + u64(rotr2(1))},
      {R"(\\?\UNC\srv)", u64(1) + text("srv") + text("") + u64(0)},
      {R"(\\?\c:\x)", u64(2) + "C" + "x" + u64(rotr2(1))},
      {R"(\\?\Volume{1}\x)", u64(0) + text("Volume{1}") + "x" + u64(rotr2(1))},
      {R"(//./pipe/x)", u64(3) + text("pipe") + "x" + u64(rotr2(1))},
      {R"(\\srv/share\x)", u64(4) + text("srv") + text("share") + "x" + u64(rotr2(1))},
      {R"(//?/c:/x)", u64(4) + text("?") + text("c:") + "x" + u64(rotr2(1))},
      {R"(\\srv)", "srv" + u64(rotr2(3))},
      {"z:", u64(5) + "Z" + u64(0)},
  };
  for (const Case& c : cases) EXPECT_EQ(nc::path_hash_input(c.path), c.stream) << c.path;
}

TEST(NetctlPipeName, SocketLivesInTheRuntimeFolderElseAPrivateOne) {
  const std::string name = nc::pipe_name("config.json");
  // The name goes in with its pipe prefix; just the part after the last backslash ends up in the
  // socket path.
  EXPECT_EQ(nc::socket_path(name, "/run/user/1000", 1000), "/run/user/1000/dorv-netctl-f05f45b84bb40e34");
  EXPECT_EQ(nc::socket_path(name, "/run/user/1000/", 1000), "/run/user/1000/dorv-netctl-f05f45b84bb40e34");
  // Unset, empty and relative all fall back to the folder under /tmp. A relative folder would
  // depend on the working directory, so two processes could look in different places.
  for (std::optional<std::string_view> dir : {std::optional<std::string_view>{}, std::optional<std::string_view>{""},
                                              std::optional<std::string_view>{"relative/dir"}}) {
    EXPECT_EQ(nc::socket_path(name, dir, 1000), "/tmp/dorv-1000/dorv-netctl-f05f45b84bb40e34");
    EXPECT_EQ(nc::private_socket_dir(dir, 1000), "/tmp/dorv-1000");
  }
  // A usable runtime folder means there is no private one to name.
  EXPECT_EQ(nc::private_socket_dir("/run/user/7", 7), std::nullopt);
}

TEST(NetctlProtocol, WritesCompactMessagesTagFirst) {
  EXPECT_EQ(nc::encode_request({nc::Request::Status{}}), R"({"cmd":"status"})");
  EXPECT_EQ(nc::encode_request({nc::Request::Down{}}), R"({"cmd":"down"})");
  EXPECT_EQ(nc::encode_response({nc::Response::Ok{}}), R"({"resp":"ok"})");
  EXPECT_EQ(nc::encode_response({nc::Response::Err{"bad \"x\""}}), R"({"resp":"err","message":"bad \"x\""})");
  // last_error is left empty, and the text expected below shows that it is then written as null,
  // not left out.
  nc::Response::Status s{"100.64.0.0/10", "dorv", 2, 90, {{"dev1", nc::ProblemKind::OrgVouchMissing, 5, ""}}, {}};
  EXPECT_EQ(nc::encode_response({s}),
            R"({"resp":"status","range":"100.64.0.0/10","domain":"dorv","sessions":2,"uptime_secs":90,)"
            R"("problems":[{"device":"dev1","kind":"org_vouch_missing","since_secs":5,"message":""}],"last_error":null})");
  s.last_error = "dial failed (3s ago)";
  // The added line feed stands for the one that ends a line on the socket; the decoder accepts it.
  auto back = nc::decode_response(nc::encode_response({s}) + "\n");
  ASSERT_TRUE(back) << back.error().message();
  const auto& r = std::get<nc::Response::Status>(back->value);
  EXPECT_EQ(r.problems, s.problems);
  EXPECT_EQ(r.last_error, s.last_error);
  EXPECT_EQ(r.uptime_secs, 90u);
}

TEST(NetctlProtocol, ReadsTagAnywhereDefaultsAndUnknownMembers) {
  // The unknown member comes before the tag and holds nested values, so the reader has to skip a
  // whole subtree and still find "cmd".
  auto req = nc::decode_request(" {\"x\":[1,{}],\"cmd\":\"down\"}\n");
  ASSERT_TRUE(req) << req.error().message();
  EXPECT_TRUE(std::holds_alternative<nc::Request::Down>(req->value));

  auto st = nc::decode_response(
      R"({"range":"r","domain":"d","sessions":0,"uptime_secs":18446744073709551615,"resp":"status","new":1})");
  ASSERT_TRUE(st) << st.error().message();
  const auto& s = std::get<nc::Response::Status>(st->value);
  EXPECT_TRUE(s.problems.empty());
  EXPECT_FALSE(s.last_error);
  // This is 2^64 - 1, which a reader that went through a double would round up to 2^64.
  EXPECT_EQ(s.uptime_secs, UINT64_MAX);

  auto err = nc::decode_response(R"({"message":"m","resp":"err"})");
  ASSERT_TRUE(err) << err.error().message();
  EXPECT_EQ(std::get<nc::Response::Err>(err->value).message, "m");
  for (const char* kind : {"identity_changed", "org_vouch_missing", "denied", "other"}) {
    auto p = nc::decode_response(std::string(R"({"resp":"status","range":"r","domain":"d","sessions":1,"uptime_secs":1,)") +
                                 R"("problems":[{"device":"a","kind":")" + kind + R"(","since_secs":1,"message":"m"}]})");
    ASSERT_TRUE(p) << kind << ": " << p.error().message();
    // Writing the message again shows that the kind was stored and not merely tolerated: its name
    // has to come back out.
    EXPECT_EQ(nc::encode_response(*p).find(kind) != std::string::npos, true);
  }
}

TEST(NetctlProtocol, RefusesUnreadableMessages) {
  // Apart from the empty text, each entry departs from a readable reply in one way. "problems" may
  // be left out but not be null, and the counts must be whole numbers from 0 up.
  const char* bad[] = {
      "",
      "{\"resp\":\"ok\"",                                   // cut off
      R"({"resp":"ok"} {"resp":"ok"})",                     // a second object
      R"({"resp":"ok"}x)",
      R"({"cmd":"ok"})",                                    // missing tag
      R"({"resp":"x"})",                                    // unknown tag
      R"({"resp":"ok","resp":"ok"})",                       // repeated tag
      R"({"resp":1})",
      R"(["ok"])",
      R"({"resp":"err"})",                                  // Err needs its message
      R"({"resp":"err","message":5})",
      R"({"resp":"err","message":"a","message":"b"})",      // repeated member
      R"({"resp":"status","range":"r","domain":"d","uptime_secs":1})",  // no sessions
      R"({"resp":"status","range":"r","domain":"d","sessions":-1,"uptime_secs":1})",
      R"({"resp":"status","range":"r","domain":"d","sessions":1.5,"uptime_secs":1})",
      R"({"resp":"status","range":"r","domain":"d","sessions":1,"uptime_secs":1,"problems":null})",
      R"({"resp":"status","range":"r","domain":"d","sessions":1,"uptime_secs":1,"last_error":3})",
      R"({"resp":"status","range":"r","domain":"d","sessions":1,"uptime_secs":1,"problems":[{"device":"a","kind":"gone","since_secs":1,"message":""}]})",
      R"({"resp":"status","range":"r","domain":"d","sessions":1,"uptime_secs":1,"problems":[{"device":"a","kind":"other","message":""}]})",
  };
  for (const char* text : bad) EXPECT_FALSE(static_cast<bool>(nc::decode_response(text))) << text;
  // An unknown tag, two objects in a row, an object without a tag, and a blank line.
  for (const char* text : {R"({"cmd":"x"})", R"({"cmd":"status"}{"cmd":"status"})", "{}", "\n"})
    EXPECT_FALSE(static_cast<bool>(nc::decode_request(text))) << text;
  EXPECT_NE(decode_error(R"({"resp":"x"})").find("unknown variant `x`"), std::string::npos) << decode_error(R"({"resp":"x"})");
}

TEST(NetctlProtocol, BoundsNesting) {
  // The outer object counts as one level, so `depth` levels need depth - 1 arrays. They sit in an
  // unknown member, which shows that the bound also holds for values that are skipped.
  auto nested = [](int depth) {
    std::string s = R"({"resp":"ok","x":)";
    for (int i = 0; i < depth - 1; ++i) s += "[";
    for (int i = 0; i < depth - 1; ++i) s += "]";
    return s + "}";
  };
  // 128 levels, one object and 127 arrays, are the most that is read; one more is refused.
  EXPECT_TRUE(static_cast<bool>(nc::decode_response(nested(128))));
  EXPECT_FALSE(static_cast<bool>(nc::decode_response(nested(129))));
}
