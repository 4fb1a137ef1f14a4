// The project's strict JSON layer: a reader to a positioned document, a small serde-like mapping
// between documents and typed records, and a writer (compact or two-space pretty).
//
// Usage:
//
//   struct Config {
//     std::string relay_url;
//     std::string api_token;
//     std::optional<std::string> email;        // optional member: absent/null reads as none,
//     std::vector<std::string> tags;           //   and none is left out on write
//     static constexpr std::string_view json_name = "Config";
//     template <class F, class S> static void json_fields(F& f, S& s) {
//       f("relay_url", s.relay_url);          // required (missing: "missing field `relay_url`")
//       f.secret("api_token", s.api_token);   // required, hidden by debug_string
//       f("email", s.email);                  // optional because it is a std::optional
//       f.or_default("tags", s.tags);         // absent: keeps the default value
//     }
//   };
//
//   dorv::Result<Config> c = dorv::json::from_str<Config>(text);   // errors "… at line L column C"
//   std::string body = dorv::json::to_string(*c);                  // compact, declared order
//   std::string file = dorv::json::to_string_pretty(*c);           // 2-space indent, no final newline
//
//   enum class Role { Agent, Operator };
//   template <> struct dorv::json::EnumNames<Role> {
//     static constexpr std::array<std::string_view, 2> names{"agent", "operator"};
//     static constexpr bool catch_all = false;   // true: any other text reads as the LAST value
//   };
//
//   // Free-form bodies: Value::set keeps members in ascending byte order of their names.
//   auto v = dorv::json::Value::object();
//   v.set("name", dorv::json::Value::string("x"));
//   v.set("enabled", dorv::json::Value::boolean(true));
//   dorv::json::to_string(v);   // {"enabled":true,"name":"x"}
//
// Reading rules: member names match exactly; unknown members are skipped; a declared member given
// twice fails ("duplicate field `x`"); a missing required member fails ("missing field `x`"); null
// reads like absence for optional members; a record may also be written as an array of its
// members in declared order; only whitespace may follow the top-level value; no BOM; nesting is
// bounded (ParseOptions::max_depth). The parser is recursive but never deeper than that bound.
//
// Positions: a Reader built over a Document appends " at line L column C" to mapping errors (the
// file and API-reply readers); a Reader built without one gives bare messages (the control-message
// members, which are read after the envelope).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "dorv/common/error.hpp"

namespace dorv::json {

enum class Type : uint8_t { Null, Bool, Number, String, Array, Object };
// How a number was written: an integer that fits u64, a negative integer that fits i64, or
// anything else (fraction, exponent, or an integer out of both ranges).
enum class NumberKind : uint8_t { Unsigned, Signed, Float };

struct Member;

// One JSON value with the byte offsets of its first byte (`begin`) and of the byte after its last
// (`end`) in the parsed text. Values built in code carry offsets 0.
struct Value {
  Type type = Type::Null;
  NumberKind number = NumberKind::Unsigned;
  bool boolean_value = false;
  union {
    uint64_t u = 0;
    int64_t i;
    double f;
  };
  std::string str;               // Type::String
  std::vector<Value> items;      // Type::Array
  std::vector<Member> members;   // Type::Object, in document order (or sorted, see set)
  size_t begin = 0;
  size_t end = 0;

  // Special members are defined after Member is complete.
  Value();
  ~Value();
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;

  static Value null();
  static Value boolean(bool b);
  static Value u64(uint64_t v);
  static Value i64(int64_t v);   // non-negative values are stored as Unsigned
  static Value f64(double v);
  static Value string(std::string s);
  static Value array(std::vector<Value> items = {});
  static Value object();

  bool is_null() const { return type == Type::Null; }
  // The first member with that name, or nullptr.
  const Value* find(std::string_view name) const;
  // Inserts or replaces a member, keeping members in ascending byte order of their names.
  Value& set(std::string name, Value v);
  Value& push(Value v);
};

struct Member {
  std::string name;
  Value value;
  size_t name_end = 0;  // offset after the name's closing quote and the whitespace after it
};

inline Value::Value() = default;
inline Value::~Value() = default;
inline Value::Value(const Value&) = default;
inline Value::Value(Value&&) noexcept = default;
inline Value& Value::operator=(const Value&) = default;
inline Value& Value::operator=(Value&&) noexcept = default;
inline Value Value::null() { return Value{}; }

// A line/column pair as error texts print it: lines from 1, columns counted in bytes from 0 (the
// column of an offset is the number of bytes before it on its line).
struct Pos {
  uint32_t line = 1;
  uint32_t column = 0;
};

struct ParseOptions {
  // Deepest nesting of arrays and objects that is accepted (the outermost container is level 1);
  // one more level gives "recursion limit exceeded". At most 1024.
  unsigned max_depth = 128;
  // false: text after the value (other than whitespace) fails the parse. true: the caller checks
  // it later with Document::check_trailing (so mapping errors come first).
  bool allow_trailing = false;
  // Internally tagged reading: when set, the top-level value must be an object or array, the tag
  // member (or the array's first element) must be a string, and a second tag member fails as soon
  // as its name is read; the errors name `tag_enum`.
  std::string_view tag_member;
  std::string_view tag_enum;
};

class Document {
 public:
  Value root;

