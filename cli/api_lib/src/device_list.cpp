// Decoding the device list without a document tree of the whole reply: an org of ten thousand
// devices sends megabytes, and a tree of it costs several times that in memory. The top level is
// walked here; each device (and every other member) is parsed and mapped on its own by the strict
// reader, then dropped. Whatever this walk does not accept as plainly well-formed (escaped member
// names, a record written as an array, a member given twice, a parse that fails anywhere) goes to
// the whole-document decoder instead, so every error text and position is the one it gives.
#include <cstring>

#include "api/devices.hpp"
#include "dorv/http/request.hpp"

namespace dorv_cli::api {
namespace {

namespace json = dorv::json;

// Depth limit of the whole reply (see decode_reply); a device sits two levels down.
constexpr unsigned kReplyDepth = 128;

class Walk {
 public:
  explicit Walk(std::string_view s) : s_(s) {}

  std::size_t at() const { return i_; }
  bool done() {
    ws();
    return i_ == s_.size();
  }
  bool eat(char c) {
    ws();
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  // A member name of printable ASCII without escapes.
  bool name(std::string_view& out) {
    if (!eat('"')) return false;
    std::size_t b = i_;
    while (i_ < s_.size() && s_[i_] != '"' && s_[i_] != '\\' && s_[i_] >= 0x20 && s_[i_] < 0x7f) ++i_;
    if (i_ >= s_.size() || s_[i_] != '"') return false;
    out = s_.substr(b, i_ - b);
    ++i_;
    return true;
  }
  // The extent of the next value, found by brackets and quotes alone; the strict parse of that
  // slice then decides whether it is a value at all.
  bool value(std::string_view& out) {
    ws();
    std::size_t b = i_;
    if (i_ >= s_.size()) return false;
    char c = s_[i_];
    if (c == '"') {
      if (!string()) return false;
    } else if (c == '[' || c == '{') {
      std::size_t depth = 0;
      while (i_ < s_.size()) {
        char d = s_[i_];
        if (d == '"') {
          if (!string()) return false;
          continue;
        }
        ++i_;
        if (d == '[' || d == '{') ++depth;
        else if ((d == ']' || d == '}') && --depth == 0) break;
      }
      if (depth != 0) return false;
    } else {
      while (i_ < s_.size() && !ends_scalar(s_[i_])) ++i_;
    }
    out = s_.substr(b, i_ - b);
    return i_ > b;
  }

 private:
  void ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  static bool ends_scalar(char c) {
    return c == ',' || c == ']' || c == '}' || c == ' ' || c == '\t' || c == '\r' || c == '\n';
  }
  bool string() {  // at the opening quote
    const char* p = s_.data() + i_ + 1;
    const char* end = s_.data() + s_.size();
    for (;;) {
      const void* q = std::memchr(p, '"', static_cast<std::size_t>(end - p));
      if (!q) return false;
      p = static_cast<const char*>(q);
      std::size_t slashes = 0;  // an escaped quote has an odd run of backslashes before it
      while (p - slashes > s_.data() + i_ + 1 && p[-1 - static_cast<std::ptrdiff_t>(slashes)] == '\\') ++slashes;
      ++p;
      if (slashes % 2 == 0) break;
    }
    i_ = static_cast<std::size_t>(p - s_.data());
    return true;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

template <class T>
bool read_slice(std::string_view text, unsigned depth, T& out) {
  json::ParseOptions options;
  options.max_depth = depth;
  auto doc = json::parse(text, options);
  if (!doc) return false;
  json::Reader r(&*doc);
  return json::Codec<T>::read(r, doc->root, out);
}

bool walk_device_list(std::string_view body, DeviceList& out) {
  Walk w(body);
  if (!w.eat('{')) return false;
  bool seen_devices = false, seen_live = false;
  if (w.eat('}')) return false;  // no devices member
  for (;;) {
    std::string_view name, value;
    if (!w.name(name) || !w.eat(':')) return false;
    if (name == "devices") {
      if (seen_devices || !w.eat('[')) return false;
      seen_devices = true;
      // The extents first, so that the records are placed once, in a vector of the right size.
      std::vector<std::string_view> items;
      if (!w.eat(']')) {
        for (;;) {
          if (!w.value(value)) return false;
          items.push_back(value);
          if (w.eat(',')) continue;
          if (w.eat(']')) break;
          return false;
        }
      }
      out.devices.resize(items.size());
      for (std::size_t k = 0; k < items.size(); ++k)
        if (!read_slice(items[k], kReplyDepth - 2, out.devices[k])) return false;
    } else if (name == "live") {
      if (seen_live || !w.eat('{')) return false;
      seen_live = true;
      if (!w.eat('}')) {
        for (;;) {
          std::string_view id;
          if (!w.name(id) || !w.eat(':') || !w.value(value)) return false;
          LiveStatus live;
          if (!read_slice(value, kReplyDepth - 2, live)) return false;
          out.live.insert_or_assign(std::string(id), std::move(live));  // a later entry wins
          if (w.eat(',')) continue;
          if (w.eat('}')) break;
          return false;
        }
      }
    } else {
      if (!w.value(value)) return false;
      json::ParseOptions options;
      options.max_depth = kReplyDepth - 1;
      if (!json::parse(value, options)) return false;
    }
    if (w.eat(',')) continue;
    if (w.eat('}')) break;
    return false;
  }
  return seen_devices && w.done();
}

}  // namespace

dorv::Result<DeviceList> decode_device_list(std::string_view body) {
  DeviceList out;
  if (walk_device_list(body, out)) return out;
  return decode_reply<DeviceList>(body);
}

}  // namespace dorv_cli::api
