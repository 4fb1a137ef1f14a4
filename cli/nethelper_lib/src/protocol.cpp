/*
 * Turns the helper's requests and replies into JSON lines and back, and splits a byte stream into
 * packets. Field lists name the members of each message kind once, and the JSON library's read,
 * write and debug functions walk the same list, so the three stay in step. Reading goes in two
 * stages: the tag picks the kind, then that kind's list fills its struct. LineReader and
 * FrameReader keep partial input between calls and do no reading of their own, so their callers
 * feed them and act on the result.
 */
#include "dorv/nethelper/protocol.hpp"

#include <array>

#include "dorv/common/json.hpp"

namespace dorv_cli::nethelper {

namespace json = dorv::json;

namespace {

// Field lists of each message kind, in the order they are written.
struct HelloReqFields {
  // F is what visits the fields and S the message, const when writing and mutable when reading, so
  // one list serves both directions.
  template <class F, class S> static void json_fields(F& f, S& s) { f("version", s.version); }
};
struct UpReqFields {
  template <class F, class S> static void json_fields(F& f, S& s) {
    f("range", s.range);
    f("domain", s.domain);
    // "ipv6" may be missing from a request, unlike the range and the domain.
    f.or_default("ipv6", s.ipv6);
  }
};
// For kinds that are nothing but their tag: the down and status requests and the ok reply.
struct NoFields {
  template <class F, class S> static void json_fields(F&, S&) {}
};
struct ActiveFields {
  template <class F, class S> static void json_fields(F& f, S& s) {
    f("uid", s.uid);
    f.or_default("user", s.user);
    f("range", s.range);
    f("domain", s.domain);
    f("since_secs", s.since_secs);
  }
};
}  // namespace
}  // namespace dorv_cli::nethelper

namespace dorv::json {
// Lets an Active be a field inside another message, as in StatusFields. It has to stand in the
// JSON library's namespace and ahead of the code that uses it, which is why the helper's namespace
// is closed and opened again around it.
template <>
struct Codec<dorv_cli::nethelper::Active> {
  static bool read(Reader& r, const Value& v, dorv_cli::nethelper::Active& out) {
    return read_record<dorv_cli::nethelper::ActiveFields>(r, v, out, "struct ", "Active");
  }
  static void write(Writer& w, const dorv_cli::nethelper::Active& a) {
    // write_fields adds members without braces, so each caller opens and closes the object itself.
    // write_message relies on this to put the tag in front of them.
    w.begin_object();
    write_fields<dorv_cli::nethelper::ActiveFields>(w, a);
    w.end_object();
  }
};
// Needed by fmt_response_debug, which prints an optional Active.
template <>
struct Debug<dorv_cli::nethelper::Active> {
  static void render(std::string& out, const dorv_cli::nethelper::Active& a) {
    debug_fields<dorv_cli::nethelper::ActiveFields>(out, "Active", a);
  }
};
}  // namespace dorv::json