  // Position of a byte offset ("position after the bytes before it").
  Pos position(size_t offset) const;
  // `message` followed by " at line L column C" for that offset.
  Error error_at(std::string message, size_t offset) const;
  // "trailing characters at line L column C" when non-whitespace follows the value.
  Result<void> check_trailing() const;
  size_t size() const { return size_; }

 private:
  friend class Parser;
  std::vector<size_t> newlines_;  // offsets of every line feed (they only occur in whitespace)
  size_t size_ = 0;
  size_t trailing_ = SIZE_MAX;    // offset of the first non-whitespace byte after the value
};

Result<Document> parse(std::string_view text, const ParseOptions& options = {});

// serde-style description of a found value inside "invalid type" texts: "null", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"a\"", "sequence", "map".
std::string describe(const Value& v);

// The tag of an internally tagged enum (the line messages of the helper and the control pipe):
// the root must be an object holding `tag_key` once, as a string that names one of `tags`. Its
// index among `tags`, or the serde-style error at the offending place.
Result<size_t> read_enum_tag(const Document& doc, std::string_view tag_key, std::span<const std::string_view> tags,
                             std::string_view enum_name);

// ---------------------------------------------------------------------------------------------
// Mapping documents to records.

// Carries the first mapping error and, when built over a document, the positions for its text.
class Reader {
 public:
  Reader() = default;
  explicit Reader(const Document* doc) : doc_(doc) {}

  bool positioned() const { return doc_ != nullptr; }
  // Records `message` (with the position of `offset` when positioned) and returns false.
  bool fail(std::string message, size_t offset);
  // "invalid type: {found}, expected {expected}"; positioned after a scalar, before a container.
  bool invalid_type(const Value& found, std::string_view expected);
  // "invalid value: {found}, expected {expected}", positioned after the value.
  bool invalid_value(const Value& found, std::string_view expected);
  bool failed() const { return error_.has_value(); }
  Error take_error();

 private:
  const Document* doc_ = nullptr;
  std::optional<Error> error_;
};

template <class T, class Enable = void>
struct Codec;  // static bool read(Reader&, const Value&, T&); static void write(Writer&, const T&);

// Specialise for an enumeration: `names` in enumerator order (enumerator i has text names[i]); with
// `catch_all` true, any other text reads as the last enumerator (whose text is written back).
template <class E>
struct EnumNames;

class Writer {
 public:
  explicit Writer(std::string& out, bool pretty = false) : out_(out), pretty_(pretty) {}
  void null();
  void boolean(bool b);
  void u64(uint64_t v);
  void i64(int64_t v);
  void f64(double v);  // NaN and infinities are written as null
  void string(std::string_view s);
  void begin_object();
  void key(std::string_view name);
  void end_object();
  void begin_array();
  void end_array();
  void value(const Value& v);  // members in the value's own order

