/*
 * Pins down the JSON library's observable behaviour: the exact text and position of its errors,
 * the mapping between documents and C++ records, and the form of its output. Several tests walk a
 * table of inputs through json::parse or json::from_str and compare whole messages, so a change of
 * wording or column fails them. Port and Rec describe their members once in json_fields, which
 * serves reading, writing and debug printing alike.
 */
#include "dorv/common/json.hpp"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace json = dorv::json;

namespace {

enum class Role { Agent, Operator };
enum class Net { Wifi, Vpn, Unknown };

// The order in json_fields is also the order of the array form, so `["ssh",22]` fills name and
// port. enabled may be left off the end because it is optional, yet errors still speak of 3
// elements.
struct Port {
  std::string name;
  uint16_t port = 0;
  std::optional<bool> enabled;
  static constexpr std::string_view json_name = "Port";
  template <class F, class S> static void json_fields(F& f, S& s) {
    f("name", s.name);
    f("port", s.port);
    f("enabled", s.enabled);
  }
};

struct Rec {
  std::string relay_url;
  std::string api_token;
  std::optional<std::string> email;
  std::vector<std::string> tags;
  std::optional<Role> role;
  std::optional<Net> net;
  std::vector<Port> ports;
  static constexpr std::string_view json_name = "Rec";
  template <class F, class S> static void json_fields(F& f, S& s) {
    f("relay_url", s.relay_url);
    // secret hides the value in the debug form; JSON output still carries it in full.
    f.secret("api_token", s.api_token);
    f("email", s.email);
    // or_default makes an absent list read as empty, yet an explicit null is still refused, and an
    // empty list is written as `[]`.
    f.or_default("tags", s.tags);
    f("role", s.role);
    f("net", s.net);
    f.or_default("ports", s.ports);
  }
};

}  // namespace

// Stands outside the unnamed namespace because a template can be specialised only in a namespace
// that encloses it. The names are in enumerator order, and with catch_all false a text not listed
// is an error.
template <> struct dorv::json::EnumNames<Role> {
  static constexpr std::array<std::string_view, 2> names{"agent", "operator"};
  static constexpr bool catch_all = false;
};
template <> struct dorv::json::EnumNames<Net> {
  static constexpr std::array<std::string_view, 3> names{"wifi", "vpn", "unknown"};
  // Other text, such as `cellular`, reads as Unknown and is then written back as `unknown`.
  static constexpr bool catch_all = true;
};

namespace {

std::string parse_error(std::string_view text, json::ParseOptions o = {}) {
  auto r = json::parse(text, o);
  return r ? std::string("<ok>") : r.error().message();
}

// Columns count from 1 and mostly point at the offending byte, while an early end is reported at
// the last byte read, or column 0 for empty text. A lone leading surrogate shows only at the byte
// after it, here the closing quote at column 8; a malformed UTF-8 sequence is reported at its
// first byte.
TEST(JsonParse, SyntaxErrorsCarryTextAndPosition) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{}\n\n  }", "trailing characters at line 3 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\q\"", "invalid escape at line 1 column 3"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
      {"\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 8"},
      {"\"\\udc00\"", "invalid unicode code point at line 1 column 7"},
      {"\"\xC3\x28\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xC0\xAF\"", "invalid unicode code point at line 1 column 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << c.text;
}

