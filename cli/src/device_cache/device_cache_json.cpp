// The JSON form of the device-id cache. Its maps keep the last value of a repeated key, so they
// are walked here rather than read with the JSON layer's map reader, which refuses repeats.
#include "device_cache/device_cache.hpp"
#include "dorv/common/json.hpp"

namespace dorv_cli::device_cache {

namespace {
namespace json = dorv::json;

// The "relays" member as it stands in the parsed document: a copy of it would double what a cache
// of a large org costs in memory while it is read.
struct ValueRef {
  const json::Value* value = nullptr;
};

}  // namespace
}  // namespace dorv_cli::device_cache

template <>
struct dorv::json::Codec<dorv_cli::device_cache::ValueRef> {
  static bool read(Reader&, const Value& v, dorv_cli::device_cache::ValueRef& out) {
    out.value = &v;
    return true;
  }
};

namespace dorv_cli::device_cache {
namespace {

struct CacheFileRecord {
  ValueRef relays;

  static constexpr std::string_view json_name = "CacheFile";
  template <class F, class S>
  static void json_fields(F& f, S& s) {
    f("relays", s.relays);
  }
};

struct CachedDeviceRecord {
  std::string id;
  uint64_t checked_at = 0;

  static constexpr std::string_view json_name = "CachedDevice";
  template <class F, class S>
  static void json_fields(F& f, S& s) {
    f("id", s.id);
    f("checked_at", s.checked_at);
  }
};
}  // namespace

std::string to_text(const CacheFile& cache) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("relays");
  w.begin_object();
  for (const auto& [relay, devices] : cache.relays) {
    w.key(relay);
    w.begin_object();
    for (const auto& [name, entry] : devices) {
      w.key(name);
      w.begin_object();
      w.key("id");
      w.string(entry.id);
      w.key("checked_at");
      w.u64(entry.checked_at);
      w.end_object();
    }
    w.end_object();
  }
  w.end_object();
  w.end_object();
  return out;
}

std::optional<CacheFile> from_text(std::string_view text) {
  json::ParseOptions options;
  options.allow_trailing = true;
  auto doc = json::parse(text, options);
  if (!doc.ok() || !doc->check_trailing().ok()) return std::nullopt;
  json::Reader r(&*doc);
  CacheFileRecord top;
  if (!json::Codec<CacheFileRecord>::read(r, doc->root, top)) return std::nullopt;
  if (!top.relays.value || top.relays.value->type != json::Type::Object) return std::nullopt;

  CacheFile out;
  for (const json::Member& relay : top.relays.value->members) {
    if (relay.value.type != json::Type::Object) return std::nullopt;
    DeviceMap devices;
    for (const json::Member& device : relay.value.members) {
      CachedDeviceRecord rec;
      if (!json::Codec<CachedDeviceRecord>::read(r, device.value, rec)) return std::nullopt;
      // A repeated name keeps its last value.
      devices[cache_name(device.name)] = CachedDevice{std::move(rec.id), rec.checked_at};
    }
    out.relays[relay.name] = std::move(devices);
  }
  return out;
}

}  // namespace dorv_cli::device_cache
