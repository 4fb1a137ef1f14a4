// The strict JSON reader: one value to a positioned Document. The error texts and the positions
// they carry follow the conventions of the common streaming readers: syntax errors point at the
// offending byte, EOF errors at the end of the text.
#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <iterator>

#include "dorv/common/json.hpp"

namespace dorv::json {

namespace {
constexpr unsigned kDepthCeiling = 1024;

constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHigh = 0x8080808080808080ull;

inline uint64_t load8(const unsigned char* p) {
  uint64_t x;
  std::memcpy(&x, p, 8);
  return x;
}
// High bit set in every byte of x that equals b (exact for bytes below 0x80; callers also
// reject bytes with the high bit set, so the borrow cases do not matter).
inline uint64_t eq_bytes(uint64_t x, unsigned char b) {
  uint64_t y = x ^ (kOnes * b);
  return (y - kOnes) & ~y & kHigh;
}
// Non-zero when any of the 8 bytes is a quote, a backslash, a control byte or non-ASCII.
inline uint64_t string_stop(uint64_t x) {
  return eq_bytes(x, '"') | eq_bytes(x, '\\') | ((x - kOnes * 0x20) & ~x & kHigh) | (x & kHigh);
}

// Bytes the pre-scan acts on: 1 opens a container, 2 closes one, 3 separates, 4 starts a string.
constexpr std::array<unsigned char, 256> kScanClass = [] {
  std::array<unsigned char, 256> t{};
  t['['] = t['{'] = 1;
  t[']'] = t['}'] = 2;
  t[','] = 3;
  t['"'] = 4;
  return t;
}();

// Bytes inside a string: 0 plain ASCII, 1 ends the plain run (quote, backslash, control), 2 the
// lead of a multi-byte sequence.
constexpr std::array<unsigned char, 256> kStringClass = [] {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = 1;
  t['\\'] = 1;
  for (int c = 0x80; c < 256; ++c) t[c] = 2;
  return t;
}();

}  // namespace

class Parser {
 public:
  Parser(std::string_view s, const ParseOptions& o, Document& d)
      : s_(s), o_(o), d_(d), max_depth_(std::min(o.max_depth, kDepthCeiling)) {}

  Result<void> run() {
    d_.size_ = s_.size();
    prescan();
    bool ok = parse_root();
    if (!ok) return std::move(*err_);
    skip_ws();
    if (i_ < s_.size()) {
      d_.trailing_ = i_;
      if (!o_.allow_trailing) return d_.check_trailing();
    }
    return {};
  }

 private:
  // Error at the position after the first `consumed` bytes.
  bool fail_at(std::string msg, size_t consumed) {
    err_ = d_.error_at(std::move(msg), std::min(consumed, s_.size()));
    return false;
  }
  // Error pointing at the byte at i_ (or at the end).
  bool fail_peek(std::string msg) { return fail_at(std::move(msg), i_ + 1); }
  bool fail_eof(const char* msg) { return fail_at(msg, s_.size()); }

  void skip_ws() {
    if (i_ < s_.size() && static_cast<unsigned char>(s_[i_]) > ' ') return;
    while (i_ < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '\n') d_.newlines_.push_back(i_);
      else if (c != ' ' && c != '\t' && c != '\r') break;
      ++i_;
    }
  }

  bool tag_mode() const { return !o_.tag_member.empty(); }

  bool parse_root() {
    if (s_.size() >= 3 && static_cast<unsigned char>(s_[0]) == 0xEF &&
        static_cast<unsigned char>(s_[1]) == 0xBB && static_cast<unsigned char>(s_[2]) == 0xBF)
      return fail_peek("expected value");  // a byte-order mark is not JSON
    if (!parse_value(d_.root, tag_mode())) return false;
    if (tag_mode() && d_.root.type != Type::Object && d_.root.type != Type::Array) {
      std::string msg = "invalid type: " + describe(d_.root) + ", expected internally tagged enum ";
      msg += o_.tag_enum;
      return fail_at(std::move(msg), d_.root.end);
    }
    return true;
  }

  // The tag's value: a string, else an "invalid type … expected variant identifier" error at the
  // point where a streaming reader would notice it (before a container, after a scalar).
  bool parse_tag_value(Value& v) {
    skip_ws();
    if (i_ >= s_.size()) return fail_eof("EOF while parsing a value");
    char c = s_[i_];
    if (c == '[' || c == '{')
      return fail_at(std::string("invalid type: ") + (c == '[' ? "sequence" : "map") +
                         ", expected variant identifier",
                     i_);
    if (!parse_value(v, false)) return false;
    if (v.type != Type::String)
      return fail_at("invalid type: " + describe(v) + ", expected variant identifier", v.end);
    return true;
  }

