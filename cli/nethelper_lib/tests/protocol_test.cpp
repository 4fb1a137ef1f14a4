/*
 * Pins the wire formats spoken between the client and the helper. Requests and responses are
 * single JSON lines, checked as exact text when written and for tolerance and refusals when read.
 * The line reader is tested right at its size limit, and the binary packet frames are tested with
 * their bytes split in several ways. The tests share no state, so each can be read and run alone.
 */
#include "dorv/nethelper/protocol.hpp"

#include <gtest/gtest.h>

namespace nh = dorv_cli::nethelper;

namespace {

// An accepted line gives "(parsed)", which matches none of the expected error texts, so a line
// wrongly let through shows up as a plain mismatch.
std::string err_of(std::string_view line) {
  auto r = nh::parse_request(line);
  return r ? std::string("(parsed)") : r.error().message();
}

}  // namespace

TEST(HelperProtocol, WritesEveryMessageCompactWithTheTagFirst) {
  EXPECT_EQ(nh::serialize_request({nh::Request::Hello{1}}), R"({"cmd":"hello","version":1})");
  // The quote inside the domain has to come out escaped, or it would end the string early.
  EXPECT_EQ(nh::serialize_request({nh::Request::Up{"198.18.0.0/15", "a\"b", true}}),
            R"({"cmd":"up","range":"198.18.0.0/15","domain":"a\"b","ipv6":true})");
  EXPECT_EQ(nh::serialize_request({nh::Request::Down{}}), R"({"cmd":"down"})");
  EXPECT_EQ(nh::serialize_request({nh::Request::Status{}}), R"({"cmd":"status"})");
  EXPECT_EQ(nh::serialize_response({nh::Response::Hello{1, "0.2.56"}}),
            R"({"resp":"hello","version":1,"helper_version":"0.2.56"})");
  EXPECT_EQ(nh::serialize_response({nh::Response::Up{"dorv0", 7}}), R"({"resp":"up","ifname":"dorv0","ifindex":7})");
  EXPECT_EQ(nh::serialize_response({nh::Response::Status{}}), R"({"resp":"status","active":null})");
  EXPECT_EQ(nh::serialize_response({nh::Response::Status{nh::Active{0, "S-1-22-1-5", "10.1.0.0/23", "d", 90}}}),
            R"({"resp":"status","active":{"uid":0,"user":"S-1-22-1-5","range":"10.1.0.0/23","domain":"d","since_secs":90}})");
  EXPECT_EQ(nh::serialize_response({nh::Response::Ok{}}), R"({"resp":"ok"})");
  // The message holds a real newline, while the expected raw string holds a backslash and an n. An
  // unescaped newline would cut the message in two for a reader that stops at line ends.
  EXPECT_EQ(nh::serialize_response({nh::Response::Err{"x\ny"}}), R"({"resp":"err","message":"x\ny"})");
}

TEST(HelperProtocol, ReadsRequestsInAnyKeyOrderWithUnknownKeys) {
  // Version 7 parses without complaint: the parser reports the number and leaves the judgement to
  // its caller. The unknown key is skipped together with its nested value.
  auto hello = nh::parse_request(R"( { "version" : 7 , "x":[1,{}], "cmd":"hello" } )");
  ASSERT_TRUE(hello) << hello.error().message();
  EXPECT_EQ(std::get<nh::Request::Hello>(hello->value).version, 7u);

  auto up = nh::parse_request(R"({"cmd":"up","domain":"d","range":"r"})");
  ASSERT_TRUE(up) << up.error().message();
  // A missing ipv6 reads as false, whereas a missing domain is refused in the next test.
  EXPECT_FALSE(std::get<nh::Request::Up>(up->value).ipv6);
  EXPECT_TRUE(std::holds_alternative<nh::Request::Down>(nh::parse_request(R"({"cmd":"down","n":1})")->value));
}

TEST(HelperProtocol, RefusesMalformedRequests) {
  // Only the start of each error is fixed. 4294967296 is 2^32, one more than 32 bits can hold, so
  // it counts as a bad value, while 1.5 is a bad type. A repeated key is refused even when both
  // values agree.
  const struct {
    const char* line;
    const char* error_start;
  } cases[] = {
      {R"({"cmd":"hello"})", "missing field `version`"},
      {R"({"cmd":"up","range":"r"})", "missing field `domain`"},
      {R"({"version":1})", "missing field `cmd`"},
      {R"({"cmd":"hello","cmd":"hello","version":1})", "duplicate field `cmd`"},
      {R"({"cmd":"hello","version":1,"version":1})", "duplicate field `version`"},
      {R"({"cmd":"reboot"})", "unknown variant `reboot`"},
      {R"({"cmd":"hello","version":-1})", "invalid value"},
      {R"({"cmd":"hello","version":4294967296})", "invalid value"},
      {R"({"cmd":"hello","version":1.5})", "invalid type"},
      {R"({"cmd":"up","range":"r","domain":"d","ipv6":"yes"})", "invalid type"},
      {R"({"cmd":"up","range":5,"domain":"d"})", "invalid type"},
      {R"({"cmd":"status"} x)", "trailing characters"},
      {R"(["status"])", "invalid type"},
      {"", "EOF"},
  };
  // rfind with position 0 can match only at the very start, which makes it a prefix test.
  for (const auto& c : cases)
    EXPECT_EQ(err_of(c.line).rfind(c.error_start, 0), 0u) << c.line << " gave " << err_of(c.line);
}

