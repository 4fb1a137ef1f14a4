// A DNS message reader and writer (RFC 1035) for what the virtual network's responder needs:
// headers, questions, and A, AAAA and SOA records; other records are carried as raw data.
// The reader is strict: every name, count and length is checked against the message, compression
// pointers may only point backwards, and nothing may follow the last record. The writer does not
// compress names.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "dorv/common/error.hpp"

namespace dorv_net::dns {

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypeSoa = 6;
inline constexpr std::uint16_t kTypeMx = 15;
inline constexpr std::uint16_t kTypeTxt = 16;
inline constexpr std::uint16_t kTypeAaaa = 28;
inline constexpr std::uint16_t kTypeOpt = 41;
inline constexpr std::uint16_t kClassIn = 1;
inline constexpr std::uint16_t kClassCh = 3;
inline constexpr std::uint8_t kRcodeNoError = 0;
inline constexpr std::uint8_t kRcodeNxDomain = 3;

// A domain name as its labels (raw bytes, letter case kept), the root label not included.
struct Name {
  std::vector<std::string> labels;
  bool operator==(const Name&) const = default;
};

// "a.b.c." or "a.b.c" to labels; "." alone is the root. Fails on empty labels, a label over 63
// bytes or a name over 255 bytes on the wire.
dorv::Result<Name> parse_name(std::string_view text);
// Labels joined by "." with a final ".".
std::string to_text(const Name& name);
// ASCII letters compared without regard to case.
bool names_equal(const Name& a, const Name& b);
// True when `name` is `zone` or lies below it.
bool is_within(const Name& name, const Name& zone);

struct Header {
  std::uint16_t id = 0;
  bool qr = false;
  std::uint8_t opcode = 0;  // 4 bits
  bool aa = false;
  bool tc = false;
  bool rd = false;
  bool ra = false;
  bool z = false;
  bool ad = false;
  bool cd = false;
  std::uint8_t rcode = 0;  // 4 bits
  bool operator==(const Header&) const = default;
};

struct Question {
  Name name;
  std::uint16_t type = 0;
  std::uint16_t klass = kClassIn;
  bool operator==(const Question&) const = default;
};

struct Soa {
  Name mname;
  Name rname;
  std::uint32_t serial = 0;
  std::uint32_t refresh = 0;
  std::uint32_t retry = 0;
  std::uint32_t expire = 0;
  std::uint32_t minimum = 0;
  bool operator==(const Soa&) const = default;
};

using Ipv4Bytes = std::array<std::uint8_t, 4>;
using Ipv6Bytes = std::array<std::uint8_t, 16>;
using RawData = std::vector<std::uint8_t>;
using RecordData = std::variant<RawData, Ipv4Bytes, Ipv6Bytes, Soa>;

struct Record {
  Name name;
  std::uint16_t type = 0;
  std::uint16_t klass = kClassIn;
  std::uint32_t ttl = 0;
  RecordData data;
  bool operator==(const Record&) const = default;
};

struct Message {
  Header header;
  std::vector<Question> questions;
  std::vector<Record> answers;
  std::vector<Record> authority;
  std::vector<Record> additional;
  bool operator==(const Message&) const = default;
};

// Largest message the writer produces and the reader accepts (the TCP length field's range).
inline constexpr std::size_t kMaxMessage = 65535;

dorv::Result<Message> decode(std::span<const std::uint8_t> bytes);
// Fails when a record's data does not fit its type (an A record without four address bytes) or
// the message grows past kMaxMessage.
dorv::Result<std::vector<std::uint8_t>> encode(const Message& message);

}  // namespace dorv_net::dns