namespace dorv_cli::nethelper {
namespace {

struct HelloRespFields {
  template <class F, class S> static void json_fields(F& f, S& s) {
    f("version", s.version);
    f("helper_version", s.helper_version);
  }
};
struct UpRespFields {
  template <class F, class S> static void json_fields(F& f, S& s) {
    f("ifname", s.ifname);
    f("ifindex", s.ifindex);
  }
};
// Used for reading; serialize_response and fmt_response_debug spell the status reply out
// themselves.
struct StatusFields {
  template <class F, class S> static void json_fields(F& f, S& s) { f("active", s.active); }
};
struct ErrFields {
  template <class F, class S> static void json_fields(F& f, S& s) { f("message", s.message); }
};

// The position in these lists is the number that the switches in parse_request and
// deserialize_response work on. Moving an entry without its case would read one kind as another.
constexpr std::array<std::string_view, 4> kRequestTags{"hello", "up", "down", "status"};
constexpr std::array<std::string_view, 5> kResponseTags{"hello", "up", "status", "ok", "err"};

// Fills `out` from the document's root object. The names only shape the error text: "Request" and
// "Hello" give "struct variant Request::Hello".
template <class Fields, class T>
dorv::Result<void> read_kind(const json::Document& doc, std::string_view enum_name, std::string_view kind,
                             T& out) {
  json::Reader r(&doc);
  std::string expecting = "struct variant " + std::string(enum_name) + "::";
  if (!json::read_record<Fields>(r, doc.root, out, expecting, kind)) return r.take_error();
  return dorv::Ok{};
}

dorv::Result<json::Document> parse_line(std::string_view line) {
  json::ParseOptions opts;
  // Ample for these messages: the deepest, a status with an active network, has two levels. Deeper
  // input is refused while parsing, before the tag is looked at.
  opts.max_depth = 16;
  return json::parse(line, opts);
}

// Appends one whole object to `out`, tag first: a hello request with version 1 becomes
// {"cmd":"hello","version":1}.
template <class Fields, class T>
void write_message(std::string& out, std::string_view tag_key, std::string_view tag, const T& v) {
  json::Writer w(out);
  w.begin_object();
  w.key(tag_key);
  w.string(tag);
  json::write_fields<Fields>(w, v);
  w.end_object();
}

}  // namespace

std::string serialize_request(const Request& r) {
  std::string out;
  // The kind is chosen at compile time from the type held. The last branch takes whatever is left,
  // so a kind added to Request needs a branch of its own or it would go out as "status".
  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, Request::Hello>) write_message<HelloReqFields>(out, "cmd", "hello", k);
        else if constexpr (std::is_same_v<K, Request::Up>) write_message<UpReqFields>(out, "cmd", "up", k);
        else if constexpr (std::is_same_v<K, Request::Down>) write_message<NoFields>(out, "cmd", "down", k);
        else write_message<NoFields>(out, "cmd", "status", k);
      },
      r.value);
  return out;
}

std::string serialize_response(const Response& r) {
  std::string out;
  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, Response::Hello>) {
          write_message<HelloRespFields>(out, "resp", "hello", k);
        } else if constexpr (std::is_same_v<K, Response::Up>) {
          write_message<UpRespFields>(out, "resp", "up", k);
        } else if constexpr (std::is_same_v<K, Response::Status>) {
          // "active" is always written, null when no network is up.
          json::Writer w(out);
          w.begin_object();
          w.key("resp");
          w.string("status");
          w.key("active");
          // Gives {"resp":"status","active":null} when nothing is up, otherwise a nested object
          // with the fields of ActiveFields.
          if (k.active) {
            w.begin_object();
            json::write_fields<ActiveFields>(w, *k.active);
            w.end_object();
          } else {
            w.null();
          }
          w.end_object();
        } else if constexpr (std::is_same_v<K, Response::Ok>) {
          write_message<NoFields>(out, "resp", "ok", k);
        } else {
          write_message<ErrFields>(out, "resp", "err", k);
        }
      },
      r.value);
  return out;
}

// Stops at the first failure, whether in the JSON, the tag or a field, and returns that error; a
// half-filled request never gets out.
dorv::Result<Request> parse_request(std::string_view line) {
  DORV_TRY_AS(json::Document doc, parse_line(line));
  DORV_TRY_AS(size_t tag, json::read_enum_tag(doc, "cmd", kRequestTags, "Request"));
  Request out;
  switch (tag) {
    case 0: {
      // The braces matter: the members have no initialisers, so without them `version` would start
      // out undefined.
      Request::Hello k{};
      DORV_TRY(read_kind<HelloReqFields>(doc, "Request", "Hello", k));
      out.value = k;
      break;
    }
    case 1: {
      Request::Up k{};
      DORV_TRY(read_kind<UpReqFields>(doc, "Request", "Up", k));
      out.value = std::move(k);
      break;
    }
    // Down and status requests have nothing to read, so other members beside the tag are not
    // looked at.
    case 2: out.value = Request::Down{}; break;
    default: out.value = Request::Status{}; break;
  }
  return out;
}

dorv::Result<Response> deserialize_response(std::string_view line) {
  DORV_TRY_AS(json::Document doc, parse_line(line));
  DORV_TRY_AS(size_t tag, json::read_enum_tag(doc, "resp", kResponseTags, "Response"));
  Response out;
  switch (tag) {
    case 0: {
      Response::Hello k{};
      DORV_TRY(read_kind<HelloRespFields>(doc, "Response", "Hello", k));
      out.value = std::move(k);
      break;
    }
    case 1: {
      Response::Up k{};
      DORV_TRY(read_kind<UpRespFields>(doc, "Response", "Up", k));
      out.value = std::move(k);
      break;
    }
    case 2: {
      // No braces needed here, as an optional starts out empty; the same goes for the string in
      // Err below.
      Response::Status k;
      DORV_TRY(read_kind<StatusFields>(doc, "Response", "Status", k));
      out.value = std::move(k);
      break;
    }
    case 3: out.value = Response::Ok{}; break;
    default: {
      Response::Err k;
      DORV_TRY(read_kind<ErrFields>(doc, "Response", "Err", k));
      out.value = std::move(k);
      break;
    }
  }
  return out;
}

}  // namespace dorv_cli::nethelper

