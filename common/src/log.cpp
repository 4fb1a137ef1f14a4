/*
 * Parses filter text such as `warn,turn=error` into entries and decides from them which events
 * reach the single process-wide output. install publishes the filter and the output once and then
 * raises g_max_level, which enabled_slow and flush read before they touch either pointer. event
 * asks whether its level and target are enabled, then writes. Until install has stored a level
 * above 0, enabled_slow refuses every event.
 */
#include "dorv/common/log.hpp"

#include <cstdio>
#include <mutex>

namespace dorv::log {

namespace detail {
std::atomic<int> g_max_level{0};
}

namespace {
std::once_flag g_once;
Filter* g_filter = nullptr;  // set once, before g_max_level is raised; never freed
Output* g_output = nullptr;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::optional<Level> parse_level(std::string_view s) {
  static constexpr std::pair<std::string_view, Level> names[] = {
      {"off", Level::off},     {"error", Level::error}, {"warn", Level::warn},
      {"info", Level::info},   {"debug", Level::debug}, {"trace", Level::trace},
  };
  for (const auto& [name, level] : names)
    if (iequals(s, name)) return level;
  // The cast relies on the enumerators running from 0 to 5. `6` or `05` is no level, so
  // parse_entry takes it as a bare target instead.
  if (s.size() == 1 && s[0] >= '0' && s[0] <= '5') return static_cast<Level>(s[0] - '0');
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
              c == ':' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}
}  // namespace

std::string_view level_name(Level l) {
  switch (l) {
    case Level::error: return "ERROR";
    case Level::warn: return "WARN";
    case Level::info: return "INFO";
    case Level::debug: return "DEBUG";
    case Level::trace: return "TRACE";
    case Level::off: break;
  }
  return "OFF";
}

dorv::Result<Filter::Entry> Filter::parse_entry(std::string_view entry) {
  auto eq = entry.find('=');
  if (eq == std::string_view::npos) {
    // The level reading comes first, so a bare `info` or `3` sets the fallback level and cannot
    // name a target.
    if (auto l = parse_level(entry)) return Entry{"", *l};
    if (valid_target(entry)) return Entry{std::string(entry), Level::trace};
    return dorv::Error("invalid filter directive");
  }
  std::string_view target = trim(entry.substr(0, eq));
  std::string_view level = trim(entry.substr(eq + 1));
  if (!valid_target(target)) return dorv::Error("invalid target name");
  auto l = parse_level(level);
  if (!l) return dorv::Error("invalid level: `" + std::string(level) + "`");
  return Entry{std::string(target), *l};
}

dorv::Result<Filter> Filter::parse(std::string_view text) {
  Filter f;
  size_t pos = 0;
  // For `a,` the last pass starts at 2, which equals the size; substr permits that and yields an
  // empty entry, which is skipped, and pos becomes 3 and ends the loop.
  while (pos <= text.size()) {
    size_t comma = text.find(',', pos);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view entry = trim(text.substr(pos, comma - pos));
    if (!entry.empty()) {
      auto e = parse_entry(entry);
      if (!e.ok()) return std::move(e).error().context("ignoring `" + std::string(entry) + "`");
      f.entries_.push_back(std::move(*e));
    }
    pos = comma + 1;
  }
  return f;
}

// Same walk as parse, but a bad entry is reported on stderr and dropped while the entries around
// it stay in force.
Filter Filter::parse_lenient(std::string_view text) {
  Filter f;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t comma = text.find(',', pos);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view entry = trim(text.substr(pos, comma - pos));
    if (!entry.empty()) {
      auto e = parse_entry(entry);
      if (e.ok()) {
        f.entries_.push_back(std::move(*e));
      } else {
        std::string line = "ignoring `" + std::string(entry) + "`: " + e.error().message() + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
      }
    }
    pos = comma + 1;
  }
  return f;
}

Level Filter::level_for(std::string_view target) const {
  const Entry* best = nullptr;
  const Entry* fallback = nullptr;
  for (const auto& e : entries_) {
    if (e.target.empty()) {
      fallback = &e;  // the last level-only entry holds
    } else if (target.substr(0, e.target.size()) == e.target) {
      // The longest matching prefix wins, and >= lets the later of two equal targets win:
      // `a=warn,a=debug` gives debug for `a::b`.
      if (!best || e.target.size() >= best->target.size()) best = &e;
    }
  }
  // A named match beats the level-only entry wherever each stands in the text, even when it lowers
  // the level.
  if (best) return best->level;
  if (fallback) return fallback->level;
  return Level::off;
}

Level Filter::max_level() const {
  Level m = Level::off;
  for (const auto& e : entries_)
    if (static_cast<int>(e.level) > static_cast<int>(m)) m = e.level;
  return m;
}

// The first call takes effect; a later one returns false and its filter and output are ignored.
// The output is kept as a plain pointer, so it has to outlive all logging.
bool install(Filter filter, Output* output) {
  bool first = false;
  std::call_once(g_once, [&] {
    first = true;
    g_filter = new Filter(std::move(filter));
    g_output = output;
    // This release store comes last: a thread whose acquire load sees a value above 0 also sees
    // both pointers. With a null output the level stays 0, which keeps enabled_slow from letting
    // an event through to it.
    detail::g_max_level.store(output ? static_cast<int>(g_filter->max_level()) : 0, std::memory_order_release);
  });
  return first;
}

void flush() {
  if (detail::g_max_level.load(std::memory_order_acquire) > 0 && g_output) g_output->flush();
}

bool detail::enabled_slow(Level l, std::string_view target) {
  if (detail::g_max_level.load(std::memory_order_acquire) == 0) return false;
  return g_filter->allows(l, target);
}

void event(Level l, std::string_view target, std::string_view message, std::vector<Field> fields) {
  // g_output is not tested below, so this check has to stay first.
  if (!enabled(l, target)) return;
  g_output->write(l, target, message, fields);
}

}  // namespace dorv::log