TEST(JsonParse, ValuesStringsAndNumbers) {
  auto d = json::parse(" {\"a\":[true,false,null],\"s\":\"\\u00e9\\ud83d\\ude00\\n\\/\",\"u\":18446744073709551615,"
                       "\"n\":-9223372036854775808,\"big\":18446744073709551616,\"f\":1.5e2,\"z\":-0} ");
  ASSERT_TRUE(d) << d.error().message();
  const auto& r = d->root;
  ASSERT_EQ(r.members.size(), 7u);
  // The escaped pair D83D DE00 joins into U+1F600, four bytes in UTF-8, and the escaped slash
  // becomes a plain one.
  EXPECT_EQ(r.find("s")->str, "\xC3\xA9\xF0\x9F\x98\x80\n/");
  EXPECT_EQ(r.find("u")->number, json::NumberKind::Unsigned);
  EXPECT_EQ(r.find("u")->u, UINT64_MAX);
  EXPECT_EQ(r.find("n")->number, json::NumberKind::Signed);
  EXPECT_EQ(r.find("n")->i, INT64_MIN);
  // One above UINT64_MAX, so it fits neither integer kind and falls to Float; u and n above sit
  // exactly on the two integer limits.
  EXPECT_EQ(r.find("big")->number, json::NumberKind::Float);
  EXPECT_EQ(r.find("f")->f, 150.0);
  EXPECT_EQ(json::describe(*r.find("big")), "floating point `18446744073709551616.0`");
  EXPECT_EQ(json::describe(*r.find("a")), "sequence");
  EXPECT_EQ(json::describe(r.find("a")->items[2]), "null");
}

TEST(JsonParse, SpecialBytesAtEveryOffsetOfLongStrings) {
  // The plain-run scanner skips eight bytes at a time; each special byte must be seen wherever
  // it falls, in the pre-scan as well as in the parse.
  for (size_t pos = 0; pos < 40; ++pos) {
    std::string head(pos, 'a');
    // The second element `x` shows that the scan found the end of the first string and carried on
    // from the right place.
    auto parsed = [&](std::string_view body) {
      auto d = json::parse("[\"" + std::string(body) + "\",\"x\"]");
      return d ? d->root.items.at(0).str + "|" + d->root.items.at(1).str : d.error().message();
    };
    EXPECT_EQ(parsed(head + "\\\"bbbbbbbbbbbb"), head + "\"bbbbbbbbbbbb|x") << pos;
    EXPECT_EQ(parsed(head + "\xC3\xA9" "bbbbbbbbbbbb"), head + "\xC3\xA9" "bbbbbbbbbbbb|x") << pos;
    EXPECT_EQ(parsed(head + "\\u0041\\\\bbbbbbbbbbb"), head + "A\\bbbbbbbbbbb|x") << pos;
    EXPECT_EQ(parsed(head + "\x7F" + head), head + "\x7F" + head + "|x") << pos;
    // The opening bracket and quote take columns 1 and 2, so the byte at offset pos stands in
    // column pos + 3.
    EXPECT_EQ(parsed(head + "\x1F"),
              "control character (\\u0000-\\u001F) found while parsing a string at line 1 column " +
                  std::to_string(pos + 3))
        << pos;
    EXPECT_EQ(parsed(head + "\xFF"), "invalid unicode code point at line 1 column " + std::to_string(pos + 3)) << pos;
  }
}

// By default 128 levels are allowed and the error falls on the bracket that opens the 129th. The
// brackets in deep are never closed, yet the limit is what gets reported, because parsing stops
// there.
TEST(JsonParse, DepthLimitWithoutStackOverflow) {
  std::string deep(1 << 20, '[');
  EXPECT_EQ(parse_error(deep), "recursion limit exceeded at line 1 column 129");
  json::ParseOptions control;
  control.max_depth = 127;
  EXPECT_EQ(parse_error(deep, control), "recursion limit exceeded at line 1 column 128");
  std::string ok128 = std::string(128, '[') + std::string(128, ']');
  EXPECT_EQ(parse_error(ok128), "<ok>");
  EXPECT_EQ(parse_error(ok128, control), "recursion limit exceeded at line 1 column 128");
  std::string objs;
  // Each level takes five bytes, so 128 levels fill 640 columns and the next brace is at 641.
  for (int k = 0; k < 200; ++k) objs += "{\"a\":";
  EXPECT_EQ(parse_error(objs), "recursion limit exceeded at line 1 column 641");
}

