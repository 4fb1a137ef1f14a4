/*
 * Converts DNS messages between wire bytes and Message structs, and names between text and label
 * lists. decode moves one Reader through the header, the questions and the three record sections
 * in wire order, and encode appends the same parts in the same order to a Writer. Compressed names
 * are expanded on reading and written out in full. A failure at any step ends the whole call with
 * an error, so callers do not see a half-read or half-written message.
 */
#include <cstring>

#include "dorv/net/dns.hpp"

namespace dorv_net::dns {
namespace {

constexpr std::size_t kMaxLabel = 63;
constexpr std::size_t kMaxNameWire = 255;
// Pointers add nothing to the length of a name, so the 255-byte limit alone would not bound the
// work a chain of them causes.
constexpr int kMaxPointers = 64;

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool label_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// Size of the uncompressed form: a length byte before each label plus the closing zero, so "a.bc"
// takes 1 + 2 + 3 = 6 bytes.
std::size_t wire_size(const Name& n) {
  std::size_t s = 1;
  for (const auto& l : n.labels) s += 1 + l.size();
  return s;
}

// A big-endian cursor over bytes it does not own. A read that fails leaves the position where it
// was, and the spans that bytes() returns point into the input, so the input must outlive them.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> b) : b_(b) {}

  std::size_t pos() const { return pos_; }
  std::size_t left() const { return b_.size() - pos_; }

  bool u8(std::uint8_t& v) {
    if (left() < 1) return false;
    v = b_[pos_++];
    return true;
  }
  bool u16(std::uint16_t& v) {
    if (left() < 2) return false;
    v = static_cast<std::uint16_t>((b_[pos_] << 8) | b_[pos_ + 1]);
    pos_ += 2;
    return true;
  }
  bool u32(std::uint32_t& v) {
    if (left() < 4) return false;
    // Each byte is widened before its shift; as an int, a top byte of 0x80 or more would be
    // shifted into the sign bit.
    v = (std::uint32_t{b_[pos_]} << 24) | (std::uint32_t{b_[pos_ + 1]} << 16) | (std::uint32_t{b_[pos_ + 2]} << 8) |
        std::uint32_t{b_[pos_ + 3]};
    pos_ += 4;
    return true;
  }
  bool bytes(std::size_t n, std::span<const std::uint8_t>& out) {
    if (left() < n) return false;
    out = b_.subspan(pos_, n);
    pos_ += n;
    return true;
  }
  // Unchecked: p must not exceed the input size, or left() wraps round to a huge value and the
  // bounds checks stop working.
  void seek(std::size_t p) { pos_ = p; }

  // A name at the current position; the position ends after its in-place part. Pointers must
  // point before the name part that holds them, which rules out loops.
  dorv::Result<Name> name() {
    Name out;
    std::size_t wire = 1;
    std::size_t cur = pos_;
    std::size_t floor = pos_;  // a pointer must aim below this
    std::optional<std::size_t> resume;
    int jumps = 0;
    for (;;) {
      if (cur >= b_.size()) return dorv::Error("name runs past the end of the message");
      const std::uint8_t len = b_[cur];
      if ((len & 0xC0) == 0xC0) {
        if (cur + 1 >= b_.size()) return dorv::Error("name runs past the end of the message");
        // The low 14 bits are an offset from the start of the message: C0 0C aims at byte 12, just
        // behind the header.
        const std::size_t target = (std::size_t{len & 0x3Fu} << 8) | b_[cur + 1];
        if (target >= floor) return dorv::Error("compression pointer does not point backwards");
        if (++jumps > kMaxPointers) return dorv::Error("too many compression pointers");
        // In the record the name ends after its first pointer, two bytes long, however many jumps
        // follow; later pointers must not move this mark.
        if (!resume) resume = cur + 2;
        // Labels read from target can run forward into the same pointer again. It is refused then,
        // because its target is no longer below floor.
        floor = target;
        cur = target;
        continue;
      }
      // Top bits 01 or 10. Past this check len is at most 63, so the label limit needs no test of
      // its own.
      if (len & 0xC0) return dorv::Error("unsupported label type");
      if (len == 0) {
        // The position moves only on success; after an error it still stands at the start of the
        // name.
        pos_ = resume ? *resume : cur + 1;
        return out;
      }
      if (cur + 1 + len > b_.size()) return dorv::Error("label runs past the end of the message");
      // Counts the expanded name across all jumps, starting from 1 for the closing zero.
      wire += 1 + len;
      if (wire > kMaxNameWire) return dorv::Error("name longer than 255 bytes");
      out.labels.emplace_back(reinterpret_cast<const char*>(b_.data() + cur + 1), len);
      cur += 1 + len;
    }
  }

