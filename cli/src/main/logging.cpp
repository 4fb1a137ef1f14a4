/*
 * Connects the program's own log interface to spdlog. init_logging picks a destination, a filter
 * and a sink, wraps the sink in a SpdlogOutput and installs that together with the filter. An
 * event then reaches SpdlogOutput::write, which joins target, message and fields into one escaped
 * line; the logger hands it to the sink, and the formatter adds time and level. The destination is
 * settled first because the default filter and the sink type both depend on it.
 */
#include "main/logging.hpp"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/base_sink.h>
#include <string_view>

#include "dorv/common/log.hpp"
#include "dorv/platform/helper_log.hpp"
#include "dorv/platform/paths.hpp"
#include "main/frame.hpp"

#include "dorv/common/text.hpp"

namespace dorv::main {

namespace {

using dorv::log::Field;
using dorv::log::Level;

spdlog::level::level_enum to_spdlog(Level l) {
  switch (l) {
    case Level::error: return spdlog::level::err;
    case Level::warn: return spdlog::level::warn;
    case Level::info: return spdlog::level::info;
    case Level::debug: return spdlog::level::debug;
    case Level::trace: return spdlog::level::trace;
    case Level::off: break;
  }
  return spdlog::level::off;
}

// The level column, right-aligned in five characters ("ERROR", " WARN", ...).
class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view name = "TRACE";
    switch (msg.level) {
      case spdlog::level::err:
      case spdlog::level::critical: name = "ERROR"; break;
      case spdlog::level::warn: name = " WARN"; break;
      case spdlog::level::info: name = " INFO"; break;
      case spdlog::level::debug: name = "DEBUG"; break;
      default: break;
    }
    dest.append(name.data(), name.data() + name.size());
  }
  // spdlog clones a formatter together with its custom flags, so each flag must be able to make a
  // copy of itself; this one has no state to carry over.
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

std::unique_ptr<spdlog::formatter> make_formatter() {
  auto f = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc, std::string("\n"));
  // The flag is registered before set_pattern because the pattern is compiled there, and `%*`
  // would be unknown otherwise. `%^` and `%$` enclose the part a colour sink paints, here the
  // level alone. The literal Z is true because the formatter was built with UTC time.
  f->add_flag<LevelFlag>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %v");
  return f;
}

// Appends to a file we opened ourselves (the folder is never created). Each event is one write()
// on an O_APPEND descriptor, under the sink's lock, so lines never interleave.
class AppendFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Takes ownership of the descriptor: the destructor closes it, so the caller must not.
  explicit AppendFileSink(int fd) : fd_(fd) {}
  ~AppendFileSink() override { dorv::platform::close_log(fd_); }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    // A log that cannot be written is not worth failing the service for.
    dorv::platform::append_log(fd_, std::string_view(buf.data(), buf.size()));
  }
  // Nothing to do: sink_it_ hands each event straight to append_log and keeps no buffer.
  void flush_() override {}

 private:
  int fd_;
};

// Control characters would let a message forge or split lines; show them escaped.
void append_escaped(std::string& out, std::string_view s) {
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (u < 0x20 || u == 0x7f) {
      // The two hex digits are the high and low half of the byte: 0x1b gives 1 and 11, written
      // `\x1b`. Bytes from 0x80 up do not come here, so UTF-8 text passes unchanged.
      static const char hex[] = "0123456789abcdef";
      out += "\\x";
      out += hex[u >> 4];
      out += hex[u & 15];
    } else {
      out += c;
    }
  }
}

class SpdlogOutput final : public dorv::log::Output {
 public:
  explicit SpdlogOutput(spdlog::sink_ptr sink) : logger_("dorv", std::move(sink)) {
    logger_.set_formatter(make_formatter());
    // The logger itself drops nothing by level; selection belongs to the filter installed beside
    // this output. Flushing from trace up means every event is flushed as it is logged.
    logger_.set_level(spdlog::level::trace);
    logger_.flush_on(spdlog::level::trace);
  }
  void write(Level level, std::string_view target, std::string_view message,
             const std::vector<Field>& fields) override {
    std::string text;
    text.reserve(target.size() + message.size() + 16);
    append_escaped(text, target);
    text += ": ";
    append_escaped(text, message);
    for (const auto& f : fields) {
      text += ' ';
      append_escaped(text, f.name);
      text += '=';
      append_escaped(text, f.value);
    }
    // The text goes in as a finished message without arguments, so braces in it stay plain text.
    logger_.log(to_spdlog(level), std::string_view(text));
  }
  void flush() override { logger_.flush(); }

 private:
  spdlog::logger logger_;
};

}  // namespace

bool is_helper_mode(const std::vector<std::string>& raw_args) {
  // The size is tested first so that both indexes exist. Element 0 is the program path, and words
  // after `helper-serve` do not matter.
  return raw_args.size() >= 3 && raw_args[1] == "net" && raw_args[2] == "helper-serve";
}

void init_logging() {
  static std::once_flag once;
  std::call_once(once, [] {
    int fd = -1;
    if (is_helper_mode(raw_args())) {
      std::string path = dorv::platform::helper_log_path();
      fd = dorv::platform::open_helper_log(path);
      // When it cannot be opened the helper logs to standard error like any command.
    }
    const bool to_file = fd >= 0;

    std::optional<dorv::log::Filter> filter;
    // A value that is not UTF-8 or does not parse is passed over, and the default filter below
    // applies as if the variable were unset.
    if (const char* v = std::getenv(kLogFilterVar); v && dorv::text::is_valid_utf8(v)) {
      auto parsed = dorv::log::Filter::parse(v);
      if (parsed.ok()) filter.emplace(std::move(*parsed));
    }
    if (!filter)
      filter.emplace(dorv::log::Filter::parse_lenient(to_file ? kHelperDefaultFilter : kConsoleDefaultFilter));

    spdlog::sink_ptr sink;
    if (to_file) {
      sink = std::make_shared<AppendFileSink>(fd);
    } else {
      const char* no_color = std::getenv("NO_COLOR");
      bool colour = !(no_color && *no_color);
      sink = std::make_shared<spdlog::sinks::ansicolor_stderr_sink_mt>(colour ? spdlog::color_mode::always
                                                                               : spdlog::color_mode::never);
    }
    // A pointer that is never deleted, so the output handed to install stays valid even for events
    // logged while static objects are destroyed at exit.
    static SpdlogOutput* output = new SpdlogOutput(std::move(sink));  // lives until the process ends
    dorv::log::install(std::move(*filter), output);
  });
}

}  // namespace dorv::main