TEST(HelperProtocol, StatusWithoutOrWithNullActiveMeansNoNetwork) {
  for (const char* line : {R"({"resp":"status"})", R"({"resp":"status","active":null})"}) {
    auto r = nh::parse_response(line);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_FALSE(std::get<nh::Response::Status>(r->value).active) << line;
  }
  auto with_user = nh::parse_response(R"({"resp":"status","active":{"uid":0,"range":"r","domain":"d","since_secs":3}})");
  ASSERT_TRUE(with_user) << with_user.error().message();
  // A report without a user is accepted and leaves the field empty. The next line shows that
  // since_secs has no such default.
  EXPECT_EQ(std::get<nh::Response::Status>(with_user->value).active->user, "");
  EXPECT_FALSE(nh::parse_response(R"({"resp":"status","active":{"uid":0,"user":"u","range":"r","domain":"d"}})"));
}

TEST(HelperProtocol, ResponsesRoundTripAndHaveADebugForm) {
  // Each debug text serves twice: as the expected output of the formatter and as the yardstick for
  // the round trip.
  const std::vector<std::pair<nh::Response, std::string>> cases = {
      {{nh::Response::Hello{2, "0.1"}}, R"(Hello { version: 2, helper_version: "0.1" })"},
      {{nh::Response::Up{"tun0", 3}}, R"(Up { ifname: "tun0", ifindex: 3 })"},
      {{nh::Response::Status{}}, "Status { active: None }"},
      {{nh::Response::Status{nh::Active{0, "S-1", "10.0.0.0/8", "x", 4}}},
       R"(Status { active: Some(Active { uid: 0, user: "S-1", range: "10.0.0.0/8", domain: "x", since_secs: 4 }) })"},
      {{nh::Response::Ok{}}, "Ok"},
      {{nh::Response::Err{"no \"way\""}}, R"(Err { message: "no \"way\"" })"},
  };
  for (const auto& [resp, debug] : cases) {
    EXPECT_EQ(nh::fmt_response_debug(resp), debug);
    auto back = nh::parse_response(nh::serialize_response(resp));
    ASSERT_TRUE(back) << back.error().message();
    // Comparing debug texts stands in for comparing the responses, since the texts show the fields
    // with their values.
    EXPECT_EQ(nh::fmt_response_debug(*back), debug);
  }
}

TEST(HelperProtocol, LineReaderTakesTheLongestLineAndRefusesOneMore) {
  nh::LineReader ok(nh::kMaxRequestLine);
  for (size_t i = 0; i < nh::kMaxRequestLine; ++i) ASSERT_EQ(ok.push('a'), nh::LineReader::Step::more);
  // The newline is accepted after a full line, so the limit counts the content alone.
  EXPECT_EQ(ok.push('\n'), nh::LineReader::Step::done);
  EXPECT_EQ(ok.line().size(), nh::kMaxRequestLine);

  nh::LineReader over(nh::kMaxRequestLine);
  for (size_t i = 0; i < nh::kMaxRequestLine; ++i) over.push('a');
  // The refusal comes with the first byte over the limit, without waiting for a newline, so an
  // endless line cannot make the reader grow without bound.
  EXPECT_EQ(over.push('a'), nh::LineReader::Step::too_long);
}

TEST(HelperProtocol, FramesCarryWholePacketsInOrderHoweverTheBytesArrive) {
  std::vector<std::uint8_t> wire;
  // 65535 is the largest length two bytes can express, which is why both prefix bytes are 0xff
  // below. Equal bytes say nothing about their order.
  std::vector<std::uint8_t> big(65535, 0x5a), small{1, 2, 3};
  ASSERT_TRUE(nh::encode_frame(big, wire));
  // Encoding appends, so wire now holds both frames back to back: 65537 bytes and then 5, 65542 in
  // all.
  ASSERT_TRUE(nh::encode_frame(small, wire));
  EXPECT_EQ(wire[0], 0xff);
  EXPECT_EQ(wire[1], 0xff);

  std::vector<std::uint8_t> too_big(65536);
  std::vector<std::uint8_t> ignored;
  auto refused = nh::encode_frame(too_big, ignored);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "packet of 65536 bytes exceeds the frame limit");
  // A refused packet must leave the output untouched, or a stray prefix would throw off the frames
  // after it.
  EXPECT_TRUE(ignored.empty());

  // The sizes cover everything at once, byte by byte, and cuts inside a frame. With 8192, eight
  // chunks carry 65536 bytes, and the ninth brings the last byte of big together with the whole of
  // small.
  for (size_t chunk : {wire.size(), size_t{1}, size_t{8192}}) {
    nh::FrameReader r;
    std::vector<std::vector<std::uint8_t>> got;
    for (size_t at = 0; at < wire.size(); at += chunk) {
      r.feed(std::span(wire).subspan(at, std::min(chunk, wire.size() - at)));
      // One feed can complete several frames, so next is called until it has none left. A failed
      // result means a bad frame, while an empty value inside a good result means more bytes are
      // needed.
      while (true) {
        auto p = r.next();
        ASSERT_TRUE(p);
        if (!*p) break;
        got.push_back(std::move(**p));
      }
    }
    ASSERT_EQ(got.size(), 2u) << chunk;
    EXPECT_EQ(got[0], big);
    EXPECT_EQ(got[1], small);
    EXPECT_EQ(r.buffered(), 0u);
  }

  nh::FrameReader zero;
  // A length of zero is an error rather than an empty packet.
  const std::uint8_t bad[] = {0, 0, 1};
  zero.feed(bad);
  auto e = zero.next();
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "bad frame length 0");
}