 private:
  std::span<const std::uint8_t> b_;
  std::size_t pos_ = 0;
};

// Expects r at the start of the record data and end, already checked to lie within the message, at
// its end.
dorv::Result<Soa> read_soa(Reader& r, std::size_t end) {
  Soa s;
  DORV_TRY_AS(s.mname, r.name());
  DORV_TRY_AS(s.rname, r.name());
  // The five numbers take 5 * 4 = 20 bytes. Since exactly that much is left before end, the reads
  // below cannot fail and their result is dropped.
  if (r.pos() + 20 != end) return dorv::Error("SOA data has the wrong length");
  (void)(r.u32(s.serial) && r.u32(s.refresh) && r.u32(s.retry) && r.u32(s.expire) && r.u32(s.minimum));
  return s;
}

dorv::Result<Record> read_record(Reader& r) {
  Record rec;
  DORV_TRY_AS(rec.name, r.name());
  std::uint16_t rdlen = 0;
  if (!r.u16(rec.type) || !r.u16(rec.klass) || !r.u32(rec.ttl) || !r.u16(rdlen))
    return dorv::Error("record header runs past the end of the message");
  if (r.left() < rdlen) return dorv::Error("record data runs past the end of the message");
  const std::size_t end = r.pos() + rdlen;
  std::span<const std::uint8_t> raw;
  // An address record with another data length falls through to RawData: it still decodes, but
  // write_record refuses it.
  if (rec.type == kTypeA && rdlen == 4) {
    (void)r.bytes(4, raw);
    Ipv4Bytes a;
    std::memcpy(a.data(), raw.data(), 4);
    rec.data = a;
  } else if (rec.type == kTypeAaaa && rdlen == 16) {
    (void)r.bytes(16, raw);
    Ipv6Bytes a;
    std::memcpy(a.data(), raw.data(), 16);
    rec.data = a;
  } else if (rec.type == kTypeSoa) {
    // The copy shares the whole message, because names in the SOA data may point back to anywhere
    // before it, and r stays put until the data has proved valid.
    Reader sub = r;
    auto soa = read_soa(sub, end);
    if (!soa.ok()) return std::move(soa).error().context("bad SOA record");
    if (sub.pos() != end) return dorv::Error("bad SOA record");
    r.seek(end);
    rec.data = std::move(*soa);
  } else {
    (void)r.bytes(rdlen, raw);
    // Data of other types is kept byte for byte; a compressed name within it is not expanded.
    rec.data = RawData(raw.begin(), raw.end());
  }
  return rec;
}

// Appends big-endian values and uncompressed names to out. After an error out may hold part of a
// record, so the buffer has to be thrown away, as encode does.
class Writer {
 public:
  void u8(std::uint8_t v) { out.push_back(v); }
  void u16(std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
  }
  void u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v >> 16));
    u16(static_cast<std::uint16_t>(v));
  }
  dorv::Result<void> name(const Name& n) {
    if (wire_size(n) > kMaxNameWire) return dorv::Error("name longer than 255 bytes");
    for (const auto& l : n.labels) {
      // An empty label would be written as a zero byte and end the name early, and a length above
      // 63 would set the bits that mark a pointer.
      if (l.empty() || l.size() > kMaxLabel) return dorv::Error("label of a bad length");
      u8(static_cast<std::uint8_t>(l.size()));
      out.insert(out.end(), l.begin(), l.end());
    }
    u8(0);
    return {};
  }
  std::vector<std::uint8_t> out;
};

