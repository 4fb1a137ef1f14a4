// STUN codec and ChannelData framing: a message built by an independent implementation decodes
// and checks, ours encodes to the same bytes, and malformed input is refused without reading past
// its end.
#include "dorv/turn/stun.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace dorv_turn::stun;
using Bytes = std::vector<std::uint8_t>;

// Two digits make one byte, so "0d1f" gives 0x0d, 0x1f. An unpaired last digit is dropped, and
// std::stoi throws on a pair such as "zz".
Bytes hex(std::string_view h) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// A Binding success for 192.0.2.1:32853 with SOFTWARE "srv", MESSAGE-INTEGRITY keyed by
// MD5("alice:dorv.test:secret") and FINGERPRINT, made with Python's hashlib, hmac and zlib.
const Bytes kSample = hex(
    "010100342112a4420102030405060708090a0b0c002000080001a147e112a6438022000373727600000800149cf50b8c"
    "b8350b35c664bab12bb366822c80858b802800044c8710b1");
// Has to stay equal to bytes 8 to 19 of kSample, since the builder test compares whole messages.
const TxId kTx = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

TEST(Stun, IndependentSampleDecodesChecksAndIsReproducedByTheBuilder) {
  auto key = long_term_key("alice", "dorv.test", "secret");
  EXPECT_EQ(Bytes(key.begin(), key.end()), hex("61d4746cc2f3a926d0288031234dfca8"));

  auto m = decode(kSample);
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->method, Method::Binding);
  EXPECT_EQ(m->cls, Class::Success);
  EXPECT_EQ(m->txid, kTx);
  // The address travels XORed with the magic cookie: port 32853 is 0x8055, and 0x8055 ^ 0x2112
  // gives the a147 in the sample.
  auto mapped = xor_addr(*m->find(attr::XorMappedAddress), m->txid);
  ASSERT_TRUE(mapped.ok());
  EXPECT_EQ(mapped->to_string(), "192.0.2.1:32853");
  // The HMAC covers the message as sent, so the raw bytes go in beside the decoded form. One
  // letter of different case in the password is enough to fail it below.
  EXPECT_TRUE(check_integrity(kSample, *m, key));
  auto wrong = long_term_key("alice", "dorv.test", "Secret");
  EXPECT_FALSE(check_integrity(kSample, *m, wrong));

  // Attributes go in the sample's order because the result is compared byte for byte. finish()
  // then appends MESSAGE-INTEGRITY for the key and, with true, FINGERPRINT last.
  Builder b(Method::Binding, Class::Success, kTx);
  b.add_xor_addr(attr::XorMappedAddress, Addr::v4(192, 0, 2, 1, 32853)).add_string(attr::Software, "srv");
  EXPECT_EQ(b.finish(key, true), kSample);
}

TEST(Stun, TypesAddressesAndErrorCodesRoundTrip) {
  // The two class bits sit at 0x0100 and 0x0010, between the method bits. Allocate is 3, so an
  // error, which sets both, is 0x0003 | 0x0110 = 0x0113.
  EXPECT_EQ(message_type(Method::Allocate, Class::Request), 0x0003);
  EXPECT_EQ(message_type(Method::Allocate, Class::Error), 0x0113);
  EXPECT_EQ(message_type(Method::Data, Class::Indication), 0x0017);
  EXPECT_EQ(message_type(Method::ChannelBind, Class::Success), 0x0109);

  Addr v6;
  v6.v6 = true;
  v6.ip = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  v6.port = 443;
  EXPECT_EQ(v6.to_string(), "[2001:db8::1]:443");
  Builder b(Method::Allocate, Class::Error, kTx);
  b.add_xor_addr(attr::XorRelayedAddress, v6).add_error(438, "Stale Nonce").add_u32(attr::Lifetime, 600);
  Bytes bytes = b.finish();
  auto m = decode(bytes);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->method, Method::Allocate);
  EXPECT_EQ(m->cls, Class::Error);
  // An IPv6 address is XORed with the cookie followed by the transaction id, so a reader given
  // another id would return a different address.
  EXPECT_EQ(*xor_addr(*m->find(attr::XorRelayedAddress), kTx), v6);
  auto ec = error_code(*m->find(attr::ErrorCode));
  ASSERT_TRUE(ec.ok());
  EXPECT_EQ(ec->code, 438);
  EXPECT_EQ(ec->reason, "Stale Nonce");
  EXPECT_EQ(*u32(*m->find(attr::Lifetime)), 600u);
  // finish() without a key writes no MESSAGE-INTEGRITY, and decode reports that as an empty
  // integrity_at.
  EXPECT_FALSE(m->integrity_at.has_value());
}

