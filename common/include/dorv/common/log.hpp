// Structured logging: events with a level, a target (the logging code's module path, e.g.
// "dorv_turn::natprobe"), a message and name=value fields. The process installs one filter and one
// output at start-up; until then nothing is written. A filtered-out event costs one atomic load.
//
//   DORV_LOG_WARN("dorv_turn::natprobe", "no reply from {}", addr);
//   dorv::log::event(dorv::log::Level::info, "dorv_net::helper", "route added", {{"dest", cidr}});
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dorv/common/error.hpp"

namespace dorv::log {

// Most to least severe; `off` lets nothing through.
enum class Level : std::uint8_t { off = 0, error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

std::string_view level_name(Level l);  // "ERROR", "WARN", ...

struct Field {
  std::string_view name;
  std::string value;
};

// A comma-separated list of entries: a level alone (for every target not named elsewhere) or
// `target=level` (for every target that starts with `target`; the longest matching one wins).
// A bare target enables every level for it. Empty entries are skipped.
class Filter {
 public:
  // Strict: the first entry that does not parse fails the whole text.
  static dorv::Result<Filter> parse(std::string_view text);
  // Lenient, for built-in defaults: a bad entry is reported on standard error as
  // "ignoring `ENTRY`: REASON" and skipped.
  static Filter parse_lenient(std::string_view text);

  Level level_for(std::string_view target) const;
  // The most verbose level any target may reach.
  Level max_level() const;
  bool allows(Level l, std::string_view target) const {
    return l != Level::off && static_cast<int>(l) <= static_cast<int>(level_for(target));
  }

 private:
  struct Entry {
    std::string target;  // empty: the level for all targets
    Level level;
  };
  static dorv::Result<Entry> parse_entry(std::string_view entry);
  std::vector<Entry> entries_;
};

// Where passing events go. Called from any thread; must write each event as one unit.
class Output {
 public:
  virtual ~Output() = default;
  virtual void write(Level level, std::string_view target, std::string_view message,
                     const std::vector<Field>& fields) = 0;
  virtual void flush() {}
};

// Installs the process-wide filter and output. Only the first call has an effect; returns whether
// it was that call. The output is kept for the life of the process.
bool install(Filter filter, Output* output);
void flush();

namespace detail {
extern std::atomic<int> g_max_level;  // 0 until installed
bool enabled_slow(Level l, std::string_view target);
}  // namespace detail

inline bool enabled(Level l, std::string_view target) {
  if (static_cast<int>(l) > detail::g_max_level.load(std::memory_order_relaxed)) return false;
  return detail::enabled_slow(l, target);
}

// Writes an event if the filter lets it through.
void event(Level l, std::string_view target, std::string_view message, std::vector<Field> fields = {});

}  // namespace dorv::log

#define DORV_LOG_AT(level, target, ...)                                               \
  do {                                                                                \
    if (::dorv::log::enabled(level, target))                                          \
      ::dorv::log::event(level, target, ::fmt::format(__VA_ARGS__));                  \
  } while (0)
#define DORV_LOG_ERROR(target, ...) DORV_LOG_AT(::dorv::log::Level::error, target, __VA_ARGS__)
#define DORV_LOG_WARN(target, ...) DORV_LOG_AT(::dorv::log::Level::warn, target, __VA_ARGS__)
#define DORV_LOG_INFO(target, ...) DORV_LOG_AT(::dorv::log::Level::info, target, __VA_ARGS__)
#define DORV_LOG_DEBUG(target, ...) DORV_LOG_AT(::dorv::log::Level::debug, target, __VA_ARGS__)
#define DORV_LOG_TRACE(target, ...) DORV_LOG_AT(::dorv::log::Level::trace, target, __VA_ARGS__)
