/*
 * Converts STUN messages and TURN ChannelData frames to bytes and back, working purely on buffers
 * in memory. Incoming datagrams go through decode, which checks the structure and FINGERPRINT and
 * notes where MESSAGE-INTEGRITY starts; check_integrity then needs that offset together with the
 * very same bytes. Outgoing messages start as a Builder whose length field is zero, gain
 * attributes in call order, and are sealed by finish, which must come last because its checksums
 * cover everything before them. Parsers of single attributes return a Result, so malformed input
 * from the network becomes an error value.
 */
#include "dorv/turn/stun.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>
#include <cstring>

namespace dorv_turn::stun {
namespace {

constexpr std::size_t kIntegritySize = 20;  // HMAC-SHA1

dorv::Error malformed(std::string what) { return dorv::Error("malformed STUN message: " + what, std::string(kMalformed)); }

// Reads two bytes in network order and checks no bounds, so callers must have proved that p[0] and
// p[1] exist.
std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}
void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v >> 16));
  put16(out, static_cast<std::uint16_t>(v));
}
// Overwrites two bytes already present in `out`, unlike put16, which appends; here it patches the
// length field at offset 2.
void set16(std::vector<std::uint8_t>& out, std::size_t at, std::uint16_t v) {
  out[at] = static_cast<std::uint8_t>(v >> 8);
  out[at + 1] = static_cast<std::uint8_t>(v);
}

// The common reflected CRC-32, which gives 0xCBF43926 for the text "123456789". The table is built
// on the first call and is constant afterwards, so later calls from several threads only read it.
std::uint32_t crc32(std::span<const std::uint8_t> data) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::uint8_t b : data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// HMAC-SHA1 over `prefix` with its length field replaced by `length`.
std::array<std::uint8_t, kIntegritySize> integrity_over(std::span<const std::uint8_t> prefix, std::uint16_t length,
                                                        std::span<const std::uint8_t> key) {
  // Works on a copy because the length that is hashed can differ from the one in the caller's
  // buffer, which must stay as it is.
  std::vector<std::uint8_t> copy(prefix.begin(), prefix.end());
  set16(copy, 2, length);
  std::array<std::uint8_t, kIntegritySize> mac{};
  unsigned int n = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), copy.data(), copy.size(), mac.data(), &n);
  return mac;
}

}  // namespace

Addr Addr::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
  Addr out;
  out.ip[0] = a, out.ip[1] = b, out.ip[2] = c, out.ip[3] = d;
  out.port = port;
  return out;
}

std::string Addr::to_string() const {
  char buf[64];
  if (!v6) {
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u:%u", ip[0], ip[1], ip[2], ip[3], port);
    return buf;
  }
  // RFC 5952 form: the longest run (2 or more) of zero groups becomes "::".
  std::uint16_t g[8];
  // Groups are read in network order, so bytes 0x20 0x01 become the group 2001.
  for (int i = 0; i < 8; ++i) g[i] = be16(&ip[2 * i]);
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    // The strict comparison keeps the first of two equally long runs, and a lone zero group is
    // never shortened.
    if (j - i > best_len && j - i >= 2) best = i, best_len = j - i;
    i = j == i ? i + 1 : j;
  }
  std::string s = "[";
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      s += "::";
      // Skips the rest of the run. For 2001:db8:0:0:0:0:0:1, best is 2 and best_len is 5, so the
      // loop resumes at group 7.
      i += best_len - 1;
      continue;
    }
    // No colon follows the "::" just written. Without a run, best + best_len is -1, which no index
    // equals, so every later group gets its colon.
    if (i > 0 && i != best + best_len) s += ':';
    std::snprintf(buf, sizeof buf, "%x", g[i]);
    s += buf;
  }
  std::snprintf(buf, sizeof buf, "]:%u", port);
  return s + buf;
}

// Returns the first attribute of that type, so later duplicates are ignored. The pointer refers
// into attrs and lasts only as long as that vector is unchanged.
const Attribute* Message::find(std::uint16_t type) const {
  for (const Attribute& a : attrs)
    if (a.type == type) return &a;
  return nullptr;
}

// The two class bits sit between the method bits, at positions 4 and 8, so the method is split
// around them. Method 3 with class value 2 gives 0x0003 | 0x0100 = 0x0103; decode reverses this.
std::uint16_t message_type(Method m, Class c) {
  auto mv = static_cast<std::uint16_t>(m);
  auto cv = static_cast<std::uint16_t>(c);
  return static_cast<std::uint16_t>((mv & 0x000F) | ((mv & 0x0070) << 1) | ((mv & 0x0F80) << 2) | ((cv & 1) << 4) |
                                    ((cv & 2) << 7));
}

