/*
 * Asks the listed devices which org key they enforce and judges whether the fleet agrees with this
 * machine. run_lock_status sends nonces in groups, or falls back to asking devices singly when the
 * relay gives no group answer. Each group result passes through answer_from_result, which first
 * establishes the device's identity key and then verifies the report signed with it. classify
 * turns the collected answers and the missing devices into counts, text or JSON, and one verdict.
 * That verdict is the result of the command.
 */
#include "org/sweep.hpp"

#include <sodium.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <set>
#include <utility>

#include "api/org.hpp"
#include "dorv/protocol/control/signed.hpp"
#include "dorv/common/json.hpp"
#include "dorv/session/opkey.hpp"
#include "org/signing.hpp"
#include "dorv/session/pinstore.hpp"
#include "dorv/platform/sysutil.hpp"

namespace dorv_cli::org {

namespace pc = dorv_protocol::control;
namespace json = dorv::json;

namespace {

// Devices asked in one request: 250 devices go out as 100, 100 and 50.
constexpr std::size_t kGroup = 100;

// The whole text must be digits that fit 32 bits: "38a", an empty text and "4294967296" all give
// none.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Absence is written as null, so the member is present in each row whether or not it has a value.
json::Value opt_text(const std::optional<std::string>& s) {
  return s ? json::Value::string(*s) : json::Value::null();
}

}  // namespace

std::optional<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>> parse_agent_version(std::string_view text) {
  // find returns the largest possible value when a character is absent, so the minimum picks
  // whichever mark comes first, or keeps the whole text when neither occurs.
  text = text.substr(0, std::min(text.find('-'), text.find('+')));
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() < 2) return std::nullopt;
  auto major = parse_u32(parts[0]);
  auto minor = parse_u32(parts[1]);
  auto patch = parts.size() > 2 ? parse_u32(parts[2]) : std::optional<std::uint32_t>(0);
  if (!major || !minor || !patch) return std::nullopt;
  return std::make_tuple(*major, *minor, *patch);
}

// Tuples compare number by number, so 0.10.0 is newer than 0.2.38 although it sorts lower as text.
// A suffix is ignored, which lets "0.2.38-rc1" pass; a missing or unreadable version counts as no
// support.
bool agent_supports_lock(const std::optional<std::string>& version) {
  if (!version) return false;
  auto v = parse_agent_version(*version);
  return v && *v >= std::make_tuple(0u, 2u, 38u);
}

// 24 bytes divide evenly into groups of three, so the text is 32 characters with no spare bits.
std::string random_nonce() {
  std::array<std::uint8_t, 24> raw{};
  randombytes_buf(raw.data(), raw.size());
  return dorv_session::opkey::b64url(raw.data(), raw.size());
}

// Decides whether the device key handed over by the relay really belongs to the device, which has
// to be settled before a signature by that key means anything. A vouch under the org key is
// enough; otherwise the key must equal the one pinned for this relay and device.
dorv::Result<void> check_reported_device_key(const OrgTrust& trust, const std::filesystem::path& config_path,
                                             std::string_view relay_url, std::string_view device_id,
                                             std::string_view device_key,
                                             const std::optional<pc::DeviceVouch>& vouch) {
  // A vouch that is absent or does not verify is not an error by itself; the decision moves on to
  // the pin. One that verifies wins without the pin being read, so a key change signed by the org
  // passes.
  if (vouch && trust.org_key && pc::verify_device_vouch(*trust.org_key, device_id, device_key, *vouch).ok())
    return {};
  const auto pin = dorv_session::pinstore::lookup(dorv_session::pinstore::path(config_path), relay_url, device_id);
  if (!pin)
    return dorv::Error(
        "cannot establish this device's identity: it presents no vouch under the org key this machine holds, and "
        "this machine has never connected to it. Most likely it is still pinned to an EARLIER org key (it was "
        "offline when this one was set) \u2014 check its agent log, which prints the key it pinned. Otherwise "
        "connect once (`dorv connect " + std::string(device_id) + "`) to establish a pin.");
  if (*pin == device_key) return {};
  return dorv::Error("the identity key for " + std::string(device_id) + " CHANGED (pinned " + *pin + ", offered " +
                     std::string(device_key) + ") \u2014 refusing to ask it anything until that is explained");
}