// The alternative held in r.data must agree with r.type, so that a reader who goes by the type
// finds the layout it expects.
dorv::Result<void> write_record(Writer& w, const Record& r) {
  DORV_TRY(w.name(r.name));
  w.u16(r.type);
  w.u16(r.klass);
  w.u32(r.ttl);
  const std::size_t len_at = w.out.size();
  // The data length is not known yet; two zero bytes hold its place and are overwritten at the
  // end.
  w.u16(0);
  if (const auto* raw = std::get_if<RawData>(&r.data)) {
    if (r.type == kTypeA || r.type == kTypeAaaa || r.type == kTypeSoa)
      return dorv::Error("record data does not fit its type");
    if (raw->size() > kMaxMessage) return dorv::Error("record data too long");
    w.out.insert(w.out.end(), raw->begin(), raw->end());
  } else if (const auto* a = std::get_if<Ipv4Bytes>(&r.data)) {
    if (r.type != kTypeA) return dorv::Error("record data does not fit its type");
    w.out.insert(w.out.end(), a->begin(), a->end());
  } else if (const auto* a6 = std::get_if<Ipv6Bytes>(&r.data)) {
    if (r.type != kTypeAaaa) return dorv::Error("record data does not fit its type");
    w.out.insert(w.out.end(), a6->begin(), a6->end());
  } else {
    const auto& s = std::get<Soa>(r.data);
    if (r.type != kTypeSoa) return dorv::Error("record data does not fit its type");
    DORV_TRY(w.name(s.mname));
    DORV_TRY(w.name(s.rname));
    w.u32(s.serial);
    w.u32(s.refresh);
    w.u32(s.retry);
    w.u32(s.expire);
    w.u32(s.minimum);
  }
  // The 2 takes off the length field itself: for an A record the buffer has grown by 6 since
  // len_at, which gives 4.
  const std::size_t len = w.out.size() - len_at - 2;
  if (len > 0xFFFF) return dorv::Error("record data too long");
  w.out[len_at] = static_cast<std::uint8_t>(len >> 8);
  w.out[len_at + 1] = static_cast<std::uint8_t>(len);
  return {};
}

}  // namespace

// "a.b" and "a.b." give the same name and "." gives the root, which has no labels. A dot splits
// labels wherever it stands, as there is no escape syntax, and letter case is kept.
dorv::Result<Name> parse_name(std::string_view text) {
  Name n;
  if (text == ".") return n;
  if (text.empty()) return dorv::Error("empty name");
  if (text.back() == '.') text.remove_suffix(1);
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    const std::string_view label = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // For "a..b" the second round finds the next dot at start itself, so the label is empty.
    if (label.empty()) return dorv::Error("name `" + std::string(text) + "` has an empty label");
    if (label.size() > kMaxLabel) return dorv::Error("name `" + std::string(text) + "` has a label over 63 bytes");
    n.labels.emplace_back(label);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (wire_size(n) > kMaxNameWire) return dorv::Error("name longer than 255 bytes");
  return n;
}

// The text ends in a dot, also for the root. Label bytes are copied without escaping.
std::string to_text(const Name& name) {
  if (name.labels.empty()) return ".";
  std::string out;
  for (const auto& l : name.labels) {
    out += l;
    out += '.';
  }
  return out;
}

bool names_equal(const Name& a, const Name& b) {
  if (a.labels.size() != b.labels.size()) return false;
  for (std::size_t i = 0; i < a.labels.size(); ++i)
    if (!label_equal(a.labels[i], b.labels[i])) return false;
  return true;
}

// Compares whole labels from the right, ignoring ASCII case: x.a.b lies within a.b, xa.b does not.
// A name is within itself, and the root zone contains all names.
bool is_within(const Name& name, const Name& zone) {
  if (name.labels.size() < zone.labels.size()) return false;
  const std::size_t off = name.labels.size() - zone.labels.size();
  for (std::size_t i = 0; i < zone.labels.size(); ++i)
    if (!label_equal(name.labels[off + i], zone.labels[i])) return false;
  return true;
}