  bool parse_value(Value& v, bool root_tagged) {
    skip_ws();
    if (i_ >= s_.size()) return fail_eof("EOF while parsing a value");
    v.begin = i_;
    switch (s_[i_]) {
      case 'n':
        if (!ident("null")) return false;
        v.type = Type::Null;
        break;
      case 't':
        if (!ident("true")) return false;
        v.type = Type::Bool;
        v.boolean_value = true;
        break;
      case 'f':
        if (!ident("false")) return false;
        v.type = Type::Bool;
        v.boolean_value = false;
        break;
      case '"':
        ++i_;
        v.type = Type::String;
        if (!string(v.str)) return false;
        break;
      case '[':
        if (!array(v, root_tagged)) return false;
        break;
      case '{':
        if (!object(v, root_tagged)) return false;
        break;
      default:
        if (s_[i_] == '-' || (s_[i_] >= '0' && s_[i_] <= '9')) {
          if (!number(v)) return false;
          break;
        }
        return fail_peek("expected value");
    }
    v.end = i_;
    return true;
  }

  bool ident(std::string_view word) {
    ++i_;
    for (size_t k = 1; k < word.size(); ++k) {
      if (i_ >= s_.size()) return fail_eof("EOF while parsing a value");
      if (s_[i_++] != word[k]) return fail_at("expected ident", i_);
    }
    return true;
  }

  bool enter() {
    if (++depth_ > max_depth_) return fail_peek("recursion limit exceeded");
    return true;
  }

  // Element count of the next container, from the pre-scan (0 when unknown).
  size_t take_hint() {
    size_t k = next_container_++;
    size_t hint = k < counts_.size() ? counts_[k] : 0;
    // Every element takes at least two bytes of what is left, whatever the scan counted.
    return std::min(hint, (s_.size() - i_) / 2 + 1);
  }

  // One quick pass that counts the elements of every container in opening order, so that each
  // container's vector is sized once and its elements are parsed in place. The counts are only
  // hints: for a malformed text they may be wrong, and the real parse reports the error.
  void prescan() {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(s_.data());
    const size_t n = s_.size();
    std::vector<uint32_t> open;
    for (size_t k = 0; k < n; ++k) {
      switch (kScanClass[p[k]]) {
        case 0:
          continue;
        case 1:  // [ {
          if (open.size() > max_depth_) return;  // the parse stops here too
          open.push_back(static_cast<uint32_t>(counts_.size()));
          counts_.push_back(1);  // elements = commas + 1 (empty containers never use it)
          continue;
        case 2:  // ] }
          if (open.empty()) return;
          open.pop_back();
          continue;
        case 3:  // ,
          if (open.empty()) return;
          ++counts_[open.back()];
          continue;
        default: {  // " : jump to the closing quote, one not preceded by an odd run of backslashes
          size_t q = k + 1;
          for (;;) {
            const void* f = q < n ? std::memchr(p + q, '"', n - q) : nullptr;
            if (!f) return;  // unterminated: the parse reports it
            size_t at = static_cast<size_t>(static_cast<const unsigned char*>(f) - p);
            size_t slashes = 0;
            while (at - slashes > k + 1 && p[at - 1 - slashes] == '\\') ++slashes;
            if (slashes % 2 == 0) {
              k = at;
              break;
            }
            q = at + 1;
          }
        }
      }
    }
  }

  bool array(Value& v, bool root_tagged) {
    if (!enter()) return false;
    size_t hint = take_hint();
    ++i_;
    v.type = Type::Array;
    skip_ws();
    if (i_ < s_.size() && s_[i_] == ']') {
      ++i_;
      --depth_;
      return true;
    }
    v.items.reserve(hint);
    for (;;) {
      if (i_ >= s_.size()) return fail_eof("EOF while parsing a list");
      // Parsing an element touches only that element's own vectors, so the reference holds.
      bool first = v.items.empty();
      Value& item = v.items.emplace_back();
      bool ok = (root_tagged && first) ? parse_tag_value(item) : parse_value(item, false);
      if (!ok) return false;
      skip_ws();
      if (i_ >= s_.size()) return fail_eof("EOF while parsing a list");
      char c = s_[i_];
      if (c == ',') {
        ++i_;
        skip_ws();
        if (i_ < s_.size() && s_[i_] == ']') return fail_peek("trailing comma");
        continue;
      }
      if (c == ']') {
        ++i_;
        --depth_;
        return true;
      }
      return fail_peek("expected `,` or `]`");
    }
  }