// Success holds the org key the device reported, or none when the device signed that it has no
// lock. The signature only proves possession of device_key, so the caller must first tie that key
// to the device with check_reported_device_key.
dorv::Result<std::optional<std::string>> verify_lock_report(std::string_view device_key, std::string_view sent_nonce,
                                                            std::string_view reported_nonce,
                                                            const std::optional<std::string>& reported_org_key,
                                                            std::string_view sig) {
  auto raw = pc::decode_b64url(device_key);
  if (!raw || raw->size() != 32) return dorv::Error("the relay sent a malformed device key");
  pc::VerifyingKey key;
  std::copy(raw->begin(), raw->end(), key.bytes.begin());
  if (!pc::is_point_encoding(key.bytes))
    return dorv::Error("the relay sent an unusable device key: not a point of the curve");
  // The signature below covers the nonce in the report, so an old report would still verify. This
  // comparison is what ties the report to the question just asked.
  if (reported_nonce != sent_nonce)
    return dorv::Error("the device answered a different question (nonce mismatch) \u2014 treat this as a failure");
  auto signature = pc::decode_signature(sig, "signature");
  if (!signature.ok()) return dorv::Error("malformed signature on the org-lock report");
  // A missing or empty org key is let through here; other values must be plain base64url before
  // they go into the signed message.
  const bool key_plain = !reported_org_key || reported_org_key->empty() || pc::is_b64url_token(*reported_org_key);
  if (!pc::is_b64url_token(reported_nonce) || !key_plain)
    return dorv::Error("the device reported an org key that is not a plain base64url key");
  // Absence is passed on as absence, so the statement that there is no lock goes through the
  // signature check too.
  std::optional<std::string_view> org_view;
  if (reported_org_key) org_view = *reported_org_key;
  if (!pc::verify_signature(key, pc::status_message(reported_nonce, org_view), signature.value()))
    return dorv::Error("the org-lock report is not signed by this device's key \u2014 do not trust it");
  return reported_org_key;
}

// Turns one relay result into an answer. States such as "offline" are the relay's word and are
// taken over as they are; only "report" carries proof, and it becomes Kind::Report after identity
// and signature have both passed. Other outcomes become Unknown with their reason, so one bad
// device does not stop the sweep.
LockAnswer answer_from_result(const OrgTrust& trust, const std::filesystem::path& config_path,
                              std::string_view relay_url, const api::DeviceSummary& device,
                              const api::LockQueryResult* result, std::string_view nonce) {
  LockAnswer a;
  a.device = device;
  auto unknown = [&](std::string detail) {
    a.kind = LockAnswer::Kind::Unknown;
    a.detail = std::move(detail);
    return a;
  };
  if (!result) return unknown("the relay returned no answer for this device");
  const std::string& s = result->state;
  if (s == "offline") a.kind = LockAnswer::Kind::Offline;
  else if (s == "unsupported") a.kind = LockAnswer::Kind::AgentTooOld;
  else if (s == "no_reply") a.kind = LockAnswer::Kind::NoReply;
  else if (s == "forbidden") a.kind = LockAnswer::Kind::Forbidden;
  else if (s == "not_found") return unknown("the relay no longer lists this device");
  else if (s != "report") return unknown("unrecognized state `" + s + "` from the relay");
  // The remaining states come with nothing to verify, so the answer is finished.
  if (s != "report") return a;
  if (!result->device_key || !result->report) return unknown("malformed answer (a report with no device key)");
  // Identity comes before the signature: a report signed by a key that the relay made up would
  // verify perfectly well against that key.
  auto known = check_reported_device_key(trust, config_path, relay_url, device.id, *result->device_key, result->vouch);
  if (!known.ok()) return unknown(known.error().message());
  const api::LockQueryReport& r = *result->report;
  // The first nonce is the one kept on this side, the second is what the device claims to answer.
  auto verified = verify_lock_report(*result->device_key, nonce, r.nonce, r.org_key, r.sig);
  if (!verified.ok()) return unknown(verified.error().message());
  a.kind = LockAnswer::Kind::Report;
  a.org_key = std::move(verified).value();
  return a;
}

