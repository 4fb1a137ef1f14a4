/*
 * Encodes and decodes the control socket's request and reply objects as JSON. Decoding parses the
 * text, finds the tag with read_tag and, for replies that have members, reads the same object
 * again through a field list. Encoding writes the tag first and the members after it.
 * encode_response names the members of the status and error replies itself, so a change to one of
 * them has to be made there and in the field list. No state is kept between calls.
 */
#include "netctl/protocol.hpp"

#include <array>
#include <span>

#include "dorv/common/json.hpp"

namespace json = dorv::json;

// The names stand in the order of the ProblemKind enumerators, and the two lists must be kept in
// step.
template <>
struct dorv::json::EnumNames<dorv_cli::netctl::ProblemKind> {
  static constexpr std::array<std::string_view, 4> names{"identity_changed", "org_vouch_missing", "denied",
                                                         "other"};
  static constexpr bool catch_all = false;
};

namespace dorv_cli::netctl {
namespace {

// One list serves both directions: Codec<Problem> reads and writes through it, so both use the
// same names. S is a template parameter because writing passes a const Problem and reading a
// mutable one.
struct ProblemFields {
  template <class F, class S> static void json_fields(F& f, S& s) {
    f("device", s.device);
    f("kind", s.kind);
    f("since_secs", s.since_secs);
    f("message", s.message);
  }
};

}  // namespace
}  // namespace dorv_cli::netctl

// Stands ahead of the code that writes std::vector<Problem>, since an explicit specialisation must
// be declared before the first use that would instantiate the general template.
template <>
struct dorv::json::Codec<dorv_cli::netctl::Problem> {
  static bool read(Reader& r, const Value& v, dorv_cli::netctl::Problem& out) {
    return read_record<dorv_cli::netctl::ProblemFields>(r, v, out, "struct ", "Problem");
  }
  static void write(Writer& w, const dorv_cli::netctl::Problem& p) {
    w.begin_object();
    write_fields<dorv_cli::netctl::ProblemFields>(w, p);
    w.end_object();
  }
};