  bool object(Value& v, bool root_tagged) {
    if (!enter()) return false;
    size_t hint = take_hint();
    ++i_;
    v.type = Type::Object;
    skip_ws();
    if (i_ < s_.size() && s_[i_] == '}') {
      ++i_;
      --depth_;
      return true;
    }
    v.members.reserve(hint);
    bool tag_seen = false;
    for (;;) {
      if (i_ >= s_.size()) return fail_eof("EOF while parsing an object");
      if (s_[i_] != '"') return fail_peek("key must be a string");
      ++i_;
      Member& m = v.members.emplace_back();
      if (!string(m.name)) return false;
      skip_ws();
      m.name_end = i_;
      bool is_tag = root_tagged && m.name == o_.tag_member;
      if (is_tag) {
        if (tag_seen) return fail_at("duplicate field `" + m.name + "`", i_);
        tag_seen = true;
      }
      if (i_ >= s_.size()) return fail_eof("EOF while parsing an object");
      if (s_[i_] != ':') return fail_peek("expected `:`");
      ++i_;
      bool ok = is_tag ? parse_tag_value(m.value) : parse_value(m.value, false);
      if (!ok) return false;
      skip_ws();
      if (i_ >= s_.size()) return fail_eof("EOF while parsing an object");
      char c = s_[i_];
      if (c == ',') {
        ++i_;
        skip_ws();
        if (i_ < s_.size() && s_[i_] == '}') return fail_peek("trailing comma");
        continue;
      }
      if (c == '}') {
        ++i_;
        --depth_;
        return true;
      }
      return fail_peek("expected `,` or `}`");
    }
  }

  bool number(Value& v) {
    size_t start = i_;
    bool neg = false;
    if (s_[i_] == '-') {
      neg = true;
      ++i_;
    }
    if (i_ >= s_.size()) return fail_eof("EOF while parsing a value");
    size_t int_start = i_;
    if (s_[i_] == '0') {
      ++i_;
      if (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') return fail_peek("invalid number");
    } else if (s_[i_] >= '1' && s_[i_] <= '9') {
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    } else {
      return fail_peek("invalid number");
    }
    size_t int_end = i_;
    bool is_float = false;
    if (i_ < s_.size() && s_[i_] == '.') {
      is_float = true;
      ++i_;
      if (i_ >= s_.size()) return fail_eof("EOF while parsing a value");
      if (!(s_[i_] >= '0' && s_[i_] <= '9')) return fail_peek("invalid number");
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    }
    bool neg_exp = false;
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      is_float = true;
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) neg_exp = s_[i_++] == '-';
      if (i_ >= s_.size()) return fail_eof("EOF while parsing a value");
      if (!(s_[i_] >= '0' && s_[i_] <= '9')) return fail_peek("invalid number");
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    }
    v.type = Type::Number;
    if (!is_float) {
      uint64_t mag = 0;
      bool overflow = false;
      for (size_t k = int_start; k < int_end; ++k) {
        unsigned d = static_cast<unsigned>(s_[k] - '0');
        if (mag > (UINT64_MAX - d) / 10) {
          overflow = true;
          break;
        }
        mag = mag * 10 + d;
      }
      if (!overflow) {
        if (!neg) {
          v.number = NumberKind::Unsigned;
          v.u = mag;
          return true;
        }
        if (mag <= (uint64_t{1} << 63)) {
          v.number = NumberKind::Signed;
          v.i = mag == (uint64_t{1} << 63) ? INT64_MIN : -static_cast<int64_t>(mag);
          return true;
        }
      }
    }
    double d = 0;
    auto res = std::from_chars(s_.data() + start, s_.data() + i_, d);
    if (res.ec == std::errc::result_out_of_range) {
      if (!neg_exp) return fail_at("number out of range", i_);
      d = neg ? -0.0 : 0.0;  // underflow reads as zero
    } else if (res.ec != std::errc() || res.ptr != s_.data() + i_) {
      return fail_at("invalid number", i_);
    }
    v.number = NumberKind::Float;
    v.f = d;
    return true;
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool hex4(uint32_t& out) {
    if (s_.size() - i_ < 4) return fail_eof("EOF while parsing a string");
    out = 0;
    for (int k = 0; k < 4; ++k) {
      int h = hex(s_[i_]);
      ++i_;
      if (h < 0) return fail_at("invalid escape", i_);
      out = out * 16 + static_cast<uint32_t>(h);
    }
    return true;
  }