namespace dorv_cli::nethelper {

std::string fmt_response_debug(const Response& r) {
  std::string out;
  // Used for error text, such as hello_helper's report of an unexpected reply. Status is put
  // together by hand around the optional, and Ok prints as its bare name.
  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, Response::Hello>) {
          json::debug_fields<HelloRespFields>(out, "Hello", k);
        } else if constexpr (std::is_same_v<K, Response::Up>) {
          json::debug_fields<UpRespFields>(out, "Up", k);
        } else if constexpr (std::is_same_v<K, Response::Status>) {
          out += "Status { active: ";
          json::Debug<std::optional<Active>>::render(out, k.active);
          out += " }";
        } else if constexpr (std::is_same_v<K, Response::Ok>) {
          out += "Ok";
        } else {
          json::debug_fields<ErrFields>(out, "Err", k);
        }
      },
      r.value);
  return out;
}

// The line feed is not stored. With a limit of 4, the fourth byte still gives `more`, a line feed
// after it gives `done`, and a fifth byte gives `too_long`. The text is not cleared afterwards, so
// one reader serves one line.
LineReader::Step LineReader::push(char c) {
  if (c == '\n') return Step::done;
  line_.push_back(c);
  return line_.size() > limit_ ? Step::too_long : Step::more;
}

dorv::Result<void> encode_frame(std::span<const std::uint8_t> packet, std::vector<std::uint8_t>& out) {
  // Checked before anything is added, so a refused packet leaves `out` as it was and the frames
  // already in it stay usable.
  if (packet.size() > kMaxFramePacket)
    return dorv::Error("packet of " + std::to_string(packet.size()) + " bytes exceeds the frame limit");
  // High byte first: a packet of 300 bytes starts with 01 2c, as 300 is 1 * 256 + 44. The largest
  // size allowed, 65535, just fits as ff ff.
  out.push_back(static_cast<std::uint8_t>(packet.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(packet.size() & 0xff));
  out.insert(out.end(), packet.begin(), packet.end());
  return dorv::Ok{};
}

void FrameReader::feed(std::span<const std::uint8_t> bytes) {
  if (start_ > 0 && start_ == buf_.size()) {
    buf_.clear();
    start_ = 0;
  }
  // Any split of the stream will do, even in the middle of a length; next() puts the pieces
  // together.
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
}

// One feed may complete several frames, so call this until it returns none. The packet is a copy
// and stays valid through later feeds.
dorv::Result<std::optional<std::vector<std::uint8_t>>> FrameReader::next() {
  // The length takes two bytes, so a single byte says nothing yet.
  if (buffered() < 2) return std::optional<std::vector<std::uint8_t>>{};
  const size_t len = (static_cast<size_t>(buf_[start_]) << 8) | buf_[start_ + 1];
  // start_ stays where it is, so later calls meet the same length and fail again; the stream can't
  // be picked up after this.
  if (len == 0) return dorv::Error("bad frame length 0");
  // Nothing is taken from a partial frame. With 00 03 and two packet bytes buffered, 4 is less
  // than 5, so the call returns none and the next one reads the length again.
  if (buffered() < 2 + len) return std::optional<std::vector<std::uint8_t>>{};
  std::vector<std::uint8_t> packet(buf_.begin() + static_cast<std::ptrdiff_t>(start_ + 2),
                                   buf_.begin() + static_cast<std::ptrdiff_t>(start_ + 2 + len));
  // Moving the start is cheaper than erasing the front of the buffer for each frame; the space is
  // reused once every byte has been taken.
  start_ += 2 + len;
  if (start_ == buf_.size()) {
    buf_.clear();
    start_ = 0;
  }
  return std::optional<std::vector<std::uint8_t>>(std::move(packet));
}

}  // namespace dorv_cli::nethelper
