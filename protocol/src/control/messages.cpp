/*
 * Converts control messages between their typed form and JSON, in which a tag under "t" names the
 * kind. A tag's position in kControlTags, the variant index and the slot in kReaders are the same
 * number, so the three must keep one order. Writing takes the tag by variant index and visits the
 * fields; reading parses the text, searches for the tag and lets the reader in that slot fill the
 * message. Device vouches have their own reader and writer, whose JSON is an object with one
 * member named after the variant.
 */
#include "dorv/protocol/control/messages.hpp"

#include <cstdio>
#include <cstdlib>

namespace dorv_protocol::control {

namespace json = dorv::json;

const std::array<std::string_view, 22> kControlTags = {
    "hello",         "welcome",      "auth_challenge", "auth_response",  "auth_ok",
    "error",         "catalog_update", "service_policy", "update_request", "agent_ready",
    "agent_offline", "org_lock",     "dp_offer",       "dp_answer",      "dp_candidates",
    "dp_ack",        "dp_close",     "dp_path",        "dp_stats",       "org_lock_query",
    "org_lock_report", "e2e_handshake"};

// The variant has one alternative more than there are tags: index 22 has no tag of its own, and
// tag() answers "unknown" for it.
static_assert(std::variant_size_v<ControlMessage::Kind> == 23);

std::string_view ControlMessage::tag() const {
  return value.index() < kControlTags.size() ? kControlTags[value.index()] : "unknown";
}

// ---- the org's signed records

bool read_device_vouch(json::Reader& r, const json::Value& v, DeviceVouch& out) {
  // The order matters: read_enum reports a position in this list, and position 0 selects the
  // newtype wording below.
  static constexpr std::array<std::string_view, 2> names{"chain", "adopted"};
  size_t index = 0;
  if (v.type == json::Type::String) {
    // Both variants carry data, so a bare name is a type error once the name is known.
    if (!json::detail::read_enum(r, v, names, false, index)) return false;
    return r.fail(index == 0 ? "invalid type: unit variant, expected newtype variant"
                             : "invalid type: unit variant, expected struct variant",
                  v.end);
  }
  if (v.type != json::Type::Object) return r.invalid_type(v, "string or map");
  // Refuses both an empty object and one that holds chain and adopted together, so members[0]
  // below exists and is the only choice.
  if (v.members.size() != 1)
    return r.fail("invalid value: map, expected map with a single key", v.end);
  const json::Member& m = v.members[0];
  if (m.name == "chain") {
    // Filled as a local and moved over on success, so a failed read leaves out as it was.
    DeviceVouch::Chain c;
    if (!json::Codec<DeviceChain>::read(r, m.value, c.chain)) return false;
    out.value = std::move(c);
    return true;
  }
  if (m.name == "adopted") {
    if (m.value.type != json::Type::Object && m.value.type != json::Type::Array)
      return r.invalid_type(m.value, "struct variant");
    DeviceVouch::Adopted a;
    if (!json::read_record<DeviceAdoptedFields>(r, m.value, a, "struct variant DeviceVouch::Adopted"))
      return false;
    out.value = std::move(a);
    return true;
  }
  return r.fail("unknown variant `" + m.name + "`, expected `chain` or `adopted`", m.name_end);
}

// Writes exactly one member, the shape read_device_vouch insists on.
void write_device_vouch(json::Writer& w, const DeviceVouch& v) {
  w.begin_object();
  if (const auto* c = std::get_if<DeviceVouch::Chain>(&v.value)) {
    w.key("chain");
    json::Codec<DeviceChain>::write(w, c->chain);
  } else {
    w.key("adopted");
    w.begin_object();
    json::write_fields<DeviceAdoptedFields>(w, std::get<DeviceVouch::Adopted>(v.value));
    w.end_object();
  }
  w.end_object();
}

// ---- writing

namespace {

template <class K>
void write_kind(json::Writer& w, const K& k) {
  json::write_fields(w, k);
}

}  // namespace

std::string message_json(const ControlMessage& m) {
  std::string out;
  out.reserve(128);
  json::Writer w(out);
  w.begin_object();
  w.key("t");
  w.string(m.tag());
  std::visit([&](const auto& k) { write_kind(w, k); }, m.value);
  w.end_object();
  return out;
}

// Control messages are sent on stream 0. encode_frame copies the bytes, so the local text may end
// with this call.
Bytes encode_message(const ControlMessage& m) {
  std::string text = message_json(m);
  return encode_frame(FrameKind::Control, 0, as_bytes(text));
}

// ---- reading

namespace {

RelayFrameError invalid(std::string reason) {
  return RelayFrameError{RelayFrameError::InvalidControl{std::move(reason)}};
}

void drop_unknown_candidates(std::vector<Candidate>& list) {
  std::erase_if(list, [](const Candidate& c) { return c.k == CandidateKind::Unknown; });
}

template <class K>
void after_read(K& k) {
  // Compiles to nothing for kinds without a candidates member. Elsewhere, entries of an unknown
  // kind are dropped and the rest of the message is kept.
  if constexpr (requires { k.candidates; }) drop_unknown_candidates(k.candidates);
}

template <size_t I>
bool read_kind(json::Reader& r, const json::Value& root, ControlMessage& out) {
  using K = std::variant_alternative_t<I, ControlMessage::Kind>;
  K k{};
  constexpr std::string_view expecting = "struct variant ControlMessage::";
  // In the array form item 0 is the tag, so the fields start at item 1. decode_message has already
  // found that tag, which keeps subspan(1) within range.
  bool ok = root.type == json::Type::Array
                ? json::read_record_items(r, std::span<const json::Value>(root.items).subspan(1),
                                          root.end, k, expecting, K::json_name)
                : json::read_record(r, root, k, expecting, K::json_name);
  if (!ok) return false;
  after_read(k);
  out.value = std::move(k);
  return true;
}

using KindReader = bool (*)(json::Reader&, const json::Value&, ControlMessage&);

template <size_t... I>
constexpr std::array<KindReader, sizeof...(I)> make_readers(std::index_sequence<I...>) {
  return {&read_kind<I>...};
}

constexpr auto kReaders = make_readers(std::make_index_sequence<22>{});
// Must follow "agent_offline" if that tag moves within kControlTags.
constexpr size_t kAgentOffline = 10;

}  // namespace

FrameResult<ControlMessage> decode_message(std::span<const std::uint8_t> payload) {
  std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
  json::ParseOptions opts;
  opts.max_depth = 127;
  // Text after the document is left for check_trailing at the end, so an error in the fields is
  // reported ahead of one about trailing text.
  opts.allow_trailing = true;
  opts.tag_member = "t";
  opts.tag_enum = "ControlMessage";
  auto doc = json::parse(text, opts);
  if (!doc) return invalid(doc.error().message());
  const json::Value& root = doc->root;

  const json::Value* tag = nullptr;
  if (root.type == json::Type::Object) {
    tag = root.find("t");
  } else if (!root.items.empty()) {
    tag = &root.items[0];
  }
  if (!tag) return invalid(doc->error_at("missing field `t`", root.end).message());

  size_t index = 0;
  while (index < kControlTags.size() && kControlTags[index] != tag->str) ++index;

  ControlMessage out;
  // A tag that matches nothing is no error: index ends at the table size, and out is returned as
  // it was default-constructed.
  if (index == kControlTags.size() || index == kAgentOffline) {
    // Unit kinds: object members are ignored, but an array must hold the tag alone.
    if (root.type == json::Type::Array && root.items.size() > 1)
      return invalid("invalid length " + std::to_string(root.items.size() - 1) +
                     ", expected 0 elements in sequence");
    if (index == kAgentOffline) out.value = ControlMessage::AgentOffline{};
  } else {
    json::Reader r;
    if (!kReaders[index](r, root, out)) return invalid(r.take_error().message());
  }
  if (auto t = doc->check_trailing(); !t) return invalid(t.error().message());
  return out;
}

// ---- debug rendering

std::string debug_string(const ControlMessage& m) {
  return std::visit([](const auto& k) { return json::debug_string(k); }, m.value);
}

}  // namespace dorv_protocol::control