 private:
  void before_value();
  void newline_indent(size_t depth);
  std::string& out_;
  bool pretty_;
  bool after_key_ = false;
  std::string first_;  // one flag per open container: '1' while it holds no element yet
};

// Appends the JSON string form of `s`: \" \\ \b \t \n \f \r, other bytes below 0x20 as \u00xx
// (lower-case hex); nothing else is escaped.
void escape_string(std::string& out, std::string_view s);

namespace detail {

enum class FieldMode : uint8_t { Required, Optional, Default };

struct FieldSlot {
  std::string_view name;
  bool (*read)(Reader&, const Value&, void*);
  void* target;
  FieldMode mode;
};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
bool read_slot(Reader& r, const Value& v, void* target) {
  return Codec<T>::read(r, v, *static_cast<T*>(target));
}

constexpr size_t kMaxFields = 32;

struct SlotCollector {
  std::array<FieldSlot, kMaxFields> slots;  // filled up to `count`
  size_t count = 0;
  template <class M>
  void add(std::string_view name, M& m, FieldMode mode) {
    if (count == kMaxFields) __builtin_trap();  // a record type with too many members
    slots[count++] = FieldSlot{name, &read_slot<M>, &m, mode};
  }
  template <class M>
  void operator()(std::string_view name, M& m) {
    add(name, m, is_optional<M>::value ? FieldMode::Optional : FieldMode::Required);
  }
  template <class M>
  void or_default(std::string_view name, M& m) { add(name, m, FieldMode::Default); }
  template <class M>
  void secret(std::string_view name, M& m) { (*this)(name, m); }
};

struct FieldWriter {
  Writer& w;
  template <class M>
  void operator()(std::string_view name, const M& m) {
    if constexpr (is_optional<M>::value) {
      if (!m) return;
    }
    w.key(name);
    Codec<M>::write(w, m);
  }
  template <class M>
  void or_default(std::string_view name, const M& m) { (*this)(name, m); }
  template <class M>
  void secret(std::string_view name, const M& m) { (*this)(name, m); }
};

// The record is named in errors by `expecting` followed by `name` ("struct " "ServiceInfo").
bool read_fields(Reader& r, const Value& v, std::span<const FieldSlot> slots,
                 std::string_view expecting, std::string_view name);
bool read_field_items(Reader& r, std::span<const Value> items, size_t end_offset,
                      std::span<const FieldSlot> slots, std::string_view expecting,
                      std::string_view name);
bool read_enum(Reader& r, const Value& v, std::span<const std::string_view> names, bool catch_all,
               size_t& index);
std::string element_count(size_t n);  // "1 element", "4 elements"

template <class T>
concept Record = requires { T::json_name; };

template <class T>
concept Enumeration = std::is_enum_v<T> && requires { EnumNames<T>::names; };

}  // namespace detail

// Debug rendering of a type: static void render(std::string&, const T&). Specialise it for types
// whose fields are declared outside the type.
template <class T>
struct Debug;

namespace detail {

struct FieldDebug {
  std::string& out;
  bool first = true;
  template <class M>
  void field(std::string_view name, const M& m, bool hide) {
    out += first ? " " : ", ";
    first = false;
    out.append(name);
    out += ": ";
    if (hide) {
      out += "<redacted>";
      return;
    }
    Debug<M>::render(out, m);
  }
  template <class M>
  void operator()(std::string_view name, const M& m) { field(name, m, false); }
  template <class M>
  void or_default(std::string_view name, const M& m) { field(name, m, false); }
  template <class M>
  void secret(std::string_view name, const M& m) { field(name, m, true); }
};

void debug_string_value(std::string& out, std::string_view s);

}  // namespace detail

// Reads a record from an object or from an array of its members in declared order; `expecting`
// followed by `name` names it in errors ("struct ServiceInfo"). Usable for types whose
// expectation text is special (the variants of a tagged message). `Fields` (default: T itself)
// supplies json_fields for types declared elsewhere.
template <class Fields = void, class T>
bool read_record(Reader& r, const Value& v, T& out, std::string_view expecting,
                 std::string_view name = {}) {
  detail::SlotCollector c;
  std::conditional_t<std::is_void_v<Fields>, T, Fields>::json_fields(c, out);
  return detail::read_fields(r, v, std::span<const detail::FieldSlot>(c.slots.data(), c.count),
                             expecting, name);
}

// Reads a record from a run of array elements (for example the elements after a tag).
template <class Fields = void, class T>
bool read_record_items(Reader& r, std::span<const Value> items, size_t end_offset, T& out,
                       std::string_view expecting, std::string_view name = {}) {
  detail::SlotCollector c;
  std::conditional_t<std::is_void_v<Fields>, T, Fields>::json_fields(c, out);
  return detail::read_field_items(r, items, end_offset,
                                  std::span<const detail::FieldSlot>(c.slots.data(), c.count),
                                  expecting, name);
}

// Writes the record's members (declared order, optional members without a value left out) into
// an object that the caller has begun.
template <class Fields = void, class T>
void write_fields(Writer& w, const T& v) {
  detail::FieldWriter fw{w};
  std::conditional_t<std::is_void_v<Fields>, T, Fields>::json_fields(fw, v);
}

// Renders `Name { member: value, … }` for T with the fields of `Fields`.
template <class Fields, class T>
void debug_fields(std::string& out, std::string_view name, const T& v) {
  out.append(name);
  out += " {";
  detail::FieldDebug fd{out};
  Fields::json_fields(fd, v);
  out += fd.first ? "}" : " }";
}

// ---- codecs of the basic types

template <>
struct Codec<bool> {
  static bool read(Reader& r, const Value& v, bool& out) {
    if (v.type != Type::Bool) return r.invalid_type(v, "a boolean");
    out = v.boolean_value;
    return true;
  }
  static void write(Writer& w, bool b) { w.boolean(b); }
};

template <>
struct Codec<std::string> {
  static bool read(Reader& r, const Value& v, std::string& out) {
    if (v.type != Type::String) return r.invalid_type(v, "a string");
    out = v.str;
    return true;
  }
  static void write(Writer& w, const std::string& s) { w.string(s); }
};

namespace detail {
template <class T>
constexpr std::string_view int_name() {
  if constexpr (std::is_same_v<T, uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, uint64_t>) return "u64";
  else if constexpr (std::is_same_v<T, int8_t>) return "i8";
  else if constexpr (std::is_same_v<T, int16_t>) return "i16";
  else if constexpr (std::is_same_v<T, int32_t>) return "i32";
  else return "i64";
}
}  // namespace detail

// Integers: a JSON number without fraction or exponent within the type's range. Out of range:
// "invalid value: integer `N`, expected u16"; a fraction, exponent or other type: "invalid type".
template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                 !std::is_same_v<T, char>>> {
  static bool read(Reader& r, const Value& v, T& out) {
    constexpr auto name = detail::int_name<T>();
    if (v.type != Type::Number || v.number == NumberKind::Float) return r.invalid_type(v, name);
    if (v.number == NumberKind::Unsigned) {
      if (v.u > static_cast<uint64_t>(std::numeric_limits<T>::max()))
        return r.invalid_value(v, name);
      out = static_cast<T>(v.u);
      return true;
    }
    if constexpr (std::is_unsigned_v<T>) {
      if (v.i < 0) return r.invalid_value(v, name);
      out = static_cast<T>(v.i);
    } else {
      if (v.i < static_cast<int64_t>(std::numeric_limits<T>::min())) return r.invalid_value(v, name);
      out = static_cast<T>(v.i);
    }
    return true;
  }
  static void write(Writer& w, T v) {
    if constexpr (std::is_unsigned_v<T>) w.u64(v);
    else w.i64(v);
  }
};

template <>
struct Codec<double> {
  static bool read(Reader& r, const Value& v, double& out) {
    if (v.type != Type::Number) return r.invalid_type(v, "f64");
    out = v.number == NumberKind::Float ? v.f
          : v.number == NumberKind::Unsigned ? static_cast<double>(v.u)
                                             : static_cast<double>(v.i);
    return true;
  }
  static void write(Writer& w, double d) { w.f64(d); }
};

template <>
struct Codec<Value> {
  static bool read(Reader&, const Value& v, Value& out) {
    out = v;
    return true;
  }
  static void write(Writer& w, const Value& v) { w.value(v); }
};

template <class T>
struct Codec<std::optional<T>> {
  static bool read(Reader& r, const Value& v, std::optional<T>& out) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    T t{};
    if (!Codec<T>::read(r, v, t)) return false;
    out = std::move(t);
    return true;
  }
  // Only reached when a value is present (the field writer leaves out empty optionals).
  static void write(Writer& w, const std::optional<T>& v) {
    if (v) Codec<T>::write(w, *v);
    else w.null();
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static bool read(Reader& r, const Value& v, std::vector<T>& out) {
    if (v.type != Type::Array) return r.invalid_type(v, "a sequence");
    out.clear();
    out.reserve(v.items.size());
    for (const Value& item : v.items) {
      T t{};
      if (!Codec<T>::read(r, item, t)) return false;
      out.push_back(std::move(t));
    }
    return true;
  }
  static void write(Writer& w, const std::vector<T>& v) {
    w.begin_array();
    for (const T& t : v) Codec<T>::write(w, t);
    w.end_array();
  }
};

// A map from text keys: written in ascending byte order of its keys; a key given twice fails.
template <class T>
struct Codec<std::map<std::string, T>> {
  static bool read(Reader& r, const Value& v, std::map<std::string, T>& out) {
    if (v.type != Type::Object) return r.invalid_type(v, "a map");
    out.clear();
    for (const Member& m : v.members) {
      T t{};
      if (!Codec<T>::read(r, m.value, t)) return false;
      if (!out.emplace(m.name, std::move(t)).second)
        return r.fail("duplicate field `" + m.name + "`", m.name_end);
    }
    return true;
  }
  static void write(Writer& w, const std::map<std::string, T>& v) {
    w.begin_object();
    for (const auto& [k, t] : v) {
      w.key(k);
      Codec<T>::write(w, t);
    }
    w.end_object();
  }
};

template <detail::Record T>
struct Codec<T> {
  static bool read(Reader& r, const Value& v, T& out) {
    return read_record(r, v, out, "struct ", T::json_name);
  }
  static void write(Writer& w, const T& v) {
    w.begin_object();
    write_fields(w, v);
    w.end_object();
  }
};

template <detail::Enumeration E>
struct Codec<E> {
  static bool read(Reader& r, const Value& v, E& out) {
    constexpr auto& names = EnumNames<E>::names;
    size_t index = 0;
    if (!detail::read_enum(r, v, std::span<const std::string_view>(names.data(), names.size()),
                           EnumNames<E>::catch_all, index))
      return false;
    out = static_cast<E>(index);
    return true;
  }
  static void write(Writer& w, E e) { w.string(EnumNames<E>::names[static_cast<size_t>(e)]); }
};

template <detail::Enumeration E>
constexpr std::string_view enum_text(E e) {
  return EnumNames<E>::names[static_cast<size_t>(e)];
}

// ---- debug rendering: `Name { member: value, … }` with the JSON member names; members declared
// with `secret` show "<redacted>" instead of their value.

template <class T>
struct Debug {
  static void render(std::string& out, const T& v) {
    if constexpr (detail::Record<T>) {
      out.append(T::json_name);
      out += " {";
      detail::FieldDebug fd{out};
      T::json_fields(fd, v);
      out += fd.first ? "}" : " }";
    } else if constexpr (detail::Enumeration<T>) {
      out.append(enum_text(v));
    } else if constexpr (std::is_same_v<T, bool>) {
      out += v ? "true" : "false";
    } else if constexpr (std::is_integral_v<T>) {
      out += std::to_string(v);
    } else if constexpr (std::is_same_v<T, std::string>) {
      detail::debug_string_value(out, v);
    } else if constexpr (std::is_same_v<T, Value>) {
      Writer w(out);
      w.value(v);
    } else if constexpr (std::is_same_v<T, double>) {
      Writer w(out);
      w.f64(v);
    } else {
      static_assert(sizeof(T) == 0, "no debug rendering for this type");
    }
  }
};
template <class T>
struct Debug<std::optional<T>> {
  static void render(std::string& out, const std::optional<T>& v) {
    if (!v) {
      out += "None";
      return;
    }
    out += "Some(";
    Debug<T>::render(out, *v);
    out += ")";
  }
};
template <class T>
struct Debug<std::vector<T>> {
  static void render(std::string& out, const std::vector<T>& v) {
    out += "[";
    for (size_t k = 0; k < v.size(); ++k) {
      if (k) out += ", ";
      Debug<T>::render(out, v[k]);
    }
    out += "]";
  }
};
template <class T>
struct Debug<std::map<std::string, T>> {
  static void render(std::string& out, const std::map<std::string, T>& v) {
    out += "{";
    bool first = true;
    for (const auto& [k, t] : v) {
      out += first ? "" : ", ";
      first = false;
      detail::debug_string_value(out, k);
      out += ": ";
      Debug<T>::render(out, t);
    }
    out += "}";
  }
};

template <class T>
std::string debug_string(const T& v) {
  std::string out;
  Debug<T>::render(out, v);
  return out;
}

// ---- whole texts

// Parses `text` and maps it to T with positioned errors; the trailing-character check comes after
// the mapping, as a streaming reader would report it.
template <class T>
Result<T> from_str(std::string_view text, ParseOptions options = {}) {
  options.allow_trailing = true;
  auto doc = parse(text, options);
  if (!doc) return std::move(doc).error();
  Reader r(&*doc);
  T out{};
  if (!Codec<T>::read(r, doc->root, out)) return r.take_error();
  DORV_TRY(doc->check_trailing());
  return out;
}

template <class T>
std::string to_string(const T& v) {
  std::string out;
  Writer w(out);
  Codec<T>::write(w, v);
  return out;
}

// Two-space indentation, "[]" and "{}" for empty containers, no line break at the end.
template <class T>
std::string to_string_pretty(const T& v) {
  std::string out;
  Writer w(out, true);
  Codec<T>::write(w, v);
  return out;
}

}  // namespace dorv::json