namespace dorv_cli::netctl {
namespace {

struct StatusFields {
  template <class F, class S> static void json_fields(F& f, S& s) {
    f("range", s.range);
    f("domain", s.domain);
    f("sessions", s.sessions);
    f("uptime_secs", s.uptime_secs);
    f.or_default("problems", s.problems);
    f("last_error", s.last_error);
  }
};
struct ErrFields {
  template <class F, class S> static void json_fields(F& f, S& s) { f("message", s.message); }
};

// Positions matter in both arrays: the decoders act on the index that read_tag returns, so
// reordering the tags would change which message is built.
constexpr std::array<std::string_view, 2> kRequestTags{"status", "down"};
constexpr std::array<std::string_view, 3> kResponseTags{"status", "ok", "err"};

// Gives "`status` or `down`" for two tags and "`status`, `ok` or `err`" for three.
std::string one_of(std::span<const std::string_view> tags) {
  std::string out;
  for (std::size_t i = 0; i < tags.size(); ++i) {
    if (i) out += i + 1 == tags.size() ? " or " : ", ";
    out += "`";
    out.append(tags[i]);
    out += "`";
  }
  return out;
}

dorv::Result<json::Document> parse_message(std::string_view text) {
  json::ParseOptions opts;
  opts.max_depth = kMaxDepth;
  return json::parse(text, opts);
}

// Finds the tag member anywhere in the object; returns its index among `tags`.
dorv::Result<std::size_t> read_tag(const json::Document& doc, std::string_view key,
                                   std::span<const std::string_view> tags, std::string_view enum_name) {
  const json::Value& root = doc.root;
  if (root.type != json::Type::Object)
    return doc.error_at("invalid type: " + json::describe(root) + ", expected internally tagged enum " +
                            std::string(enum_name),
                        root.begin);
  const json::Value* tag = nullptr;
  // Goes on after a match instead of stopping, so that a second tag is refused rather than
  // ignored.
  for (const json::Member& m : root.members) {
    if (m.name != key) continue;
    if (tag) return doc.error_at("duplicate field `" + std::string(key) + "`", m.name_end);
    tag = &m.value;
  }
  if (!tag) return doc.error_at("missing field `" + std::string(key) + "`", root.end);
  if (tag->type != json::Type::String)
    return doc.error_at("invalid type: " + json::describe(*tag) + ", expected variant identifier", tag->end);
  for (std::size_t i = 0; i < tags.size(); ++i)
    if (tags[i] == tag->str) return i;
  return doc.error_at("unknown variant `" + tag->str + "`, expected one of " + one_of(tags), tag->end);
}

template <class Fields, class T>
dorv::Result<void> read_variant(const json::Document& doc, std::string_view kind, T& out) {
  // The members lie beside the tag, not in an object of their own, so the root itself is read as
  // the record.
  json::Reader r(&doc);
  if (!json::read_record<Fields>(r, doc.root, out, "struct variant Response::", kind)) return r.take_error();
  return dorv::Ok{};
}

void write_tag(json::Writer& w, std::string_view key, std::string_view tag) {
  w.key(key);
  w.string(tag);
}

}  // namespace

std::string encode_request(const Request& r) {
  std::string out;
  out.reserve(128);
  json::Writer w(out);
  w.begin_object();
  // Whatever is not Status is written as "down", so a new request type needs a branch of its own
  // here.
  write_tag(w, "cmd", std::holds_alternative<Request::Status>(r.value) ? "status" : "down");
  w.end_object();
  return out;
}

std::string encode_response(const Response& r) {
  std::string out;
  out.reserve(128);
  json::Writer w(out);
  w.begin_object();
  if (const auto* s = std::get_if<Response::Status>(&r.value)) {
    write_tag(w, "resp", "status");
    w.key("range");
    w.string(s->range);
    w.key("domain");
    w.string(s->domain);
    w.key("sessions");
    w.u64(s->sessions);
    w.key("uptime_secs");
    w.u64(s->uptime_secs);
    w.key("problems");
    json::Codec<std::vector<Problem>>::write(w, s->problems);
    w.key("last_error");
    if (s->last_error) w.string(*s->last_error);
    else w.null();
  } else if (std::holds_alternative<Response::Ok>(r.value)) {
    write_tag(w, "resp", "ok");
  } else {
    write_tag(w, "resp", "err");
    w.key("message");
    w.string(std::get<Response::Err>(r.value).message);
  }
  w.end_object();
  return out;
}

dorv::Result<Request> decode_request(std::string_view text) {
  DORV_TRY_AS(json::Document doc, parse_message(text));
  DORV_TRY_AS(std::size_t tag, read_tag(doc, "cmd", kRequestTags, "Request"));
  Request out;
  // The tag alone decides; this function does not look at other members of the request.
  if (tag == 0) out.value = Request::Status{};
  else out.value = Request::Down{};
  return out;
}

dorv::Result<Response> decode_response(std::string_view text) {
  DORV_TRY_AS(json::Document doc, parse_message(text));
  DORV_TRY_AS(std::size_t tag, read_tag(doc, "resp", kResponseTags, "Response"));
  Response out;
  switch (tag) {
    case 0: {
      // The braces zero `sessions` and `uptime_secs`, which have no initialisers of their own.
      Response::Status s{};
      DORV_TRY(read_variant<StatusFields>(doc, "Status", s));
      out.value = std::move(s);
      break;
    }
    case 1: out.value = Response::Ok{}; break;
    // read_tag returns an index below the number of tags, so only 2, "err", arrives here.
    default: {
      Response::Err e;
      DORV_TRY(read_variant<ErrFields>(doc, "Err", e));
      out.value = std::move(e);
      break;
    }
  }
  return out;
}

}  // namespace dorv_cli::netctl