dorv::Result<Message> decode(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kMaxMessage) return dorv::Error("DNS message longer than 65535 bytes");
  Reader r(bytes);
  Message m;
  std::uint16_t flags = 0, qd = 0, an = 0, ns = 0, ar = 0;
  if (!r.u16(m.header.id) || !r.u16(flags) || !r.u16(qd) || !r.u16(an) || !r.u16(ns) || !r.u16(ar))
    return dorv::Error("DNS message shorter than its header");
  // For example, flags of 0x8583 give qr, aa, rd and ra set, opcode 0 and rcode 3.
  m.header.qr = flags & 0x8000;
  m.header.opcode = static_cast<std::uint8_t>((flags >> 11) & 0xF);
  m.header.aa = flags & 0x0400;
  m.header.tc = flags & 0x0200;
  m.header.rd = flags & 0x0100;
  m.header.ra = flags & 0x0080;
  m.header.z = flags & 0x0040;
  m.header.ad = flags & 0x0020;
  m.header.cd = flags & 0x0010;
  m.header.rcode = static_cast<std::uint8_t>(flags & 0xF);
  // Each question takes at least 5 bytes and each record 11: counts above that cannot be real.
  if (std::size_t{qd} * 5 + (std::size_t{an} + ns + ar) * 11 > r.left())
    return dorv::Error("DNS section counts exceed the message");
  for (std::uint16_t i = 0; i < qd; ++i) {
    Question q;
    auto n = r.name();
    if (!n.ok()) return std::move(n).error().context("bad question");
    q.name = std::move(*n);
    if (!r.u16(q.type) || !r.u16(q.klass)) return dorv::Error("question runs past the end of the message");
    m.questions.push_back(std::move(q));
  }
  // The order of the pairs is the order of the sections on the wire, and the single Reader depends
  // on it.
  for (auto [count, section] : {std::pair{an, &m.answers}, std::pair{ns, &m.authority}, std::pair{ar, &m.additional}}) {
    for (std::uint16_t i = 0; i < count; ++i) {
      auto rec = read_record(r);
      if (!rec.ok()) return std::move(rec).error().context("bad record");
      section->push_back(std::move(*rec));
    }
  }
  if (r.left() != 0) return dorv::Error("bytes after the last DNS record");
  return m;
}

dorv::Result<std::vector<std::uint8_t>> encode(const Message& m) {
  if (m.questions.size() > 0xFFFF || m.answers.size() > 0xFFFF || m.authority.size() > 0xFFFF ||
      m.additional.size() > 0xFFFF)
    return dorv::Error("too many DNS entries");
  Writer w;
  const Header& h = m.header;
  std::uint16_t flags = static_cast<std::uint16_t>((h.qr ? 0x8000 : 0) | ((h.opcode & 0xF) << 11) | (h.aa ? 0x0400 : 0) |
                                                   (h.tc ? 0x0200 : 0) | (h.rd ? 0x0100 : 0) | (h.ra ? 0x0080 : 0) |
                                                   (h.z ? 0x0040 : 0) | (h.ad ? 0x0020 : 0) | (h.cd ? 0x0010 : 0) |
                                                   (h.rcode & 0xF));
  w.u16(h.id);
  w.u16(flags);
  w.u16(static_cast<std::uint16_t>(m.questions.size()));
  w.u16(static_cast<std::uint16_t>(m.answers.size()));
  w.u16(static_cast<std::uint16_t>(m.authority.size()));
  w.u16(static_cast<std::uint16_t>(m.additional.size()));
  for (const auto& q : m.questions) {
    DORV_TRY(w.name(q.name));
    w.u16(q.type);
    w.u16(q.klass);
  }
  for (const auto* section : {&m.answers, &m.authority, &m.additional})
    for (const auto& r : *section) {
      DORV_TRY(write_record(w, r));
      // Checking after each record stops the buffer from growing far past the limit; the check
      // after the loops covers a message with questions alone.
      if (w.out.size() > kMaxMessage) return dorv::Error("DNS message longer than 65535 bytes");
    }
  if (w.out.size() > kMaxMessage) return dorv::Error("DNS message longer than 65535 bytes");
  return std::move(w.out);
}

}  // namespace dorv_net::dns