// A cheap test for sorting datagrams. The size comes first because the cookie is read from bytes 4
// to 7; the length field and attributes are left to decode.
bool looks_like_stun(std::span<const std::uint8_t> b) {
  return b.size() >= kHeaderSize && b[0] < 0x40 && be32(&b[4]) == kMagicCookie;
}

// Accepts exactly one message filling the whole datagram. Success proves the structure and, if
// present, the FINGERPRINT, but not MESSAGE-INTEGRITY, which needs a key and check_integrity.
dorv::Result<Message> decode(std::span<const std::uint8_t> b) {
  if (b.size() < kHeaderSize) return malformed("shorter than its header");
  if (b[0] & 0xC0) return malformed("top bits of the type are not zero");
  if (be32(&b[4]) != kMagicCookie) return malformed("wrong magic cookie");
  std::size_t length = be16(&b[2]);
  if (length % 4) return malformed("length is not a multiple of 4");
  // Equality, not just a lower bound: trailing bytes are refused too, so the attribute loop can
  // use b.size() as its end.
  if (kHeaderSize + length != b.size()) return malformed("length does not match the datagram");
  std::uint16_t type = be16(&b[0]);
  Message m;
  // Closes the gaps left by the class bits at positions 4 and 8. For 0x0103 the method is 3, and
  // the next statement finds class value 2.
  std::uint16_t mv = static_cast<std::uint16_t>((type & 0x000F) | ((type & 0x00E0) >> 1) | ((type & 0x3E00) >> 2));
  m.method = static_cast<Method>(mv);
  m.cls = static_cast<Class>(((type >> 4) & 1) | ((type >> 7) & 2));
  std::memcpy(m.txid.data(), &b[8], 12);

  std::size_t at = kHeaderSize;
  bool after_integrity = false;
  while (at < b.size()) {
    if (b.size() - at < 4) return malformed("truncated attribute header");
    std::uint16_t atype = be16(&b[at]);
    std::size_t alen = be16(&b[at + 2]);
    // The length on the wire leaves out padding, but the next attribute starts on a 4-byte
    // boundary: a 5-byte value occupies 8 bytes.
    std::size_t padded = (alen + 3) & ~std::size_t{3};
    // Subtracting from the bytes left, after the header check above, cannot wrap. It covers the
    // padding as well, so `at` never passes the end.
    if (b.size() - at - 4 < padded) return malformed("attribute runs past the end");
    const std::uint8_t* value = &b[at + 4];
    // Tested before the integrity branch because FINGERPRINT is the one attribute still examined
    // after MESSAGE-INTEGRITY. It is verified here and not stored in attrs.
    if (atype == attr::Fingerprint) {
      if (alen != 4 || at + 8 != b.size()) return malformed("FINGERPRINT is not last or not 4 bytes");
      std::vector<std::uint8_t> copy(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(at));
      set16(copy, 2, static_cast<std::uint16_t>(length));
      if ((crc32(copy) ^ kFingerprintXor) != be32(value)) return malformed("FINGERPRINT does not match");
    } else if (!after_integrity) {
      if (atype == attr::MessageIntegrity) {
        if (alen != kIntegritySize) return malformed("MESSAGE-INTEGRITY is not 20 bytes");
        // Records the offset of the attribute header, not of its value, since the HMAC covers the
        // bytes before that header.
        m.integrity_at = at;
        // Attributes behind this point are not covered by the HMAC, so they are skipped and
        // callers never see them through find.
        after_integrity = true;
      }
      m.attrs.push_back(Attribute{atype, std::vector<std::uint8_t>(value, value + alen)});
    }
    at += 4 + padded;
  }
  return m;
}

// Derives the long-term credential key as the MD5 of "username:realm:password", always 16 bytes.
// The realm takes part, so a new realm from the server requires a new key.
std::array<std::uint8_t, 16> long_term_key(std::string_view username, std::string_view realm,
                                           std::string_view password) {
  std::string text;
  text.reserve(username.size() + realm.size() + password.size() + 2);
  text.append(username).append(":").append(realm).append(":").append(password);
  std::array<std::uint8_t, 16> out{};
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), out.data(), &n, EVP_md5(), nullptr);
  // The joined text contains the password, so it is wiped before the string gives its memory back.
  OPENSSL_cleanse(text.data(), text.size());
  return out;
}