  static void put_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // Length of the valid UTF-8 sequence at i_ (a non-ASCII lead byte), or 0.
  size_t utf8_len() const {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s_[i_ + k]); };
    size_t left = s_.size() - i_;
    unsigned char c = b(0);
    auto cont = [&](size_t k) { return k < left && (b(k) & 0xC0) == 0x80; };
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
      if (!cont(1) || !cont(2)) return 0;
      if (c == 0xE0 && b(1) < 0xA0) return 0;   // overlong
      if (c == 0xED && b(1) >= 0xA0) return 0;  // surrogate
      return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
      if (!cont(1) || !cont(2) || !cont(3)) return 0;
      if (c == 0xF0 && b(1) < 0x90) return 0;   // overlong
      if (c == 0xF4 && b(1) >= 0x90) return 0;  // beyond U+10FFFF
      return 4;
    }
    return 0;
  }

  // After the opening quote; leaves i_ after the closing quote.
  bool string(std::string& out) {
    for (;;) {
      size_t run = i_;
      const unsigned char* p = reinterpret_cast<const unsigned char*>(s_.data());
      const size_t n_all = s_.size();
      while (i_ < n_all) {
        unsigned char cls = kStringClass[p[i_]];
        if (cls == 0) {
          // Long plain runs go eight bytes at a time; short texts (most keys) never pay for it.
          if ((++i_ - run) == 8)
            while (i_ + 8 <= n_all && !string_stop(load8(p + i_))) i_ += 8;
          continue;
        }
        if (cls == 1) break;
        size_t n = utf8_len();
        if (n == 0) return fail_peek("invalid unicode code point");
        i_ += n;
      }
      out.append(s_.data() + run, i_ - run);
      if (i_ >= s_.size()) return fail_eof("EOF while parsing a string");
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      ++i_;
      if (c == '"') return true;
      if (c < 0x20) return fail_at("control character (\\u0000-\\u001F) found while parsing a string", i_);
      // backslash
      if (i_ >= s_.size()) return fail_eof("EOF while parsing a string");
      char e = s_[i_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          uint32_t cp = 0;
          if (!hex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_at("invalid unicode code point", i_);
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i_ >= s_.size()) return fail_eof("EOF while parsing a string");
            if (s_[i_] != '\\') return fail_at("lone leading surrogate in hex escape", i_ + 1);
            ++i_;
            if (i_ >= s_.size()) return fail_eof("EOF while parsing a string");
            if (s_[i_] != 'u') return fail_at("unexpected end of hex escape", i_ + 1);
            ++i_;
            uint32_t lo = 0;
            if (!hex4(lo)) return false;
            if (lo < 0xDC00 || lo > 0xDFFF) return fail_at("invalid unicode code point", i_);
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          put_utf8(out, cp);
          break;
        }
        default:
          return fail_at("invalid escape", i_);
      }
    }
  }

  std::string_view s_;
  const ParseOptions& o_;
  Document& d_;
  unsigned max_depth_;
  unsigned depth_ = 0;
  size_t i_ = 0;
  std::optional<Error> err_;
  std::vector<uint32_t> counts_;  // element counts per container, in opening order
  size_t next_container_ = 0;
};

Result<Document> parse(std::string_view text, const ParseOptions& options) {
  Document doc;
  Parser p(text, options, doc);
  auto r = p.run();
  if (!r) return std::move(r).error();
  return doc;
}

Pos Document::position(size_t offset) const {
  // Line feeds before `offset`.
  auto it = std::lower_bound(newlines_.begin(), newlines_.end(), offset);
  size_t n = static_cast<size_t>(it - newlines_.begin());
  Pos p;
  p.line = static_cast<uint32_t>(1 + n);
  size_t line_start = n == 0 ? 0 : newlines_[n - 1] + 1;
  p.column = static_cast<uint32_t>(offset - line_start);
  return p;
}

Error Document::error_at(std::string message, size_t offset) const {
  Pos p = position(offset);
  message += " at line ";
  message += std::to_string(p.line);
  message += " column ";
  message += std::to_string(p.column);
  return Error(std::move(message));
}

Result<void> Document::check_trailing() const {
  if (trailing_ == SIZE_MAX) return {};
  return error_at("trailing characters", trailing_ + 1);
}

}  // namespace dorv::json
