// STUN messages (RFC 8489) with the attributes TURN (RFC 8656) needs, and TURN's ChannelData
// framing. Pure bytes in, bytes out: no sockets, no clock. Every input is parsed strictly and
// within its bounds; anything malformed is an error, never a read past the end.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dorv/common/error.hpp"

namespace dorv_turn::stun {

inline constexpr std::uint32_t kMagicCookie = 0x2112A442;
inline constexpr std::size_t kHeaderSize = 20;
inline constexpr std::size_t kChannelHeaderSize = 4;
inline constexpr std::uint32_t kFingerprintXor = 0x5354554E;
// The kind on every decoding error.
inline constexpr std::string_view kMalformed = "StunMalformed";

enum class Method : std::uint16_t {
  Binding = 0x001,
  Allocate = 0x003,
  Refresh = 0x004,
  Send = 0x006,
  Data = 0x007,
  CreatePermission = 0x008,
  ChannelBind = 0x009,
};
enum class Class : std::uint8_t { Request = 0, Indication = 1, Success = 2, Error = 3 };

namespace attr {
inline constexpr std::uint16_t MappedAddress = 0x0001;
inline constexpr std::uint16_t Username = 0x0006;
inline constexpr std::uint16_t MessageIntegrity = 0x0008;
inline constexpr std::uint16_t ErrorCode = 0x0009;
inline constexpr std::uint16_t ChannelNumber = 0x000C;
inline constexpr std::uint16_t Lifetime = 0x000D;
inline constexpr std::uint16_t XorPeerAddress = 0x0012;
inline constexpr std::uint16_t Data = 0x0013;
inline constexpr std::uint16_t Realm = 0x0014;
inline constexpr std::uint16_t Nonce = 0x0015;
inline constexpr std::uint16_t XorRelayedAddress = 0x0016;
inline constexpr std::uint16_t RequestedTransport = 0x0019;
inline constexpr std::uint16_t XorMappedAddress = 0x0020;
inline constexpr std::uint16_t Software = 0x8022;
inline constexpr std::uint16_t Fingerprint = 0x8028;
}  // namespace attr

inline constexpr std::uint8_t kTransportUdp = 17;

using TxId = std::array<std::uint8_t, 12>;

// A transport address without any socket library: IPv4 in the first 4 bytes of `ip`, or IPv6.
struct Addr {
  bool v6 = false;
  std::array<std::uint8_t, 16> ip{};
  std::uint16_t port = 0;

  static Addr v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port);
  bool operator==(const Addr&) const = default;
  std::string to_string() const;  // 192.0.2.1:3478 or [2001:db8::1]:3478
};

struct Attribute {
  std::uint16_t type = 0;
  std::vector<std::uint8_t> value;
};

struct Message {
  Method method = Method::Binding;
  Class cls = Class::Request;
  TxId txid{};
  std::vector<Attribute> attrs;
  // Where MESSAGE-INTEGRITY starts in the decoded bytes, when the message has one.
  std::optional<std::size_t> integrity_at;

  const Attribute* find(std::uint16_t type) const;
};

std::uint16_t message_type(Method m, Class c);
// True when the two top bits of the first byte are 01: a ChannelData message, not STUN.
constexpr bool is_channel_data_byte(std::uint8_t first) { return (first & 0xC0) == 0x40; }
// A cheap test before decoding: the size, the two zero top bits and the magic cookie.
bool looks_like_stun(std::span<const std::uint8_t> bytes);

// Decodes one whole message (its size must be exactly the header and its length). Attributes
// after MESSAGE-INTEGRITY other than FINGERPRINT are ignored; a FINGERPRINT that does not match
// is an error.
dorv::Result<Message> decode(std::span<const std::uint8_t> bytes);

// The long-term credential key: MD5 of "username:realm:password".
std::array<std::uint8_t, 16> long_term_key(std::string_view username, std::string_view realm,
                                           std::string_view password);
// Checks MESSAGE-INTEGRITY of `msg`, decoded from `bytes`. False when it is missing or wrong.
bool check_integrity(std::span<const std::uint8_t> bytes, const Message& msg, std::span<const std::uint8_t> key);

class Builder {
 public:
  Builder(Method m, Class c, const TxId& txid);
  Builder& add(std::uint16_t type, std::span<const std::uint8_t> value);
  Builder& add_string(std::uint16_t type, std::string_view value);
  Builder& add_u32(std::uint16_t type, std::uint32_t value);
  Builder& add_xor_addr(std::uint16_t type, const Addr& a);
  Builder& add_error(int code, std::string_view reason);
  Builder& add_requested_transport(std::uint8_t protocol);
  Builder& add_channel_number(std::uint16_t channel);
  // Appends MESSAGE-INTEGRITY (when a key is given) and FINGERPRINT (when asked) and gives the bytes.
  std::vector<std::uint8_t> finish(std::span<const std::uint8_t> integrity_key = {}, bool fingerprint = false);

 private:
  std::vector<std::uint8_t> out_;
  TxId txid_;
};

// Attribute readers; each fails on a value of the wrong size or shape.
dorv::Result<Addr> xor_addr(const Attribute& a, const TxId& txid);
dorv::Result<Addr> plain_addr(const Attribute& a);
dorv::Result<std::uint32_t> u32(const Attribute& a);
struct ErrorCode {
  int code = 0;  // 300..699
  std::string reason;
};
dorv::Result<ErrorCode> error_code(const Attribute& a);
dorv::Result<std::uint16_t> channel_number(const Attribute& a);

// ChannelData: channel number (0x4000..0x4FFF), length, data. Over UDP the padding is optional;
// over a stream each message is padded to a multiple of 4.
struct ChannelData {
  std::uint16_t channel = 0;
  std::span<const std::uint8_t> data;  // points into the decoded bytes
};
constexpr bool valid_channel(std::uint16_t ch) { return ch >= 0x4000 && ch <= 0x4FFF; }
dorv::Result<ChannelData> decode_channel_data(std::span<const std::uint8_t> bytes);
void encode_channel_data(std::uint16_t channel, std::span<const std::uint8_t> data, bool pad,
                         std::vector<std::uint8_t>& out);

}  // namespace dorv_turn::stun
