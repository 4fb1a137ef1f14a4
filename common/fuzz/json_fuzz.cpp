// libFuzzer target for the JSON reader: parse under both depth limits, and when a text parses,
// its written form must parse again and write back identically.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "dorv/common/json.hpp"

namespace {
// Mixes plain fields with two that may be absent and then take their default, so typed reading is
// tried on several shapes.
struct Sample {
  std::string name;
  std::optional<std::uint16_t> port;
  std::vector<std::uint64_t> list;
  std::map<std::string, bool> flags;
  static constexpr std::string_view json_name = "Sample";
  template <class F, class S> static void json_fields(F& f, S& s) {
    f("name", s.name);
    f("port", s.port);
    f.or_default("list", s.list);
    f.or_default("flags", s.flags);
  }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (unsigned depth : {127u, 128u}) {
    dorv::json::ParseOptions o;
    o.max_depth = depth;
    auto doc = dorv::json::parse(text, o);
    if (!doc) continue;
    std::string once = dorv::json::to_string(doc->root);
    // The same limit applies again, so writing must not add nesting.
    auto again = dorv::json::parse(once, o);
    if (!again) __builtin_trap();
    // The comparison is with the first written form, not with the input, whose spacing may differ.
    if (dorv::json::to_string(again->root) != once) __builtin_trap();
    (void)dorv::json::to_string_pretty(doc->root);
  }
  // Sample has no equality operator, so the round trip compares written texts. If `back` is empty,
  // the `||` stops before it is dereferenced.
  auto s = dorv::json::from_str<Sample>(text);
  if (s) {
    auto back = dorv::json::from_str<Sample>(dorv::json::to_string(*s));
    if (!back || dorv::json::to_string(*back) != dorv::json::to_string(*s)) __builtin_trap();
  }
  return 0;
}