// With a tag member set, a tag of the wrong type or a duplicate is reported even where the text
// breaks off right after it. The check covers the outermost object: the repeated `t` inside `x`
// passes. An array is taken as an envelope too, its first element being read as the tag.
TEST(JsonParse, TaggedEnvelopeErrorsInStreamOrder) {
  json::ParseOptions o;
  o.tag_member = "t";
  o.tag_enum = "M";
  o.max_depth = 127;
  struct Case {
    std::string_view text, error;
  };
  const Case cases[] = {
      {"5", "invalid type: integer `5`, expected internally tagged enum M at line 1 column 1"},
      {"\"x\"", "invalid type: string \"x\", expected internally tagged enum M at line 1 column 3"},
      {"null", "invalid type: null, expected internally tagged enum M at line 1 column 4"},
      {"{\"t\":5}", "invalid type: integer `5`, expected variant identifier at line 1 column 6"},
      {"{\"t\":[", "invalid type: sequence, expected variant identifier at line 1 column 5"},
      {"{\"t\":\"a\",\"t\" :", "duplicate field `t` at line 1 column 13"},
      {"[{}]", "invalid type: map, expected variant identifier at line 1 column 1"},
      {"{\"t\":\"a\",\"x\":{\"t\":1,\"t\":2}}", "<ok>"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text, o), c.error) << c.text;
}

// The unknown member `zzz` is skipped with all it contains, and the members of an object may come
// in another order, as the second port shows.
TEST(JsonRecord, ReadsObjectAndArrayForms) {
  auto r = json::from_str<Rec>(
      "{\"zzz\":[1,{\"x\":null}],\"relay_url\":\"https://r\",\"api_token\":\"T\",\"email\":null,"
      "\"role\":{\"operator\":null},\"net\":\"cellular\",\"ports\":[[\"ssh\",22],{\"port\":80,\"name\":\"w\",\"enabled\":false}]}");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->relay_url, "https://r");
  EXPECT_FALSE(r->email);
  EXPECT_TRUE(r->tags.empty());
  EXPECT_EQ(r->role, Role::Operator);
  EXPECT_EQ(r->net, Net::Unknown);
  ASSERT_EQ(r->ports.size(), 2u);
  EXPECT_EQ(r->ports[0].port, 22);
  EXPECT_FALSE(r->ports[0].enabled);
  EXPECT_EQ(r->ports[1].enabled, false);
  // Output follows the json_fields order and uses the object form even for the port read from an
  // array. Absent optionals are left out, while empty lists stay.
  EXPECT_EQ(json::to_string(*r),
            "{\"relay_url\":\"https://r\",\"api_token\":\"T\",\"tags\":[],\"role\":\"operator\",\"net\":\"unknown\","
            "\"ports\":[{\"name\":\"ssh\",\"port\":22},{\"name\":\"w\",\"port\":80,\"enabled\":false}]}");
}

