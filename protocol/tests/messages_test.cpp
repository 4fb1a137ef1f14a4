/*
 * Fixes how control messages are read from JSON and written back, down to the exact error texts.
 * Most tests are tables: each input goes through decode_message and message_json, and the result,
 * or the reason for the failure, is compared as one string. Because the written form has a fixed
 * member order and leaves out absent optionals, one comparison covers both reading and writing.
 * The last tests build messages in code instead, to check the frame around them, that defaults
 * read back unchanged, and that debug output hides secrets.
 */
#include "dorv/protocol/control/messages.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace dorv_protocol::control;

namespace {

// Decodes `text`; gives the message written back as JSON, or "error: " and the reader's text.
std::string roundtrip(std::string_view text) {
  auto m = decode_message(as_bytes(text));
  // Takes the bare reason, without the "invalid control message: " that fmt_relay_frame_error puts
  // before it. std::get throws if decoding ever fails with another kind of error, which fails the
  // test.
  if (!m) return "error: " + std::get<RelayFrameError::InvalidControl>(m.error().value).reason;
  return message_json(*m);
}

struct Case {
  std::string in;
  // A view, while the input is an owned string because some inputs are concatenated in place.
  // Whatever this points to must outlive the run, so use a literal or a named string such as
  // offer_out; a concatenation written directly in the table would leave it dangling.
  std::string_view out;  // written-back JSON, or "error: …"
};

void run(std::span<const Case> cases) {
  // EXPECT rather than ASSERT, so one wrong case does not hide those after it; the input is
  // printed to tell them apart.
  for (const auto& c : cases) EXPECT_EQ(roundtrip(c.in), c.out) << c.in;
}

// The tag may stand anywhere in an object, or first in an array with the fields after it in order.
// An unlisted tag, such as "HELLO" in capitals or the empty string, is no error in an object: it
// reads as "unknown" and its other members are dropped. In an array, elements after an unlisted
// tag are refused.
TEST(ControlEnvelope, TagsUnknownKindsAndPositions) {
  // Lengths in the errors count the elements after the tag: ["dp_ack","a",1] has length 2 and the
  // one with four numbers and strings too many or too few is measured the same way. Columns count
  // from 1 and point at the last character read: in {"x":1} the missing tag is noticed at the
  // closing brace, column 7, and a repeated "t" at the end of its second key, column 12.
  const Case cases[] = {
      {R"({"sid":"a","seq":2,"gen":1,"t":"dp_ack"})", R"({"t":"dp_ack","sid":"a","gen":1,"seq":2})"},
      {R"(["dp_ack","a",1,2])", R"({"t":"dp_ack","sid":"a","gen":1,"seq":2})"},
      {R"({"t":"HELLO","x":[1,{"y":null}]})", R"({"t":"unknown"})"},
      {R"({"t":""})", R"({"t":"unknown"})"},
      {R"({"t":"unknown"})", R"({"t":"unknown"})"},
      {R"({"t":"agent_offline","x":{"a":[[[]]]},"y":null})", R"({"t":"agent_offline"})"},
      {R"(["agent_offline"])", R"({"t":"agent_offline"})"},
      {R"(["agent_offline",1,2])", "error: invalid length 2, expected 0 elements in sequence"},
      {R"(["whatever",1])", "error: invalid length 1, expected 0 elements in sequence"},
      {R"({"t":"hell\u006f","proto":1,"role":"agent","version":"v","features":[]})",
       R"({"t":"hello","proto":1,"role":"agent","version":"v","features":[]})"},
      {R"({"t":5})", "error: invalid type: integer `5`, expected variant identifier at line 1 column 6"},
      {R"({"x":1})", "error: missing field `t` at line 1 column 7"},
      {"{\n\"x\":1\n}", "error: missing field `t` at line 3 column 1"},
      {R"([])", "error: missing field `t` at line 1 column 2"},
      {R"({"t":"a","t":"b"})", "error: duplicate field `t` at line 1 column 12"},
      {R"("hello")", "error: invalid type: string \"hello\", expected internally tagged enum ControlMessage at line 1 column 7"},
      {R"(7)", "error: invalid type: integer `7`, expected internally tagged enum ControlMessage at line 1 column 1"},
      {"", "error: EOF while parsing a value at line 1 column 0"},
      {"{\"t\":\"agent_offline\"}\n", R"({"t":"agent_offline"})"},
      {"{\"t\":\"agent_offline\"} x", "error: trailing characters at line 1 column 23"},
      {"{\"t\":\"agent_offline\"", "error: EOF while parsing an object at line 1 column 20"},
      // Member errors carry no position and come before the trailing check.
      {R"({"t":"dp_ack","sid":"a","gen":1}x)", "error: missing field `seq`"},
      {R"({"t":"dp_ack","sid":"a","sid":"b","gen":1,"seq":2})", "error: duplicate field `sid`"},
      {R"(["dp_ack","a",1])", "error: invalid length 2, expected struct variant ControlMessage::DpAck with 4 elements"},
      {R"(["dp_ack","a",1,2,3,4])", "error: invalid length 5, expected 4 elements in sequence"},
      {R"(["auth_ok"])", "error: invalid length 0, expected struct variant ControlMessage::AuthOk with 1 element"},
  };
  run(cases);
}

TEST(ControlEnvelope, DepthLimit) {
  // The outer object counts as a level, so 126 arrays inside it make 127, the deepest input
  // accepted. The limit holds even though the member belongs to an unknown kind and is thrown
  // away.
  std::string deep = R"({"t":"unknown","x":)" + std::string(126, '[') + std::string(126, ']') + "}";
  EXPECT_EQ(roundtrip(deep), R"({"t":"unknown"})");  // 127 levels in all
  std::string too_deep = R"({"t":"unknown","x":)" + std::string(127, '[') + std::string(127, ']') + "}";
  // The text before the brackets is 19 characters long, and the 127th bracket opens level 128,
  // hence column 19 + 127 = 146.
  EXPECT_EQ(roundtrip(too_deep), "error: recursion limit exceeded at line 1 column 146");
  // A megabyte of "[" fails at once: the first element would be the tag.
  std::string mega(1 << 20, '[');
  EXPECT_EQ(roundtrip(mega), "error: invalid type: sequence, expected variant identifier at line 1 column 1");
  std::string mega_member = R"({"t":"x","y":)" + std::string(1 << 20, '[');
  // Here the text before the brackets is 13 characters, so the limit strikes at 13 + 127 = 140.
  // Reading stops there instead of going down through the whole megabyte, which could exhaust the
  // stack in a recursive reader.
  EXPECT_EQ(roundtrip(mega_member), "error: recursion limit exceeded at line 1 column 140");
}

// An optional member given as null reads as absent and is left out when written, but false is a
// value and stays: "retry":false survives, "retry":null does not. Numbers must fit their field:
// 4294967296 is one over a u32 and 65536 one over a u16. The timestamp 18446744073709551615, the
// largest u64, comes back digit for digit, so it cannot have passed through a double.
TEST(ControlSession, HelloErrorAndServices) {
  // Enums differ in how strict they are: "Operator" and "relay" are refused as roles, while an
  // error code not on the list becomes "unknown". When several members are missing, the first in
  // field order is named, so a hello without proto and version reports proto. A repeated unknown
  // member, like "x" in agent_ready, is ignored, whereas a repeated known one is an error. Nested
  // structs also accept the array form, and one list may mix both forms.
  const Case cases[] = {
      {R"({"t":"hello","proto":1,"role":"operator","version":"0.2.56","features":[],"platform":null})",
       R"({"t":"hello","proto":1,"role":"operator","version":"0.2.56","features":[]})"},
      {R"({"t":"hello","proto":1,"role":{"agent":{}},"version":"v","features":["a"],"platform":"linux"})",
       R"({"t":"hello","proto":1,"role":"agent","version":"v","features":["a"],"platform":"linux"})"},
      {R"({"t":"hello","proto":1,"role":"Operator","version":"v","features":[]})",
       "error: unknown variant `Operator`, expected `agent` or `operator`"},
      {R"({"t":"hello","proto":1,"role":"relay","version":"v","features":[]})",
       "error: unknown variant `relay`, expected `agent` or `operator`"},
      {R"({"t":"hello","role":"agent","features":[]})", "error: missing field `proto`"},
      {R"({"t":"hello","proto":4294967296,"role":"agent","version":"v","features":[]})",
       "error: invalid value: integer `4294967296`, expected u32"},
      {R"({"t":"hello","proto":1,"role":[],"version":"v","features":[]})",
       "error: invalid type: sequence, expected string or map"},
      {R"({"t":"hello","proto":1,"role":{},"version":"v","features":[]})",
       "error: invalid value: map, expected map with a single key"},
      {R"(["hello",1,"agent","v"])", "error: invalid length 3, expected struct variant ControlMessage::Hello with 5 elements"},
      {R"(["hello",1,"agent","v",[],null])", R"({"t":"hello","proto":1,"role":"agent","version":"v","features":[]})"},
      {R"({"t":"error","code":"rate_limited"})", R"({"t":"error","code":"rate_limited"})"},
      {R"({"t":"error","code":"RATE_LIMITED","retry":false})", R"({"t":"error","code":"unknown","retry":false})"},
      {R"({"t":"error","code":"unknown","retry":null,"message":"m"})", R"({"t":"error","code":"unknown","message":"m"})"},
      {R"({"t":"error","code":"x","ref":{"t":"dp_offer","sid":"s"}})",
       R"({"t":"error","code":"unknown","ref":{"t":"dp_offer","sid":"s"}})"},
      {R"({"t":"error","code":"malformed","ref":{"sid":"s"}})", "error: missing field `t`"},
      {R"({"t":"error","code":"malformed","ref":["dp_ack"]})", R"({"t":"error","code":"malformed","ref":{"t":"dp_ack"}})"},
      {R"({"t":"error","code":"malformed","ref":[]})", "error: invalid length 0, expected struct ErrorRef with 2 elements"},
      {R"({"t":"error","code":5})", "error: invalid type: integer `5`, expected string or map"},
      {R"({"t":"service_policy","policy":[{"name":"a","type":"tcp","enabled":true,"port":null},{"name":"b","type":"tcp","enabled":false,"host":"h","port":22}]})",
       R"({"t":"service_policy","policy":[{"name":"a","type":"tcp","enabled":true},{"name":"b","type":"tcp","enabled":false,"host":"h","port":22}]})"},
      {R"({"t":"service_policy","policy":[{"name":"a","type":"tcp","enabled":true,"port":65536}]})",
       "error: invalid value: integer `65536`, expected u16"},
      {R"({"t":"service_policy","policy":[{"name":"a","type":"tcp","enabled":true,"port":-1}]})",
       "error: invalid value: integer `-1`, expected u16"},
      {R"({"t":"service_policy","policy":[]})", R"({"t":"service_policy","policy":[]})"},
      {R"({"t":"catalog_update","services":[{"name":"s","type":"ssh","port":22,"enabled":true},["w","http",80,false]],"catalogHash":"h"})",
       R"({"t":"catalog_update","services":[{"name":"s","type":"ssh","port":22,"enabled":true},{"name":"w","type":"http","port":80,"enabled":false}],"catalogHash":"h"})"},
      {R"({"t":"catalog_update","services":[{"name":"s","type":"ssh","port":22,"enabled":true},{"type":"ssh","port":22,"enabled":true}],"catalogHash":"h"})",
       "error: missing field `name`"},
      {R"({"t":"catalog_update","services":[{"name":"s","type":"ssh","enabled":true}],"catalogHash":"h"})", "error: missing field `port`"},
      {R"({"t":"catalog_update","services":[{"name":"s","type":"ssh","port":22,"enabled":"true"}],"catalogHash":"h"})",
       "error: invalid type: string \"true\", expected a boolean"},
      {R"({"t":"catalog_update","services":[["s","ssh",22]],"catalogHash":"h"})",
       "error: invalid length 3, expected struct ServiceInfo with 4 elements"},
      {R"({"t":"catalog_update","services":null,"catalogHash":"h"})", "error: invalid type: null, expected a sequence"},
      {R"({"t":"auth_response","signature":"s","services":[],"catalogHash":"h","dataPlaneNonce":"n","updateEpochs":{"timestamp":18446744073709551615,"manifest":0,"policy":1}})",
       R"({"t":"auth_response","signature":"s","services":[],"catalogHash":"h","dataPlaneNonce":"n","updateEpochs":{"timestamp":18446744073709551615,"manifest":0,"policy":1}})"},
      {R"({"t":"auth_response","signature":"s","services":[],"catalogHash":"h","dataPlaneNonce":"n","vouch":null,"updateEpochs":{"timestamp":1,"manifest":0}})",
       "error: missing field `policy`"},
      {R"({"t":"update_request"})", R"({"t":"update_request"})"},
      {R"(["update_request"])", R"({"t":"update_request"})"},
      {R"({"t":"agent_ready","agentVersion":"1","agentFeatures":["path_upgrade"],"deviceKey":"k","x":1,"x":2})",
       R"({"t":"agent_ready","agentVersion":"1","agentFeatures":["path_upgrade"],"deviceKey":"k"})"},
      {R"({"t":"welcome","proto":1,"relayFeatures":[1]})", "error: invalid type: integer `1`, expected a string"},
  };
  run(cases);
}

TEST(ControlDataPlane, KindsCandidatesAndEnums) {
  // Shared by several inputs and by the expected output, so it must already be in written form:
  // members in the writer's order, no nulls, no unknown names.
  const std::string env = R"({"v6":"none","net":"wifi","nat":"nat","udp":"ok","c6":0})";
  const std::string turn = R"({"urls":["turn:h:3478?transport=udp"],"username":"u","credential":"c"})";
  // Combines what the reader drops without an error: a candidate of kind "weird", five optional
  // members set to null and the unlisted member "extra". The three other candidates must keep
  // their order, and "p":0 in the last one must not be taken for absent.
  const std::string offer_in =
      R"({"t":"dp_offer","sid":"s","gen":0,"secret":"x","turn":)" + turn +
      R"(,"candidates":[{"a":"10.0.0.1:5","k":"host","tp":"udp","p":1},{"a":"1.2.3.4:5","k":"srflx","tp":"udp","p":2},)"
      R"({"a":"x","k":"weird","tp":"udp","p":3},{"a":"5.6.7.8:9","k":"relay","tp":"tls","p":0}],"done":true,"env":)" + env +
      R"(,"service":"ssh","operatorKey":"K","grant":null,"connId":null,"allowedServices":null,"authz":null,"extra":{"a":[1]}})";
  const std::string offer_out =
      R"({"t":"dp_offer","sid":"s","gen":0,"secret":"x","turn":)" + turn +
      R"(,"candidates":[{"a":"10.0.0.1:5","k":"host","tp":"udp","p":1},{"a":"1.2.3.4:5","k":"srflx","tp":"udp","p":2},)"
      R"({"a":"5.6.7.8:9","k":"relay","tp":"tls","p":0}],"done":true,"env":)" + env + R"(,"service":"ssh","operatorKey":"K"})";
  // Both candidates go, one in object form and one in array form. The list must then be written as
  // empty rather than left out, and a literal "unknown" kind is dropped like any other unlisted
  // one.
  const std::string cand_only_unknown =
      R"({"t":"dp_candidates","sid":"s","gen":0,"seq":1,"candidates":[{"a":"x","k":"unknown","tp":"udp","p":1},["y","zzz","tls",2]],"done":true})";
  // Leniency is set per field: net "lte" and nat "cgnat2" turn into "unknown", but v6, udp, path
  // and tp refuse values not on their lists, and "TLS" shows that case matters. Booleans accept
  // neither "true" in quotes nor 1. For a u64, 1.5 is a wrong type while -1 is a wrong value,
  // hence the two wordings. Zero and false are kept when written, as "connId":0 and "final":false
  // show. In dp_path, five elements after the tag are enough although seven are possible; three
  // are not.
  const Case cases[] = {
      {offer_in, offer_out},
      {cand_only_unknown, R"({"t":"dp_candidates","sid":"s","gen":0,"seq":1,"candidates":[],"done":true})"},
      {R"({"t":"dp_candidates","sid":"s","gen":0,"seq":1,"candidates":[{"a":"x","k":"host","tp":"TLS","p":1}],"done":true})",
       "error: unknown variant `TLS`, expected `udp` or `tls`"},
      {R"({"t":"dp_answer","sid":"s","gen":1,"candidates":[],"done":"true","env":)" + env + "}",
       "error: invalid type: string \"true\", expected a boolean"},
      {R"({"t":"dp_answer","sid":"s","gen":1,"candidates":[],"done":1,"env":)" + env + "}",
       "error: invalid type: integer `1`, expected a boolean"},
      {R"({"t":"dp_answer","sid":"s","gen":1,"candidates":[],"done":true,"env":{"v6":"addr","net":"lte","nat":"cgnat2","udp":"p443","c6":3},"connId":0})",
       R"({"t":"dp_answer","sid":"s","gen":1,"candidates":[],"done":true,"env":{"v6":"addr","net":"unknown","nat":"unknown","udp":"p443","c6":3},"connId":0})"},
      {R"({"t":"dp_answer","sid":"s","gen":1,"candidates":[],"done":true,"env":{"v6":"addr","net":"vpn","nat":"none","udp":"open","c6":3}})",
       "error: unknown variant `open`, expected one of `ok`, `p443`, `blocked`"},
      {R"({"t":"dp_answer","sid":"s","gen":1,"candidates":[],"done":true,"env":{"v6":"v6","net":"vpn","nat":"none","udp":"ok","c6":3}})",
       "error: unknown variant `v6`, expected one of `none`, `addr`, `reachable`"},
      {R"({"t":"dp_answer","sid":"s","gen":1,"candidates":[],"done":true,"env":{"v6":"none","net":"vpn","nat":"none","udp":"ok"}})",
       "error: missing field `c6`"},
      {R"({"t":"dp_answer","sid":"s","gen":1,"candidates":[],"done":true,"env":{"v6":"none","net":"vpn","nat":"none","udp":"ok","c6":4294967296}})",
       "error: invalid value: integer `4294967296`, expected u32"},
      {R"({"t":"dp_stats","sid":"s","path":"turn","tx":0,"rx":0})", R"({"t":"dp_stats","sid":"s","path":"turn","tx":0,"rx":0})"},
      {R"({"t":"dp_stats","sid":"s","path":"turn","rx":0})", "error: missing field `tx`"},
      {R"({"t":"dp_stats","sid":"s","path":"turn","tx":1.5,"rx":0})", "error: invalid type: floating point `1.5`, expected u64"},
      {R"({"t":"dp_stats","sid":"s","path":"turn","tx":-1,"rx":0})", "error: invalid value: integer `-1`, expected u64"},
      {R"({"t":"dp_stats","sid":"s","path":"quic","tx":1,"rx":0})", "error: unknown variant `quic`, expected one of `direct`, `turn`, `relay`"},
      {R"(["dp_stats","s","direct",1,2])", R"({"t":"dp_stats","sid":"s","path":"direct","tx":1,"rx":2})"},
      {R"({"t":"dp_stats","sid":"s","path":"relay","tx":1,"rx":2,"final":false,"connId":3})",
       R"({"t":"dp_stats","sid":"s","path":"relay","tx":1,"rx":2,"final":false,"connId":3})"},
      {R"({"t":"dp_path","sid":"s","path":"direct","transport":"udp4"})", "error: missing field `connectMs`"},
      {R"({"t":"dp_path","sid":"s","path":"direct","transport":"udp4","connectMs":12})",
       R"({"t":"dp_path","sid":"s","path":"direct","transport":"udp4","connectMs":12})"},
      {R"(["dp_path","s","relay","ws"])", "error: invalid length 3, expected struct variant ControlMessage::DpPath with 7 elements"},
      {R"(["dp_path","s","relay","ws","setup_failed",5])", R"({"t":"dp_path","sid":"s","path":"relay","transport":"ws","reason":"setup_failed","connectMs":5})"},
      {R"({"t":"e2e_handshake","data":"AAA"})", R"({"t":"e2e_handshake","data":"AAA"})"},
      {R"(["e2e_handshake","AAA"])", R"({"t":"e2e_handshake","data":"AAA"})"},
      {R"({"t":"e2e_handshake","data":"A","grant":["ops laptop","S"],"operatorKey":"K","connId":1})",
       R"({"t":"e2e_handshake","data":"A","connId":1,"operatorKey":"K","grant":{"label":"ops laptop","sig":"S"}})"},
      {R"({"t":"e2e_handshake","data":"A","grant":["ops laptop"]})", "error: invalid length 1, expected struct OperatorGrant with 2 elements"},
  };
  run(cases);
}

// The org key is required in org_lock but optional in org_lock_report, where a report without one
// is valid. With both nonce and sig missing, the nonce is named, as it comes first in field order.
TEST(ControlOrg, LockMessagesAndVouches) {
  // A vouch is an object with exactly one key, which names its form, so an empty object and one
  // with both keys fail alike. The bare string "adopted" is a known form without its content and
  // gets a different error from "revoked", which is no form at all. The content may be an object
  // in any member order or an array in field order; either way it is written as enrollPub,
  // enrollSig, bindSig. Unlisted members inside it, such as "extra", are dropped.
  const Case cases[] = {
      {R"({"t":"org_lock","orgKey":"K"})", R"({"t":"org_lock","orgKey":"K"})"},
      {R"({"t":"org_lock","orgKey":"K","unlock":null,"vouch":null})", R"({"t":"org_lock","orgKey":"K"})"},
      {R"({"t":"org_lock"})", "error: missing field `orgKey`"},
      {R"({"t":"org_lock","orgKey":"K","orgKey":"K"})", "error: duplicate field `orgKey`"},
      {R"({"t":"org_lock","orgKey":"K","vouch":{"adopted":{"sig":"S","extra":1}}})",
       R"({"t":"org_lock","orgKey":"K","vouch":{"adopted":{"sig":"S"}}})"},
      {R"({"t":"org_lock","orgKey":"K","vouch":{"chain":{"bindSig":"b","enrollPub":"p","enrollSig":"s"}},"unlock":"U"})",
       R"({"t":"org_lock","orgKey":"K","unlock":"U","vouch":{"chain":{"enrollPub":"p","enrollSig":"s","bindSig":"b"}}})"},
      {R"({"t":"org_lock","orgKey":"K","vouch":{"chain":["p","s","b"]}})",
       R"({"t":"org_lock","orgKey":"K","vouch":{"chain":{"enrollPub":"p","enrollSig":"s","bindSig":"b"}}})"},
      {R"({"t":"org_lock","orgKey":"K","vouch":{"chain":{"enrollPub":"p","enrollSig":"s"}}})", "error: missing field `bindSig`"},
      {R"({"t":"org_lock","orgKey":"K","vouch":{"adopted":{"sig":"S"},"chain":{}}})",
       "error: invalid value: map, expected map with a single key"},
      {R"({"t":"org_lock","orgKey":"K","vouch":{}})", "error: invalid value: map, expected map with a single key"},
      {R"({"t":"org_lock","orgKey":"K","vouch":"adopted"})", "error: invalid type: unit variant, expected struct variant"},
      {R"({"t":"org_lock","orgKey":"K","vouch":"revoked"})", "error: unknown variant `revoked`, expected `chain` or `adopted`"},
      {R"({"t":"org_lock","orgKey":"K","vouch":{"revoked":{}}})", "error: unknown variant `revoked`, expected `chain` or `adopted`"},
      {R"({"t":"org_lock","orgKey":"K","vouch":{"adopted":"S"}})", "error: invalid type: string \"S\", expected struct variant"},
      {R"({"t":"org_lock","orgKey":"K","vouch":5})", "error: invalid type: integer `5`, expected string or map"},
      {R"({"t":"org_lock_query","nonce":"n","connId":0})", R"({"t":"org_lock_query","nonce":"n","connId":0})"},
      {R"({"t":"org_lock_query","nonce":"n","connId":-1})", "error: invalid value: integer `-1`, expected u32"},
      {R"({"t":"org_lock_query","nonce":"n","connId":4294967296})", "error: invalid value: integer `4294967296`, expected u32"},
      {R"({"t":"org_lock_report","nonce":"n","sig":"s"})", R"({"t":"org_lock_report","nonce":"n","sig":"s"})"},
      {R"({"t":"org_lock_report","sig":"s","orgKey":"K","connId":2,"nonce":"n"})",
       R"({"t":"org_lock_report","orgKey":"K","nonce":"n","sig":"s","connId":2})"},
      {R"({"t":"org_lock_report","orgKey":"K","nonce":"n"})", "error: missing field `sig`"},
      {R"({"t":"org_lock_report","orgKey":"K"})", "error: missing field `nonce`"},
  };
  run(cases);
}

TEST(ControlWrite, OperatorHelloFrameAndNoNull) {
  // The last field, the platform, is std::nullopt and must not appear in the JSON; the empty
  // feature list must, as [].
  ControlMessage hello = ControlMessage::Hello{1, PeerRole::Operator, "0.2.56", {}, std::nullopt};
  Bytes frame = encode_message(hello);
  std::string expect = R"({"t":"hello","proto":1,"role":"operator","version":"0.2.56","features":[]})";
  ASSERT_EQ(frame.size(), expect.size() + 5);
  // The five header bytes: 0x30 for a control frame, then stream id 0. The JSON follows with no
  // length or terminator, which is why the total size is the text plus 5.
  EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 5), (Bytes{0x30, 0, 0, 0, 0}));
  EXPECT_EQ(std::string(frame.begin() + 5, frame.end()), expect);
  auto f = decode_frame(frame);
  ASSERT_TRUE(f);
  auto back = decode_message(f->payload);
  ASSERT_TRUE(back);
  // Compares the message values, not the text, so a field that the writer leaves out by mistake
  // would show here.
  EXPECT_EQ(*back, hello);

  // Every kind written with its defaults is valid, null-free, and reads back to itself.
  ControlMessage::Kind all[] = {
      ControlMessage::Hello{}, ControlMessage::Welcome{}, ControlMessage::AuthChallenge{},
      ControlMessage::AuthResponse{}, ControlMessage::AuthOk{}, ControlMessage::Error{},
      ControlMessage::CatalogUpdate{}, ControlMessage::ServicePolicy{}, ControlMessage::UpdateRequest{},
      ControlMessage::AgentReady{}, ControlMessage::AgentOffline{}, ControlMessage::OrgLock{},
      ControlMessage::DpOffer{}, ControlMessage::DpAnswer{}, ControlMessage::DpCandidates{},
      ControlMessage::DpAck{}, ControlMessage::DpClose{}, ControlMessage::DpPath{},
      ControlMessage::DpStats{}, ControlMessage::OrgLockQuery{}, ControlMessage::OrgLockReport{},
      ControlMessage::E2eHandshake{}, ControlMessage::Unknown{}};
  // Add new kinds to the array above by hand, since nothing here notices one that is missing.
  // Default values are the hard case for the writer: empty strings, zeros and empty lists must be
  // written, because the reader would report a required member as missing.
  for (auto& k : all) {
    ControlMessage m;
    m.value = k;
    std::string text = message_json(m);
    // A plain text search is enough, since no default value contains the word; an absent optional
    // has to be left out, not written as null.
    EXPECT_EQ(text.find("null"), std::string::npos) << text;
    // rfind with position 0 matches only at the start, so this checks that the text begins with
    // the tag, as the tables above also expect.
    EXPECT_EQ(text.rfind(std::string(R"({"t":")") + std::string(m.tag()) + "\"", 0), 0u) << text;
    auto r = decode_message(as_bytes(text));
    ASSERT_TRUE(r) << text;
    EXPECT_EQ(*r, m) << text;
  }
}