TEST(Stun, MalformedMessagesAreRefused) {
  // Layout the edits below rely on: header in bytes 0 to 19, SOFTWARE header in 20 to 23 with its
  // length in the last two, "dorv" in 24 to 27, FINGERPRINT in 28 to 35. Byte 3 therefore holds
  // 16.
  Bytes good = Builder(Method::Binding, Class::Request, kTx).add_string(attr::Software, "dorv").finish({}, true);
  ASSERT_TRUE(decode(good).ok());
  // Edits a copy, so each case starts from the valid message and differs from it in one respect.
  auto with = [&](auto edit) {
    Bytes b = good;
    edit(b);
    return b;
  };
  struct Case {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"shorter than a header", Bytes(good.begin(), good.begin() + 19)},
      {"top bits set", with([](Bytes& b) { b[0] |= 0x80; })},
      {"wrong cookie", with([](Bytes& b) { b[4] ^= 1; })},
      {"length not a multiple of 4", with([](Bytes& b) { b[3] += 1; })},
      {"length beyond the datagram", with([](Bytes& b) { b[3] += 4; })},
      {"trailing bytes", with([](Bytes& b) { b.insert(b.end(), {0, 0, 0, 0}); })},
      {"attribute runs past the end", with([](Bytes& b) { b[23] = 200; })},
      {"fingerprint wrong", with([](Bytes& b) { b.back() ^= 1; })},
      {"truncated attribute header",
       Bytes{0x00, 0x01, 0x00, 0x04, 0x21, 0x12, 0xA4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0x80, 0x22, 0x00, 0x08}},
      {"integrity of the wrong size",
       Builder(Method::Binding, Class::Request, kTx).add(attr::MessageIntegrity, Bytes(8, 0)).finish()},
  };
  for (const Case& c : cases) {
    auto r = decode(c.bytes);
    EXPECT_FALSE(r.ok()) << c.name;
    // error() is read only after a failed decode, so a message accepted by mistake is reported by
    // name and the loop goes on to the next case.
    if (!r.ok()) {
      EXPECT_EQ(r.error().kind(), kMalformed) << c.name;
    }
  }
  // Attribute readers refuse values of the wrong shape.
  EXPECT_FALSE(plain_addr(Attribute{attr::XorMappedAddress, {0, 1, 0, 0, 1, 2, 3}}).ok());
  // Family 3 is neither IPv4 (1) nor IPv6 (2), though the 8 bytes would fit an IPv4 address. The
  // next value has the length of an IPv6 address but no valid family.
  EXPECT_FALSE(plain_addr(Attribute{attr::XorMappedAddress, {0, 3, 0, 0, 1, 2, 3, 4}}).ok());
  EXPECT_FALSE(plain_addr(Attribute{attr::XorMappedAddress, Bytes(20, 0)}).ok());  // family 0
  EXPECT_FALSE(u32(Attribute{attr::Lifetime, {0, 0, 1}}).ok());
  // The third byte is the hundreds digit, and 7 lies outside the 3 to 6 that STUN allows. The next
  // value stops before its fourth byte, which holds the rest of the code.
  EXPECT_FALSE(error_code(Attribute{attr::ErrorCode, {0, 0, 7, 0}}).ok());
  EXPECT_FALSE(error_code(Attribute{attr::ErrorCode, {0, 0, 4}}).ok());
}

TEST(Stun, AttributesAfterIntegrityOtherThanFingerprintAreIgnored) {
  auto key = long_term_key("u", "r", "p");
  Bytes b = Builder(Method::Binding, Class::Success, kTx).add_string(attr::Software, "x").finish(key, false);
  Bytes tail = {0x80, 0x22, 0x00, 0x04, 'j', 'u', 'n', 'k'};
  b.insert(b.end(), tail.begin(), tail.end());
  // The header length has to include the appended attribute or decode would refuse the message as
  // having trailing bytes. 20 + 8 + 24 + 8 is 60 bytes, so the field becomes 40 and fits in the
  // low byte.
  b[3] = static_cast<std::uint8_t>(b.size() - 20);
  auto m = decode(b);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->attrs.size(), 2u);  // SOFTWARE and MESSAGE-INTEGRITY
  // Still passes with the changed header, because the HMAC is taken with the length counted only
  // up to the end of MESSAGE-INTEGRITY.
  EXPECT_TRUE(check_integrity(b, *m, key));
}

TEST(Stun, ChannelDataFraming) {
  Bytes out;
  encode_channel_data(0x4001, Bytes{1, 2, 3, 4, 5}, true, out);
  // The length field counts the data alone: 5 bytes plus a 4-byte header make 9, and three zeros
  // pad that to 12.
  EXPECT_EQ(out, (Bytes{0x40, 0x01, 0, 5, 1, 2, 3, 4, 5, 0, 0, 0}));
  auto padded = decode_channel_data(out);
  ASSERT_TRUE(padded.ok());
  EXPECT_EQ(padded->channel, 0x4001);
  EXPECT_EQ(Bytes(padded->data.begin(), padded->data.end()), (Bytes{1, 2, 3, 4, 5}));
  // The first 9 bytes are the same frame without padding, which is accepted too.
  auto bare = decode_channel_data(Bytes(out.begin(), out.begin() + 9));
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare->data.size(), 5u);
  // 0x4FFF is the highest channel number accepted here, and a frame with no data is valid.
  EXPECT_TRUE(decode_channel_data(Bytes{0x4F, 0xFF, 0, 0}).ok());

  const Bytes bad[] = {
      {0x40, 0x01, 0},                 // shorter than its header
      {0x40, 0x01, 0, 6, 1, 2, 3, 4, 5},  // data runs past the end
      {0x50, 0x00, 0, 0},              // channel number out of range
      {0x3F, 0xFF, 0, 0},
      {0x40, 0x00, 0, 1, 9, 0, 0, 0, 0},  // more than padding after the data
  };
  for (const Bytes& b : bad) EXPECT_FALSE(decode_channel_data(b).ok());
  // This test looks at the first byte only and is wider than the channel range: 0x50 would pass
  // it, while decode_channel_data refuses channel 0x5000 above.
  EXPECT_TRUE(is_channel_data_byte(0x40));
  EXPECT_TRUE(is_channel_data_byte(0x7F));
  EXPECT_FALSE(is_channel_data_byte(0x3F));
  EXPECT_FALSE(is_channel_data_byte(0x80));
}

}  // namespace