// Scalars are reported at their last byte, but an unexpected array is reported one column before
// its bracket: for `{"relay_url":[1]}` that is 13, with the bracket at 14. A missing field is
// reported at the closing brace, ahead of any trailing characters after it.
TEST(JsonRecord, MappingErrorsWithPositions) {
  struct Case {
    std::string_view text, error;
  };
  const Case cases[] = {
      {"{\n  \"relay_url\": \"x\"\n}", "missing field `api_token` at line 3 column 1"},
      {"{\"api_token\":\"a\"}", "missing field `relay_url` at line 1 column 17"},
      {"{\"relay_url\":\"x\",\"relay_url\":\"y\"}", "duplicate field `relay_url` at line 1 column 28"},
      {"{\"relay_url\":5}", "invalid type: integer `5`, expected a string at line 1 column 14"},
      {"{\"relay_url\":[1]}", "invalid type: sequence, expected a string at line 1 column 13"},
      {"{\"relay_url\":\"x\",\"api_token\":\"a\",\"tags\":null}", "invalid type: null, expected a sequence at line 1 column 44"},
      {"{\"relay_url\":\"x\",\"api_token\":\"a\",\"role\":\"relay\"}",
       "unknown variant `relay`, expected `agent` or `operator` at line 1 column 47"},
      {"{\"relay_url\":\"x\",\"api_token\":\"a\",\"role\":5}", "invalid type: integer `5`, expected string or map at line 1 column 41"},
      {"{\"relay_url\":\"x\",\"api_token\":\"a\",\"role\":{}}", "invalid value: map, expected map with a single key at line 1 column 42"},
      {"{\"relay_url\":\"x\",\"api_token\":\"a\",\"role\":{\"agent\":1}}", "invalid type: integer `1`, expected unit at line 1 column 50"},
      {"{\"relay_url\":\"x\",\"api_token\":\"a\",\"ports\":[[\"a\"]]}", "invalid length 1, expected struct Port with 3 elements at line 1 column 47"},
      {"{\"relay_url\":\"x\",\"api_token\":\"a\",\"ports\":[[\"a\",1,true,4]]}", "trailing characters at line 1 column 55"},
      {"{\"relay_url\":\"x\",\"api_token\":\"a\",\"ports\":[{\"name\":\"a\",\"port\":65536}]}",
       "invalid value: integer `65536`, expected u16 at line 1 column 66"},
      {"{\"relay_url\":\"x\",\"api_token\":\"a\",\"ports\":[{\"name\":\"a\",\"port\":-1}]}",
       "invalid value: integer `-1`, expected u16 at line 1 column 63"},
      {"{\"relay_url\":\"x\",\"api_token\":\"a\",\"ports\":[{\"name\":\"a\",\"port\":1.0}]}",
       "invalid type: floating point `1.0`, expected u16 at line 1 column 64"},
      {"{\"relay_url\":\"x\",\"api_token\":\"a\",\"ports\":[{\"name\":\"a\",\"port\":\"1\"}]}",
       "invalid type: string \"1\", expected u16 at line 1 column 64"},
      {"{\"relay_url\":\"x\",\"api_token\":\"a\",\"ports\":[{\"name\":\"a\",\"port\":1,\"enabled\":\"true\"}]}",
       "invalid type: string \"true\", expected a boolean at line 1 column 79"},
      {"\"x\"", "invalid type: string \"x\", expected struct Rec at line 1 column 3"},
      {"{\"relay_url\":\"x\",\"api_token\":\"a\"} x", "trailing characters at line 1 column 35"},
      {"{\"api_token\":\"a\"} x", "missing field `relay_url` at line 1 column 17"},
  };
  for (const auto& c : cases) {
    auto r = json::from_str<Rec>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.error) << c.text;
  }
}

// Reads from a parsed tree through a separate Reader, so the messages carry no position. The
// wording for too many elements differs from that for too few, which includes the name passed to
// read_record.
TEST(JsonRecord, BareMessagesWithoutDocument) {
  auto d = json::parse("[\"a\",1,true,4]");
  ASSERT_TRUE(d);
  json::Reader r;
  Port p;
  EXPECT_FALSE(json::Codec<Port>::read(r, d->root, p));
  EXPECT_EQ(r.take_error().message(), "invalid length 4, expected 3 elements in sequence");
  auto d2 = json::parse("[]");
  EXPECT_FALSE(json::read_record(r, d2->root, p, "struct variant M::P"));
  EXPECT_EQ(r.take_error().message(), "invalid length 0, expected struct variant M::P with 3 elements");
}