// `bytes` must be the datagram that `msg` was decoded from. A message without MESSAGE-INTEGRITY
// fails, so absence never counts as a match.
bool check_integrity(std::span<const std::uint8_t> bytes, const Message& msg, std::span<const std::uint8_t> key) {
  if (!msg.integrity_at) return false;
  std::size_t at = *msg.integrity_at;
  if (at + 4 + kIntegritySize > bytes.size()) return false;
  // The length is counted as if the message ended with MESSAGE-INTEGRITY, so a FINGERPRINT behind
  // it does not disturb the result. With the attribute at offset 40 the hashed length is 40 + 4 +
  // 20 - 20 = 44.
  auto mac = integrity_over(bytes.first(at), static_cast<std::uint16_t>(at + 4 + kIntegritySize - kHeaderSize), key);
  // Constant-time comparison.
  std::uint8_t diff = 0;
  for (std::size_t i = 0; i < kIntegritySize; ++i) diff |= mac[i] ^ bytes[at + 4 + i];
  return diff == 0;
}

Builder::Builder(Method m, Class c, const TxId& txid) : txid_(txid) {
  put16(out_, message_type(m, c));
  // Placeholder for the length, which finish fills in once the attributes are known.
  put16(out_, 0);
  put32(out_, kMagicCookie);
  out_.insert(out_.end(), txid.begin(), txid.end());
}

// The length field holds the unpadded size in 16 bits, so a value must stay below 65536 bytes.
// Zero padding follows up to a multiple of 4, which every later offset relies on.
Builder& Builder::add(std::uint16_t type, std::span<const std::uint8_t> value) {
  put16(out_, type);
  put16(out_, static_cast<std::uint16_t>(value.size()));
  out_.insert(out_.end(), value.begin(), value.end());
  while (out_.size() % 4) out_.push_back(0);
  return *this;
}

Builder& Builder::add_string(std::uint16_t type, std::string_view value) {
  return add(type, std::span(reinterpret_cast<const std::uint8_t*>(value.data()), value.size()));
}