TEST(ControlDebug, LeavesOutSecretAndCredential) {
  ControlMessage::DpOffer offer;
  offer.sid = "sid1";
  // The two marker values are unlike anything else in the message, so finding either one in the
  // output means that the secret or the credential was printed.
  offer.secret = "TOPSECRETVALUE";
  offer.turn = TurnInfo{{"turn:h"}, "user", "CREDENTIALVALUE"};
  offer.grant = OperatorGrant{"ops", "SIG"};
  std::string d = debug_string(ControlMessage(offer));
  EXPECT_EQ(d.find("TOPSECRETVALUE"), std::string::npos) << d;
  EXPECT_EQ(d.find("CREDENTIALVALUE"), std::string::npos) << d;
  // Also pins the layout, with the placeholder standing without quotes where the value would be.
  // Only the beginning is compared, so members after turn can change without breaking this check.
  EXPECT_EQ(d.rfind("DpOffer { sid: \"sid1\", gen: 0, secret: <redacted>, turn: TurnInfo { urls: [\"turn:h\"], "
                    "username: \"user\", credential: <redacted> }",
                    0),
            0u)
      << d;
  // The grant's signature is printed in full, unlike the secret and the credential; an optional
  // that is set shows as Some(...).
  EXPECT_NE(d.find("grant: Some(OperatorGrant { label: \"ops\", sig: \"SIG\" })"), std::string::npos) << d;
  // A kind without fields keeps its empty braces.
  EXPECT_EQ(debug_string(ControlMessage(ControlMessage::AgentOffline{})), "AgentOffline {}");
}

}  // namespace