// Each unsigned type is tried at its largest value and one above. A number past uint64_t has
// become floating point during parsing, so its message names a wrong type, not a range; `1e2` is
// refused likewise although its value is whole.
TEST(JsonRecord, IntegerRanges) {
  // v picks the type and receives the value. ASSERT_TRUE leaves only this lambda when it fails,
  // and it compiles here because the lambda returns nothing.
  auto check = [](std::string_view text, auto v, std::string expect) {
    auto d = json::parse(text);
    ASSERT_TRUE(d);
    json::Reader r;
    bool ok = json::Codec<decltype(v)>::read(r, d->root, v);
    EXPECT_EQ(ok ? std::to_string(v) : r.take_error().message(), expect) << text;
  };
  check("65535", uint16_t{}, "65535");
  check("65536", uint16_t{}, "invalid value: integer `65536`, expected u16");
  check("4294967295", uint32_t{}, "4294967295");
  check("4294967296", uint32_t{}, "invalid value: integer `4294967296`, expected u32");
  check("18446744073709551615", uint64_t{}, "18446744073709551615");
  check("18446744073709551616", uint64_t{}, "invalid type: floating point `18446744073709551616.0`, expected u64");
  check("-1", uint64_t{}, "invalid value: integer `-1`, expected u64");
  check("1e2", uint32_t{}, "invalid type: floating point `100.0`, expected u32");
  check("-0", uint32_t{}, "0");
  check("-9223372036854775808", int64_t{}, "-9223372036854775808");
  check("true", int64_t{}, "invalid type: boolean `true`, expected i64");
}

// Five control characters have short escapes; the others are written as four lower-case hex
// digits. Slash, DEL and non-ASCII text go out as they are.
TEST(JsonWrite, EscapingRule) {
  std::string s;
  for (int c = 0; c < 0x20; ++c) s += static_cast<char>(c);
  s += "\"\\/\x7F\xC3\xA9";
  EXPECT_EQ(json::to_string(s),
            "\"\\u0000\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007\\b\\t\\n\\u000b\\f\\r\\u000e\\u000f"
            "\\u0010\\u0011\\u0012\\u0013\\u0014\\u0015\\u0016\\u0017\\u0018\\u0019\\u001a\\u001b\\u001c\\u001d"
            "\\u001e\\u001f\\\"\\\\/\x7F\xC3\xA9\"");
  // And it reads back to the same text.
  auto d = json::parse(json::to_string(s));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->root.str, s);
}

TEST(JsonWrite, PrettyFreeFormAndDebug) {
  Rec r;
  r.relay_url = "https://r";
  r.api_token = "secret-token";
  r.ports.push_back(Port{"ssh", 22, true});
  EXPECT_EQ(json::to_string_pretty(r),
            "{\n  \"relay_url\": \"https://r\",\n  \"api_token\": \"secret-token\",\n  \"tags\": [],\n"
            "  \"ports\": [\n    {\n      \"name\": \"ssh\",\n      \"port\": 22,\n      \"enabled\": true\n    }\n  ]\n}");
  std::string dbg = json::debug_string(r);
  EXPECT_EQ(dbg.find("secret-token"), std::string::npos);
  // Unlike the JSON output above, the debug form shows absent optionals, as None.
  EXPECT_EQ(dbg,
            "Rec { relay_url: \"https://r\", api_token: <redacted>, email: None, tags: [], role: None, net: None, "
            "ports: [Port { name: \"ssh\", port: 22, enabled: Some(true) }] }");

  auto v = json::Value::object();
  v.set("name", json::Value::string("x"));
  v.set("enabled", json::Value::boolean(true));
  v.set("Z", json::Value::array({json::Value::i64(-3), json::Value::f64(2.0)}));
  // Setting a name again replaces its value, so `y` is written and the member appears once.
  v.set("name", json::Value::string("y"));
  // Members come out in byte order of their names, which puts `Z` before the lower-case ones, and
  // 2.0 keeps its fraction, which marks it as floating point.
  EXPECT_EQ(json::to_string(v), "{\"Z\":[-3,2.0],\"enabled\":true,\"name\":\"y\"}");
  EXPECT_EQ(json::to_string_pretty(json::Value::object()), "{}");
  std::map<std::string, uint32_t> m{{"b", 2}, {"a", 1}};
  EXPECT_EQ(json::to_string_pretty(m), "{\n  \"a\": 1,\n  \"b\": 2\n}");
  // A repeated key fails for maps as well; column 10 is the closing quote of the second `a`.
  auto back = json::from_str<std::map<std::string, uint32_t>>("{\"a\":1,\"a\":2}");
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error().message(), "duplicate field `a` at line 1 column 10");
}

}  // namespace