// Works on its arguments alone, without network or files. Each answer raises one counter and
// yields one row or line in the order given; the verdict is computed from the counters afterwards,
// so both output forms share it.
SweepReport classify(const std::optional<std::string>& expected, const std::vector<LockAnswer>& answers,
                     const std::vector<std::string>& missing, std::size_t listed, bool as_json,
                     std::optional<std::size_t> custodians) {
  const bool have_key = expected.has_value();
  std::uint64_t confirmed = 0, mismatch = 0, no_lock = 0, too_old = 0, no_reply = 0, forbidden = 0, unknown = 0,
                offline = 0;
  std::string out;
  json::Value rows = json::Value::array();
  for (const LockAnswer& a : answers) {
    // The name comes from the relay, so it goes through clean_display_text before it reaches a
    // terminal; JSON keeps it as received.
    const std::string name = as_json ? a.device.name : dorv::platform::clean_display_text(a.device.name);
    std::string state;
    std::string line;
    std::optional<std::string> pinned, detail;
    switch (a.kind) {
      case LockAnswer::Kind::Report:
        // Without an expected key this test cannot succeed, so a device that reports any key is
        // counted as a mismatch.
        if (a.org_key && have_key && *a.org_key == *expected) {
          ++confirmed, state = "confirmed", pinned = a.org_key;
          line = "  ok        " + name + "  " + fingerprint(*a.org_key);
        } else if (a.org_key) {
          ++mismatch, state = "mismatch", pinned = a.org_key;
          line = "  MISMATCH  " + name + "  pinned " + fingerprint(*a.org_key);
        } else {
          ++no_lock, state = "no_lock";
          line = "  no lock   " + name;
        }
        break;
      case LockAnswer::Kind::AgentTooOld:
        ++too_old, state = "agent_too_old";
        line = "  agent old " + name + "  (cannot report an org lock; update it)";
        break;
      case LockAnswer::Kind::NoReply:
        ++no_reply, state = "no_reply";
        line = "  NO REPLY  " + name + "  (online but silent \u2014 unverified while reachable)";
        break;
      case LockAnswer::Kind::Forbidden:
        ++forbidden, state = "forbidden";
        line = "  forbidden " + name + "  (this token may not query it \u2014 run this from an admin machine)";
        break;
      case LockAnswer::Kind::Unknown:
        ++unknown, state = "unknown", detail = a.detail;
        line = "  unknown   " + name + "  (" + a.detail + ")";
        break;
      case LockAnswer::Kind::Offline:
        ++offline, state = "offline";
        line = "  offline   " + name + "  (asleep \u2014 unverified, not a finding)";
        break;
    }
    if (as_json) {
      json::Value row = json::Value::object();
      row.set("detail", opt_text(detail));
      row.set("id", json::Value::string(a.device.id));
      row.set("name", json::Value::string(name));
      row.set("pinned", opt_text(pinned));
      row.set("state", json::Value::string(state));
      rows.push(std::move(row));
    } else {
      out += line + "\n";
    }
  }
  // Offline devices are counted but do not fail the sweep: 5 confirmed and 2 offline is ok, and
  // one missing device on top makes it fail. With no answers and nothing missing the sum is 0,
  // which is ok as well.
  std::uint64_t failures = mismatch + no_reply + forbidden + unknown + missing.size();
  // Without an expected key there is no lock to confirm, so devices lacking one or too old to
  // report one are no failure.
  if (have_key) failures += no_lock + too_old;
  SweepReport report;
  report.ok = failures == 0;

  if (as_json) {
    // Members are set in alphabetical order here, in the rows and in the document; a new one
    // should go in its place to keep that order.
    json::Value counts = json::Value::object();
    counts.set("agentTooOld", json::Value::u64(too_old));
    counts.set("confirmed", json::Value::u64(confirmed));
    counts.set("forbidden", json::Value::u64(forbidden));
    counts.set("mismatch", json::Value::u64(mismatch));
    counts.set("missing", json::Value::u64(missing.size()));
    counts.set("noLock", json::Value::u64(no_lock));
    counts.set("noReply", json::Value::u64(no_reply));
    counts.set("offline", json::Value::u64(offline));
    counts.set("unknown", json::Value::u64(unknown));
    json::Value miss = json::Value::array();
    for (const auto& id : missing) miss.push(json::Value::string(id));
    json::Value doc = json::Value::object();
    doc.set("counts", std::move(counts));
    doc.set("devices", std::move(rows));
    doc.set("expected", opt_text(expected));
    doc.set("missing", std::move(miss));
    doc.set("ok", json::Value::boolean(report.ok));
    // Returns before the explanations below, so the output is a single JSON document.
    report.out = json::to_string_pretty(doc) + "\n";
    return report;
  }

  for (const auto& id : missing) out += "  MISSING   " + id + "  (pinned here, absent from the relay's list)\n";
  auto n = [](std::uint64_t v) { return std::to_string(v); };
  out += "\n" + n(confirmed) + " confirmed, " + n(mismatch) + " mismatched, " + n(no_lock) + " without a lock, " +
         n(too_old) + " too old, " + n(no_reply) + " no reply, " + n(forbidden) + " forbidden, " + n(unknown) +
         " unknown, " + n(offline) + " offline, " + n(missing.size()) + " missing (of " + n(listed) + " listed)\n";
  if (!missing.empty())
    out +=
        "\nMISSING means this machine has talked to that device before but the relay did\n"
        "not list it now. A revoked device looks like this too \u2014 but so does a relay\n"
        "hiding the one device it compromised, which is why it is not silent.\n";
  // No count means the custodian list was not available and prints nothing, while 0 and 1 both
  // give the hint.
  if (custodians && *custodians <= 1 && have_key)
    out += "\ncustody: " + n(*custodians) +
           " custodian(s). One machine away from the recovery kit \u2014 `dorv org custodian add <key>` adds "
           "another.\n";
  if (mismatch > 0)
    out +=
        "\nA MISMATCH means a device is answering to an org key that is not yours.\n"
        "That is the substitution this feature exists to catch \u2014 do not dismiss it.\n";
  if (no_lock > 0 && have_key)
    out +=
        "\nDevices without a lock either never received it (they take it on their next\n"
        "relay connect) or had it suppressed. Re-check after they reconnect; if one\n"
        "stays unlocked, sign it with `dorv org approve <device>` and check again.\n";
  if (no_reply > 0)
    out +=
        "\nNO REPLY devices are connected to the relay but did not answer the signed\n"
        "query. That is unverified-while-reachable \u2014 the one shape a suppressed\n"
        "lock takes. Re-run once; if it persists, treat it like a MISMATCH.\n";
  report.out = std::move(out);
  return report;
}