Builder& Builder::add_u32(std::uint16_t type, std::uint32_t value) {
  std::uint8_t v[4] = {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
                       static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
  return add(type, v);
}

// Masks the port with the top half of the cookie and the address with the cookie followed by the
// transaction id. With STUN's cookie 0x2112A442, port 3478 (0x0D96) is sent as 0x2C84. An IPv6
// value therefore fits only the message with this id and cannot be copied into another.
Builder& Builder::add_xor_addr(std::uint16_t type, const Addr& a) {
  std::vector<std::uint8_t> v = {0, static_cast<std::uint8_t>(a.v6 ? 2 : 1)};
  std::uint16_t port = a.port ^ static_cast<std::uint16_t>(kMagicCookie >> 16);
  put16(v, port);
  std::uint8_t pad[16];
  for (int i = 0; i < 4; ++i) pad[i] = static_cast<std::uint8_t>(kMagicCookie >> (24 - 8 * i));
  std::memcpy(pad + 4, txid_.data(), 12);
  for (int i = 0; i < (a.v6 ? 16 : 4); ++i) v.push_back(a.ip[i] ^ pad[i]);
  return add(type, v);
}

Builder& Builder::add_error(int code, std::string_view reason) {
  // The code is split into hundreds and remainder: 438 becomes the bytes 4 and 38.
  std::vector<std::uint8_t> v = {0, 0, static_cast<std::uint8_t>(code / 100), static_cast<std::uint8_t>(code % 100)};
  v.insert(v.end(), reason.begin(), reason.end());
  return add(attr::ErrorCode, v);
}

Builder& Builder::add_requested_transport(std::uint8_t protocol) {
  std::uint8_t v[4] = {protocol, 0, 0, 0};
  return add(attr::RequestedTransport, v);
}

Builder& Builder::add_channel_number(std::uint16_t channel) {
  std::uint8_t v[4] = {static_cast<std::uint8_t>(channel >> 8), static_cast<std::uint8_t>(channel), 0, 0};
  return add(attr::ChannelNumber, v);
}

// Call once, after the last attribute: the buffer is moved out at the end. An empty key leaves out
// MESSAGE-INTEGRITY. Integrity comes before the fingerprint because the fingerprint covers it and
// has to be last.
std::vector<std::uint8_t> Builder::finish(std::span<const std::uint8_t> key, bool fingerprint) {
  if (!key.empty()) {
    std::size_t at = out_.size();
    // The HMAC is taken before the attribute is appended, yet over a length that already counts
    // its 24 bytes, just as check_integrity recomputes it.
    auto mac = integrity_over(out_, static_cast<std::uint16_t>(at + 4 + kIntegritySize - kHeaderSize), key);
    add(attr::MessageIntegrity, mac);
  }
  if (fingerprint) {
    // The CRC covers the length field, so that field must already include the 8 bytes of the
    // FINGERPRINT about to be added.
    set16(out_, 2, static_cast<std::uint16_t>(out_.size() + 8 - kHeaderSize));
    std::uint32_t crc = crc32(out_) ^ kFingerprintXor;
    add_u32(attr::Fingerprint, crc);
  }
  set16(out_, 2, static_cast<std::uint16_t>(out_.size() - kHeaderSize));
  return std::move(out_);
}

// plain_addr validates family and size first, so the unmasking can rely on them. `txid` must come
// from the message that carried the attribute, or an IPv6 address comes out wrong.
dorv::Result<Addr> xor_addr(const Attribute& a, const TxId& txid) {
  auto r = plain_addr(a);
  if (!r) return r;
  Addr out = *r;
  out.port ^= static_cast<std::uint16_t>(kMagicCookie >> 16);
  std::uint8_t pad[16];
  for (int i = 0; i < 4; ++i) pad[i] = static_cast<std::uint8_t>(kMagicCookie >> (24 - 8 * i));
  std::memcpy(pad + 4, txid.data(), 12);
  for (int i = 0; i < (out.v6 ? 16 : 4); ++i) out.ip[i] ^= pad[i];
  return out;
}

dorv::Result<Addr> plain_addr(const Attribute& a) {
  const auto& v = a.value;
  if (v.size() < 4) return malformed("address attribute too short");
  Addr out;
  // Family and size must agree: family 1 takes 4 header bytes plus 4 of address, family 2 takes 4
  // plus 16.
  if (v[1] == 1 && v.size() == 8) {
    std::memcpy(out.ip.data(), &v[4], 4);
  } else if (v[1] == 2 && v.size() == 20) {
    out.v6 = true;
    std::memcpy(out.ip.data(), &v[4], 16);
  } else {
    return malformed("address attribute of unknown family or wrong size");
  }
  out.port = be16(&v[2]);
  return out;
}

dorv::Result<std::uint32_t> u32(const Attribute& a) {
  if (a.value.size() != 4) return malformed("32-bit attribute is not 4 bytes");
  return be32(a.value.data());
}

dorv::Result<ErrorCode> error_code(const Attribute& a) {
  const auto& v = a.value;
  if (v.size() < 4) return malformed("ERROR-CODE too short");
  // Only the low three bits of the third byte hold the hundreds digit; the others are ignored.
  // Bytes 4 and 38 give 438.
  int cls = v[2] & 0x07, num = v[3];
  if (cls < 3 || cls > 6 || num > 99) return malformed("ERROR-CODE out of range");
  ErrorCode e;
  e.code = cls * 100 + num;
  // Only printable ASCII of the reason is kept: it may end up in an error text.
  for (std::size_t i = 4; i < v.size() && e.reason.size() < 128; ++i)
    if (v[i] >= 0x20 && v[i] < 0x7F) e.reason += static_cast<char>(v[i]);
  return e;
}

dorv::Result<std::uint16_t> channel_number(const Attribute& a) {
  if (a.value.size() != 4) return malformed("CHANNEL-NUMBER is not 4 bytes");
  return be16(a.value.data());
}

dorv::Result<ChannelData> decode_channel_data(std::span<const std::uint8_t> b) {
  if (b.size() < kChannelHeaderSize) return malformed("ChannelData shorter than its header");
  std::uint16_t ch = be16(&b[0]);
  if (!valid_channel(ch)) return malformed("ChannelData channel number out of range");
  std::size_t len = be16(&b[2]);
  if (b.size() - kChannelHeaderSize < len) return malformed("ChannelData runs past the end");
  // Up to 3 bytes of padding may follow; anything more is not one ChannelData message.
  if (b.size() - kChannelHeaderSize - len > 3) return malformed("ChannelData has trailing bytes");
  // The payload is a view into `b`, without padding; copy it if it must outlive the datagram
  // buffer.
  return ChannelData{ch, b.subspan(kChannelHeaderSize, len)};
}

// Appends to `out`, which may already hold other data. The length field leaves out padding and has
// 16 bits, so `data` must stay below 65536 bytes.
void encode_channel_data(std::uint16_t channel, std::span<const std::uint8_t> data, bool pad,
                         std::vector<std::uint8_t>& out) {
  std::size_t start = out.size();
  put16(out, channel);
  put16(out, static_cast<std::uint16_t>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
  // Padding is counted from this frame's start, not from the start of `out`: 5 data bytes make 9
  // with the header and are padded to 12.
  if (pad)
    while ((out.size() - start) % 4) out.push_back(0);
}

}  // namespace dorv_turn::stun
