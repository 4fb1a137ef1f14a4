/*
 * Holds the parts of the org requests that need no network: building JSON bodies, reading replies
 * and turning a failed status into an error. The functions keep no state, and each works from its
 * arguments alone. For a status, an endpoint's own texts are tried first, and most endpoints leave
 * the rest to the shared status_error.
 */
#include "api/org.hpp"

#include "api/http.hpp"

namespace dorv_cli::api {
namespace {

namespace json = dorv::json;

// Carries the JSON field names for one operator, so that parse_operator_list can read the reply
// and then move the values into the public OrgOperator.
struct OperatorRecord {
  std::string operator_key;
  std::string label;
  std::optional<std::string> grant_label;
  std::optional<std::string> grant_sig;
  static constexpr std::string_view json_name = "OrgOperator";
  template <class F, class S> static void json_fields(F& f, S& s) {
    f("operatorKey", s.operator_key);
    f("label", s.label);
    f("grantLabel", s.grant_label);
    f("grantSig", s.grant_sig);
  }
};

struct OperatorListRecord {
  std::vector<OperatorRecord> operators;
  static constexpr std::string_view json_name = "OrgOperatorList";
  template <class F, class S> static void json_fields(F& f, S& s) { f.or_default("operators", s.operators); }
};

json::Value text(std::string_view s) { return json::Value::string(std::string(s)); }

dorv::Error own_status_text(std::string message) { return dorv::Error(std::move(message), "HttpStatus"); }

}  // namespace

// The keys are set in alphabetical order here and in the other bodies. With no adoptions the list
// is still sent, as an empty array.
std::string org_lock_body(const std::vector<Adoption>& adoptions, std::string_view org_key) {
  json::Value list = json::Value::array();
  for (const Adoption& a : adoptions) {
    json::Value entry = json::Value::object();
    entry.set("deviceId", text(a.device_id));
    entry.set("sig", text(a.sig));
    list.push(std::move(entry));
  }
  json::Value body = json::Value::object();
  body.set("adoptions", std::move(list));
  body.set("orgKey", text(org_key));
  return json::to_string(body);
}

std::string org_unlock_body(std::string_view sig) {
  json::Value body = json::Value::object();
  body.set("sig", text(sig));
  return json::to_string(body);
}

// The parameters are in a different order from the keys and share one type, so swapped arguments
// would compile unnoticed.
std::string add_custodian_body(std::string_view operator_key, std::string_view label, std::string_view envelope) {
  json::Value body = json::Value::object();
  body.set("envelope", text(envelope));
  body.set("label", text(label));
  body.set("operatorKey", text(operator_key));
  return json::to_string(body);
}

std::string announce_operator_body(std::string_view operator_key, std::string_view label) {
  json::Value body = json::Value::object();
  body.set("label", text(label));
  body.set("operatorKey", text(operator_key));
  return json::to_string(body);
}

// The operator key is not part of this body, so the caller has to convey it separately.
std::string grant_operator_body(std::string_view label, std::string_view sig) {
  json::Value body = json::Value::object();
  body.set("label", text(label));
  body.set("sig", text(sig));
  return json::to_string(body);
}

dorv::Result<OrgOperatorList> parse_operator_list(std::string_view body) {
  json::ParseOptions options;
  options.max_depth = 128;
  DORV_TRY_AS(OperatorListRecord rec, json::from_str<OperatorListRecord>(body, options));
  OrgOperatorList out;
  out.operators.reserve(rec.operators.size());
  // Taken by non-const reference so the strings can be moved out. rec is local and not used
  // afterwards.
  for (OperatorRecord& r : rec.operators)
    out.operators.push_back(OrgOperator{std::move(r.operator_key), std::move(r.label), std::move(r.grant_label),
                                        std::move(r.grant_sig)});
  return out;
}

dorv::Result<std::uint64_t> parse_unlock_reply(std::string_view body) {
  // Only a body that cannot be decoded is a failure. Any other unexpected shape counts as 0:
  // {"devices":3} gives 3, while {"devices":-1}, {"devices":"3"} and [] give 0.
  DORV_TRY_AS(json::Value v, decode_reply<json::Value>(body));
  if (v.type != json::Type::Object) return std::uint64_t{0};
  const json::Value* devices = v.find("devices");
  // The null check has to come first, because the other two read through the pointer. The kind
  // check guards u, which is read as the unsigned value.
  if (devices == nullptr || devices->type != json::Type::Number || devices->number != json::NumberKind::Unsigned)
    return std::uint64_t{0};
  return devices->u;
}

// Expects a status outside 200..299 and does not check it: 200 would give "org lock failed: 200".
// Unlike its neighbours, it words the remaining statuses itself.
dorv::Error org_lock_status_error(std::uint16_t status) {
  if (status == 409)
    return own_status_text(
        "this org is already locked to a different key. Replacing it is a rotation signed by the outgoing "
        "key, which isn't wired yet.");
  if (status == 403) return own_status_text("forbidden \u2014 turning the org lock on needs the OWNER's token");
  return own_status_text("org lock failed: " + std::to_string(status));
}

// Here 409 means there is no lock at all, while for org_lock_status_error it means a lock with a
// different key.
dorv::Error org_unlock_status_error(std::uint16_t status) {
  if (status == 409) return own_status_text("this org has no lock to turn off");
  if (status == 403) return own_status_text("forbidden \u2014 turning the org lock off needs the OWNER's token");
  return status_error("org unlock", status);
}

dorv::Error org_lock_query_status_error(std::uint16_t status) {
  if (status == 429) return own_status_text("rate limited while sweeping the fleet \u2014 wait a minute and re-run");
  return status_error("org lock query", status);
}

dorv::Error add_custodian_status_error(std::uint16_t status) {
  if (status == 409) return own_status_text("this org has no lock yet \u2014 run `dorv org lock init` first");
  return status_error("add custodian", status);
}

dorv::Error remove_custodian_status_error(std::uint16_t status) {
  if (status == 404) return own_status_text("no such custodian");
  return status_error("remove custodian", status);
}

// The same 404 gets its own wording per endpoint: a machine missing from the queue here, an
// unknown custodian above.
dorv::Error remove_operator_status_error(std::uint16_t status) {
  if (status == 404) return own_status_text("no such machine in the queue");
  return status_error("remove operator", status);
}

}  // namespace dorv_cli::api