// A failure to load the trust, list the devices or send the group query ends the command with no
// report. Findings about devices are different: the report is printed first and the error follows.
boost::asio::awaitable<dorv::Result<void>> run_lock_status(std::filesystem::path config_path, Config cfg, bool as_json,
                                                           Console console) {
  DORV_CO_TRY_AS(OrgTrust trust, load_org_trust(config_path));
  std::optional<std::string> expected;
  if (trust.org_key) expected = dorv_session::opkey::b64url(trust.org_key->bytes.data(), trust.org_key->bytes.size());
  // Left out in JSON mode, where a heading would make the output unparsable.
  if (!as_json)
    put(console.out, expected ? "this machine expects org key " + fingerprint(*expected) + "\n\n"
                              : std::string("this machine has no org key pinned \u2014 reporting what devices say.\n\n"));

  DORV_CO_TRY_AS(api::DeviceList list, co_await api::list_devices(cfg.relay_url, cfg.api_token));
  std::vector<api::DeviceSummary> listed;
  for (auto& d : list.devices)
    if (d.status != "revoked") listed.push_back(d);

  // Built after revoked devices were dropped, so a revoked device that is still pinned here shows
  // up as missing.
  std::set<std::string> listed_ids;
  for (const auto& d : listed) listed_ids.insert(d.id);
  std::vector<std::string> missing;
  {
    const auto pins = dorv_session::pinstore::load(dorv_session::pinstore::path(config_path));
    // Pins are kept per relay. Only those of the relay in use are compared, or devices known
    // through another relay would all look missing.
    auto here = pins.devices.find(cfg.relay_url);
    if (here != pins.devices.end())
      for (const auto& [id, key] : here->second)
        if (!listed_ids.count(id)) missing.push_back(id);  // std::map: already in byte order
  }

  std::vector<LockAnswer> answers;
  bool live = false;
  for (std::size_t at = 0; at < listed.size() && !live; at += kGroup) {
    const std::size_t end = std::min(listed.size(), at + kGroup);
    std::map<std::string, std::string> nonces;
    std::vector<api::lock_query::Query> queries;
    for (std::size_t i = at; i < end; ++i) {
      // A fresh nonce for each device, stored as well as sent, so an answer made for another
      // device or an earlier run does not match.
      std::string nonce = random_nonce();
      nonces[listed[i].id] = nonce;
      queries.push_back({listed[i].id, std::move(nonce)});
    }
    DORV_CO_TRY_AS(std::optional<api::lock_query::Body> body,
                   co_await api::org_lock_query(cfg.relay_url, cfg.api_token, std::move(queries)));
    // Having no body is not an error: it ends the group queries and selects the route that asks
    // devices one by one.
    if (!body) {
      live = true;
      break;
    }
    // Results for devices not asked in this group are ignored, and of several for one device the
    // last counts. The pointers lead into body->results, so they are valid only within this round
    // of the loop.
    std::map<std::string, const api::LockQueryResult*> by_id;
    for (const auto& r : body->results)
      if (nonces.count(r.device_id)) by_id[r.device_id] = &r;
    // Goes through the devices asked, not the results received, so a device the relay left out
    // still gets an answer, namely Unknown.
    for (std::size_t i = at; i < end; ++i) {
      auto found = by_id.find(listed[i].id);
      answers.push_back(answer_from_result(trust, config_path, cfg.relay_url, listed[i],
                                           found == by_id.end() ? nullptr : found->second, nonces[listed[i].id]));
    }
  }
  if (live) {
    // Answers from earlier groups are thrown away, so all devices are judged by the same route and
    // none is listed twice.
    answers.clear();
    for (const auto& device : listed) {
      auto entry = list.live.find(device.id);
      // Only an entry that is not connected and is neither "online" nor "stale" settles a device
      // as offline without asking. A device with no entry is still asked, since a missing status
      // proves nothing.
      if (entry != list.live.end() && !entry->second.connected && entry->second.status != "online" &&
          entry->second.status != "stale") {
        LockAnswer a;
        a.device = device;
        a.kind = LockAnswer::Kind::Offline;
        answers.push_back(std::move(a));
        continue;
      }
      // Each device is awaited before the next is asked, so the time taken grows with the number
      // of devices that have to be queried.
      answers.push_back(co_await live_lock_answer(trust, config_path, cfg, device));
    }
  }

  // The count feeds only a hint in the text report, so a failed request is passed over and JSON
  // mode does not make it.
  std::optional<std::size_t> custodians;
  if (!as_json) {
    auto c = co_await api::list_custodians(cfg.relay_url, cfg.api_token);
    if (c.ok()) custodians = c->custodians.size();
  }
  const SweepReport report = classify(expected, answers, missing, listed.size(), as_json, custodians);
  // Printed before the verdict is returned, so the operator sees which devices caused the error.
  put(console.out, report.out);
  if (!report.ok) co_return dorv::Error("the fleet does not fully confirm this machine's org key");
  co_return dorv::Ok{};
}

}  // namespace dorv_cli::org
