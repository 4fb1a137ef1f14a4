// Values, the record-mapping core and the writer of the strict JSON layer.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "dorv/common/json.hpp"

namespace dorv::json {

// ---- values

Value Value::boolean(bool b) {
  Value v;
  v.type = Type::Bool;
  v.boolean_value = b;
  return v;
}
Value Value::u64(uint64_t x) {
  Value v;
  v.type = Type::Number;
  v.number = NumberKind::Unsigned;
  v.u = x;
  return v;
}
// Non-negative input is stored as Unsigned, so i64(5) and u64(5) give the same representation and
// Signed from this factory means a negative number.
Value Value::i64(int64_t x) {
  if (x >= 0) return u64(static_cast<uint64_t>(x));
  Value v;
  v.type = Type::Number;
  v.number = NumberKind::Signed;
  v.i = x;
  return v;
}
Value Value::f64(double x) {
  Value v;
  v.type = Type::Number;
  v.number = NumberKind::Float;
  v.f = x;
  return v;
}
Value Value::string(std::string s) {
  Value v;
  v.type = Type::String;
  v.str = std::move(s);
  return v;
}
Value Value::array(std::vector<Value> items) {
  Value v;
  v.type = Type::Array;
  v.items = std::move(items);
  return v;
}
Value Value::object() {
  Value v;
  v.type = Type::Object;
  return v;
}

// Scans linearly because parsed members stay in text order, and returns the first match when a
// name is repeated. The pointer goes into members, so a later set that inserts can invalidate it.
const Value* Value::find(std::string_view name) const {
  for (const Member& m : members)
    if (m.name == name) return &m.value;
  return nullptr;
}

// Inserts at the lower bound, or replaces the value when the name exists. The binary search needs
// members already in byte order of their names, which holds for an object built only through set.
Value& Value::set(std::string name, Value v) {
  type = Type::Object;
  auto it = std::lower_bound(members.begin(), members.end(), name,
                             [](const Member& m, const std::string& n) { return m.name < n; });
  if (it != members.end() && it->name == name) {
    it->value = std::move(v);
  } else {
    Member m;
    m.name = std::move(name);
    m.value = std::move(v);
    members.insert(it, std::move(m));
  }
  return *this;
}

Value& Value::push(Value v) {
  type = Type::Array;
  items.push_back(std::move(v));
  return *this;
}

namespace {

std::string format_float(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  std::string s(buf, r.ptr);
  // "1e+19" -> "1e19", and integral values keep a decimal point ("1.0").
  if (auto e = s.find('e'); e != std::string::npos) {
    std::string mant = s.substr(0, e);
    std::string exp = s.substr(e + 1);
    bool neg = !exp.empty() && exp[0] == '-';
    // to_chars writes an exponent sign and at least two digits, so the sign is saved in neg and
    // dropped here before zeros are stripped: "1e-07" becomes "1e-7".
    if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) exp.erase(0, 1);
    while (exp.size() > 1 && exp[0] == '0') exp.erase(0, 1);
    return mant + "e" + (neg ? "-" : "") + exp;
  }
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

}  // namespace

namespace detail {
void debug_string_value(std::string& out, std::string_view s) {
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}
}  // namespace detail

std::string describe(const Value& v) {
  switch (v.type) {
    case Type::Null: return "null";
    case Type::Bool: return v.boolean_value ? "boolean `true`" : "boolean `false`";
    case Type::Number:
      switch (v.number) {
        case NumberKind::Unsigned: return "integer `" + std::to_string(v.u) + "`";
        case NumberKind::Signed: return "integer `" + std::to_string(v.i) + "`";
        case NumberKind::Float: return "floating point `" + format_float(v.f) + "`";
      }
      break;
    case Type::String: {
      std::string out = "string ";
      detail::debug_string_value(out, v.str);
      return out;
    }
    case Type::Array: return "sequence";
    case Type::Object: return "map";
  }
  // Reached only when type or number holds something outside the listed enumerators.
  return "value";
}

namespace {
// "`a`, `b` or `c`"
std::string tag_list(std::span<const std::string_view> tags) {
  std::string out;
  for (size_t i = 0; i < tags.size(); ++i) {
    if (i) out += i + 1 == tags.size() ? " or " : ", ";
    out += "`";
    out.append(tags[i]);
    out += "`";
  }
  return out;
}
}  // namespace

Result<size_t> read_enum_tag(const Document& doc, std::string_view tag_key, std::span<const std::string_view> tags,
                             std::string_view enum_name) {
  const Value& root = doc.root;
  if (root.type != Type::Object)
    return doc.error_at("invalid type: " + describe(root) + ", expected internally tagged enum " +
                            std::string(enum_name),
                        root.begin);
  const Value* tag = nullptr;
  // Scans every member before judging the tag, so a repeated tag is reported ahead of a wrong type
  // or an unknown variant.
  for (const Member& m : root.members) {
    if (m.name != tag_key) continue;
    if (tag) return doc.error_at("duplicate field `" + std::string(tag_key) + "`", m.name_end);
    tag = &m.value;
  }
  if (!tag) return doc.error_at("missing field `" + std::string(tag_key) + "`", root.end);
  if (tag->type != Type::String)
    return doc.error_at("invalid type: " + describe(*tag) + ", expected variant identifier", tag->end);
  for (size_t i = 0; i < tags.size(); ++i)
    if (tags[i] == tag->str) return i;
  return doc.error_at("unknown variant `" + tag->str + "`, expected one of " + tag_list(tags), tag->end);
}

// ---- reader

bool Reader::fail(std::string message, size_t offset) {
  // The first failure wins, so an outer reader that fails afterwards cannot replace the more
  // precise inner message. Without a document the offset is dropped. The constant false lets
  // callers write `return fail(...)`.
  if (!error_) error_ = doc_ ? doc_->error_at(std::move(message), offset) : Error(std::move(message));
  return false;
}

bool Reader::invalid_type(const Value& found, std::string_view expected) {
  std::string msg = "invalid type: " + describe(found) + ", expected ";
  msg += expected;
  // A container is reported where it opens, a scalar just after its last byte, as the parser does
  // for a tag of the wrong type.
  bool container = found.type == Type::Array || found.type == Type::Object;
  return fail(std::move(msg), container ? found.begin : found.end);
}

bool Reader::invalid_value(const Value& found, std::string_view expected) {
  std::string msg = "invalid value: " + describe(found) + ", expected ";
  msg += expected;
  return fail(std::move(msg), found.end);
}

// Moves the stored error out and clears it, so the reader can record a new one. The generic text
// covers a read that returned false without calling fail.
Error Reader::take_error() {
  Error e = error_ ? std::move(*error_) : Error("invalid JSON value");
  error_.reset();
  return e;
}

namespace detail {

std::string element_count(size_t n) {
  return std::to_string(n) + (n == 1 ? " element" : " elements");
}

bool read_fields(Reader& r, const Value& v, std::span<const FieldSlot> slots,
                 std::string_view expecting, std::string_view name) {
  // A record may also be written as an array, whose items are then matched to the slots by
  // position.
  if (v.type == Type::Array) return read_field_items(r, v.items, v.end, slots, expecting, name);
  if (v.type != Type::Object) return r.invalid_type(v, std::string(expecting) + std::string(name));
  // Indexed by slot number, so a record must not have more than kMaxFields slots.
  std::array<bool, kMaxFields> seen{};
  for (const Member& m : v.members) {
    size_t k = 0;
    while (k < slots.size() && slots[k].name != m.name) ++k;
    if (k == slots.size()) continue;  // not a member of this record
    if (seen[k]) return r.fail("duplicate field `" + m.name + "`", m.name_end);
    seen[k] = true;
    // Values go straight into their targets, so a failure further on leaves the earlier fields
    // already written.
    if (!slots[k].read(r, m.value, slots[k].target)) return false;
  }
  for (size_t k = 0; k < slots.size(); ++k) {
    // An absent field that is not Required is skipped without touching its target, which keeps
    // whatever value it had before.
    if (!seen[k] && slots[k].mode == FieldMode::Required) {
      std::string msg = "missing field `";
      msg += slots[k].name;
      msg += "`";
      return r.fail(std::move(msg), v.end);
    }
  }
  return true;
}

bool read_field_items(Reader& r, std::span<const Value> items, size_t end_offset,
                      std::span<const FieldSlot> slots, std::string_view expecting,
                      std::string_view name) {
  for (size_t k = 0; k < slots.size(); ++k) {
    if (k >= items.size()) {
      // A short array is accepted as long as the slots it does not reach are not Required. With 2
      // items and 3 Required slots, k = 2 fails with "invalid length 2" and "with 3 elements".
      if (slots[k].mode != FieldMode::Required) continue;
      std::string msg = "invalid length " + std::to_string(items.size()) + ", expected ";
      msg += expecting;
      msg += name;
      msg += " with ";
      msg += element_count(slots.size());
      return r.fail(std::move(msg), end_offset);
    }
    if (!slots[k].read(r, items[k], slots[k].target)) return false;
  }
  if (items.size() > slots.size()) {
    // With positions available, the error points at the first surplus item; the + 1 is there
    // because offsets count bytes consumed, so the column lands on that item's first byte.
    if (r.positioned()) return r.fail("trailing characters", items[slots.size()].begin + 1);
    return r.fail("invalid length " + std::to_string(items.size()) + ", expected " +
                      element_count(slots.size()) + " in sequence",
                  end_offset);
  }
  return true;
}

namespace {
// Two names give "`a` or `b`", three give "one of `a`, `b`, `c`", unlike tag_list, which puts "or"
// before the last.
std::string one_of(std::span<const std::string_view> names) {
  std::string out;
  auto q = [&](std::string_view n) {
    out += '`';
    out.append(n);
    out += '`';
  };
  if (names.size() == 1) {
    q(names[0]);
  } else if (names.size() == 2) {
    q(names[0]);
    out += " or ";
    q(names[1]);
  } else {
    out += "one of ";
    for (size_t k = 0; k < names.size(); ++k) {
      if (k) out += ", ";
      q(names[k]);
    }
  }
  return out;
}
}  // namespace

// Accepts a variant as "x", {"x": null} or {"x": {}}, and sets index only on success.
bool read_enum(Reader& r, const Value& v, std::span<const std::string_view> names, bool catch_all,
               size_t& index) {
  const std::string* name = nullptr;
  const Value* payload = nullptr;
  size_t name_offset = v.end;
  if (v.type == Type::String) {
    name = &v.str;
  } else if (v.type == Type::Object) {
    if (v.members.size() != 1) return r.fail("invalid value: map, expected map with a single key", v.end);
    name = &v.members[0].name;
    payload = &v.members[0].value;
    name_offset = v.members[0].name_end;
  } else {
    return r.invalid_type(v, "string or map");
  }
  size_t k = 0;
  while (k < names.size() && names[k] != *name) ++k;
  if (k == names.size()) {
    if (!catch_all) {
      return r.fail("unknown variant `" + *name + "`, expected " + one_of(names), name_offset);
    }
    // With catch_all the last name stands for every unknown one, so names must not be empty.
    k = names.size() - 1;
  }
  // Variants carry no data here, so a payload other than null or {} is rejected, even for a name
  // taken by catch_all.
  if (payload && !payload->is_null() &&
      !(payload->type == Type::Object && payload->members.empty()))
    return r.invalid_type(*payload, "unit");
  index = k;
  return true;
}

}  // namespace detail

// ---- writer

void escape_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  // Start of the stretch not yet copied. Plain bytes are appended in one piece when an escape or
  // the end is reached: for a"b, "a" is flushed at k = 1 and run moves to 2.
  size_t run = 0;
  for (size_t k = 0; k < s.size(); ++k) {
    unsigned char c = static_cast<unsigned char>(s[k]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, k - run);
    run = k + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default: {
        char buf[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out.append(buf, 6);
      }
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

void Writer::newline_indent(size_t depth) {
  out_ += '\n';
  out_.append(depth * 2, ' ');
}

// Writes the separator a value or key needs. first_ is a stack with one character per open
// container, '1' until its first entry is written, and its size is the nesting depth. A value
// right after its key needs neither comma nor indent.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (first_.empty()) return;  // top level
  if (first_.back() == '1') {
    first_.back() = '0';
  } else {
    out_ += ',';
  }
  if (pretty_) newline_indent(first_.size());
}

void Writer::null() {
  before_value();
  out_ += "null";
}
void Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}
void Writer::u64(uint64_t v) {
  before_value();
  char buf[24];
  // The longest 64-bit integers take 20 characters, so the buffer cannot run out and the error
  // code needs no check.
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}
void Writer::i64(int64_t v) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}
void Writer::f64(double v) {
  // JSON has no NaN or infinity, so they become null. This comes ahead of before_value because
  // null() calls it itself, and a second call would add a stray comma.
  if (!std::isfinite(v)) {
    null();
    return;
  }
  before_value();
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  out_.append(s);
  // Keeps integral floats recognisable as floats: 3.0 is formatted as "3" and written "3.0", which
  // the parser reads back as Float, not Unsigned.
  if (s.find_first_of(".e") == std::string_view::npos) out_ += ".0";
}
void Writer::string(std::string_view s) {
  before_value();
  escape_string(out_, s);
}
void Writer::begin_object() {
  before_value();
  out_ += '{';
  // Pushed after before_value, which must still see the parent's entry to place the comma.
  first_ += '1';
}
void Writer::key(std::string_view name) {
  // The key takes the member's comma and indent; after_key_ then stops the following value from
  // adding its own.
  before_value();
  escape_string(out_, name);
  out_ += pretty_ ? ": " : ":";
  after_key_ = true;
}
void Writer::end_object() {
  // Read before the pop discards it. An empty object stays "{}" even in pretty mode; otherwise the
  // popped depth aligns the brace with the line that opened it. Each call needs a matching
  // begin_object, since the stack must not be empty.
  bool empty = first_.back() == '1';
  first_.pop_back();
  if (pretty_ && !empty) newline_indent(first_.size());
  out_ += '}';
}
void Writer::begin_array() {
  before_value();
  out_ += '[';
  first_ += '1';
}
void Writer::end_array() {
  bool empty = first_.back() == '1';
  first_.pop_back();
  if (pretty_ && !empty) newline_indent(first_.size());
  out_ += ']';
}

// Recurses through the tree, writing members in stored order: text order for a parsed object, name
// order for one built with set.
void Writer::value(const Value& v) {
  switch (v.type) {
    case Type::Null: null(); break;
    case Type::Bool: boolean(v.boolean_value); break;
    case Type::Number:
      if (v.number == NumberKind::Unsigned) u64(v.u);
      else if (v.number == NumberKind::Signed) i64(v.i);
      else f64(v.f);
      break;
    case Type::String: string(v.str); break;
    case Type::Array:
      begin_array();
      for (const Value& item : v.items) value(item);
      end_array();
      break;
    case Type::Object:
      begin_object();
      for (const Member& m : v.members) {
        key(m.name);
        value(m.value);
      }
      end_object();
      break;
  }
}

}  // namespace dorv::json
