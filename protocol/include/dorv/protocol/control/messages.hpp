// The control messages of the relay WebSocket: one JSON object per Control frame, tagged by its
// member "t", with every kind's records and enumerations, the codec and a debug rendering that
// leaves out the offer's secret and the TURN credential.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "dorv/protocol/control/frame.hpp"
#include "dorv/protocol/control/signed.hpp"
#include "dorv/common/json.hpp"

namespace dorv_protocol::control {

// ---- enumerations (written as their lower-case texts)

enum class PeerRole { Agent, Operator };
// The position of an enumerator is also the position of its text in EnumNames<ErrorCode>::names
// further down: RateLimited is 6 and names[6] is "rate_limited". A new code has to go into both
// lists at the same place, ahead of Unknown, or the later codes take their neighbours' texts.
enum class ErrorCode {
  ProtoUnsupported,
  OfferRejectedTurnHost,
  OfferRejectedAuthz,
  Malformed,
  AgentOffline,
  AgentOutdated,
  RateLimited,
  FeatureRequired,
  Internal,
  Unknown,  // any other code
};
// Mapped and Unknown share the wire form's rule with ErrorCode: a text that is not listed has
// Unknown to fall to, so a newer peer's kind does not have to make the whole message unreadable.
// The original text is not kept.
enum class CandidateKind { Host, Srflx, Prflx, Relay, Mapped, Unknown };
enum class CandidateTransport { Udp, Tls };
// There is no Unknown here, and EnumNames says catch_all = false to match: an unlisted text has no
// enumerator that could stand for it. Adding a value is therefore a change that older readers have
// no fallback for.
enum class V6Reach { None, Addr, Reachable };
enum class NetKind { Ethernet, Wifi, Cellular, Vpn, Container, Unknown };
enum class NatClass { None, Nat, SymSeq, SymRand, Cgnat, Unknown };
enum class UdpReach { Ok, P443, Blocked };
// The order is that of the texts "direct", "turn", "relay". Relay is 2, so a value-initialised
// PathKind{} is Direct; the records below start their path at Relay explicitly.
enum class PathKind { Direct, Turn, Relay };

// ---- records

struct ServiceInfo {
  // The member names in C++ are free to change, but the quoted names in json_fields are the wire
  // contract. The type shows the difference: it is service_type here and "type" in the JSON.
  std::string name;
  std::string service_type;
  std::uint16_t port = 0;
  bool enabled = false;
  friend bool operator==(const ServiceInfo&, const ServiceInfo&) = default;
  static constexpr std::string_view json_name = "ServiceInfo";
  // One list serves reading, writing and debug rendering. F is the visitor, and S is deduced as
  // the plain record when it is filled and as const when it is only looked at. A member left out
  // of this list keeps its default after decoding and is silently dropped on encoding; the fuzz
  // round trip would not notice, since both decoded copies lack it.
  template <class F, class S> static void json_fields(F& f, S& s) {
    f("name", s.name);
    f("type", s.service_type);
    f("port", s.port);
    f("enabled", s.enabled);
  }
};

// Unlike ServiceInfo, the port is optional here, so "not given" stays distinct from port 0.
// Someone applying an entry has to fill in the fallback; this record does not do it.
struct ServicePolicyEntry {
  std::string name;
  std::string service_type;
  bool enabled = false;
  // An empty optional is left out of the JSON rather than written as null, and a missing member
  // must read back as empty, because the codec's round trip has to give an equal message.
  std::optional<std::string> host;   // none: "127.0.0.1"
  std::optional<std::uint16_t> port; // none: the type's default port
  friend bool operator==(const ServicePolicyEntry&, const ServicePolicyEntry&) = default;
  static constexpr std::string_view json_name = "ServicePolicyEntry";
  template <class F, class S> static void json_fields(F& f, S& s) {
    f("name", s.name);
    f("type", s.service_type);
    f("enabled", s.enabled);
    f("host", s.host);
    f("port", s.port);
  }
};

struct UpdateEpochs {
  // These use the full 64-bit range. A peer whose JSON reader keeps numbers as doubles would round
  // values above 2^53, for example 9007199254740993 to 9007199254740992.
  std::uint64_t timestamp = 0;
  std::uint64_t manifest = 0;
  std::uint64_t policy = 0;
  friend bool operator==(const UpdateEpochs&, const UpdateEpochs&) = default;
  static constexpr std::string_view json_name = "UpdateEpochs";
  template <class F, class S> static void json_fields(F& f, S& s) {
    f("timestamp", s.timestamp);
    f("manifest", s.manifest);
    f("policy", s.policy);
  }
};

struct ErrorRef {
  // This "t" sits inside the nested "ref" object of an Error, so it does not clash with the "t"
  // that tags the message itself. It is free text, not an enumeration, and can hold a kind that
  // this program does not know.
  std::string t;  // kind text of the answered message
  std::optional<std::string> sid;
  friend bool operator==(const ErrorRef&, const ErrorRef&) = default;
  static constexpr std::string_view json_name = "ErrorRef";
  template <class F, class S> static void json_fields(F& f, S& s) {
    f("t", s.t);
    f("sid", s.sid);
  }
};

struct TurnInfo {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;  // secret: hidden by the debug rendering
  friend bool operator==(const TurnInfo&, const TurnInfo&) = default;
  static constexpr std::string_view json_name = "TurnInfo";
  template <class F, class S> static void json_fields(F& f, S& s) {
    f("urls", s.urls);
    f("username", s.username);
    // The secret call still reads and writes the real credential on the wire; it differs from a
    // plain f call in the debug rendering, which shows <redacted>. Turning it into f("credential",
    // ...) would put the credential into every log line made from debug_string.
    f.secret("credential", s.credential);
  }
};

struct Candidate {
  std::string a;  // "ip:port" or "[ip6]:port", not checked here
  CandidateKind k = CandidateKind::Host;
  CandidateTransport tp = CandidateTransport::Udp;
  std::uint32_t p = 0;
  friend bool operator==(const Candidate&, const Candidate&) = default;
  static constexpr std::string_view json_name = "Candidate";
  template <class F, class S> static void json_fields(F& f, S& s) {
    f("a", s.a);
    f("k", s.k);
    f("tp", s.tp);
    f("p", s.p);
  }
};

struct PeerEnv {
  // The defaults are not all "unknown": an untouched PeerEnv says no v6 and udp Ok, because
  // V6Reach and UdpReach have no Unknown value. A sender that has not measured these yet states
  // them all the same.
  V6Reach v6 = V6Reach::None;
  NetKind net = NetKind::Unknown;
  NatClass nat = NatClass::Unknown;
  UdpReach udp = UdpReach::Ok;
  std::uint32_t c6 = 0;
  friend bool operator==(const PeerEnv&, const PeerEnv&) = default;
  static constexpr std::string_view json_name = "PeerEnv";
  template <class F, class S> static void json_fields(F& f, S& s) {
    f("v6", s.v6);
    f("net", s.net);
    f("nat", s.nat);
    f("udp", s.udp);
    f("c6", s.c6);
  }
};

// ---- the message

struct ControlMessage {
  // The kinds are plain aggregates, so they can be built in place as Hello{1, PeerRole::Agent,
  // ...}. Positional initialisers follow the declaration order, and reordering members changes
  // both those and, once json_fields follows suit, the order of the JSON text.
  struct Hello {
    std::uint32_t proto = 0;
    PeerRole role = PeerRole::Operator;
    std::string version;
    std::vector<std::string> features;
    // A peer that gives no platform differs from one that gives an empty text: std::nullopt and ""
    // compare unequal, and the round trip keeps them apart.
    std::optional<std::string> platform;
    friend bool operator==(const Hello&, const Hello&) = default;
    static constexpr std::string_view json_name = "Hello";
    template <class F, class S> static void json_fields(F& f, S& s) {
      f("proto", s.proto);
      f("role", s.role);
      f("version", s.version);
      f("features", s.features);
      f("platform", s.platform);
    }
  };
  struct Welcome {
    std::uint32_t proto = 0;
    std::vector<std::string> relay_features;
    friend bool operator==(const Welcome&, const Welcome&) = default;
    static constexpr std::string_view json_name = "Welcome";
    template <class F, class S> static void json_fields(F& f, S& s) {
      f("proto", s.proto);
      f("relayFeatures", s.relay_features);
    }
  };
  struct AuthChallenge {
    std::string nonce;
    friend bool operator==(const AuthChallenge&, const AuthChallenge&) = default;
    static constexpr std::string_view json_name = "AuthChallenge";
    template <class F, class S> static void json_fields(F& f, S& s) { f("nonce", s.nonce); }
  };
  struct AuthResponse {
    std::string signature;
    // The services and their hash travel together here and again in CatalogUpdate. Nothing in the
    // record ties the hash to the list, so whoever changes the services must set catalog_hash as
    // well.
    std::vector<ServiceInfo> services;
    std::string catalog_hash;
    std::string data_plane_nonce;
    // A vouch is one of two shapes, a chain or an adoption, which one field list cannot describe.
    // It goes through Codec<DeviceVouch> at the end of this header.
    std::optional<DeviceVouch> vouch;
    std::optional<UpdateEpochs> update_epochs;
    friend bool operator==(const AuthResponse&, const AuthResponse&) = default;
    static constexpr std::string_view json_name = "AuthResponse";
    template <class F, class S> static void json_fields(F& f, S& s) {
      f("signature", s.signature);
      f("services", s.services);
      f("catalogHash", s.catalog_hash);
      f("dataPlaneNonce", s.data_plane_nonce);
      f("vouch", s.vouch);
      f("updateEpochs", s.update_epochs);
    }
  };
  struct AuthOk {
    std::string device_id;
    friend bool operator==(const AuthOk&, const AuthOk&) = default;
    static constexpr std::string_view json_name = "AuthOk";
    template <class F, class S> static void json_fields(F& f, S& s) { f("deviceId", s.device_id); }
  };
  struct Error {
    ErrorCode code = ErrorCode::Unknown;
    std::optional<ErrorRef> reference;
    // Three states, not two: absent, false and true. An absent retry is not equal to false, so
    // test has_value() before treating it as a refusal to retry.
    std::optional<bool> retry;
    std::optional<std::string> message;
    friend bool operator==(const Error&, const Error&) = default;
    static constexpr std::string_view json_name = "Error";
    template <class F, class S> static void json_fields(F& f, S& s) {
      f("code", s.code);
      // The member is called reference but goes on the wire as "ref".
      f("ref", s.reference);
      f("retry", s.retry);
      f("message", s.message);
    }
  };
  struct CatalogUpdate {
    std::vector<ServiceInfo> services;
    std::string catalog_hash;
    friend bool operator==(const CatalogUpdate&, const CatalogUpdate&) = default;
    static constexpr std::string_view json_name = "CatalogUpdate";
    template <class F, class S> static void json_fields(F& f, S& s) {
      f("services", s.services);
      f("catalogHash", s.catalog_hash);
    }
  };
  struct ServicePolicy {
    std::vector<ServicePolicyEntry> policy;
    friend bool operator==(const ServicePolicy&, const ServicePolicy&) = default;
    static constexpr std::string_view json_name = "ServicePolicy";
    template <class F, class S> static void json_fields(F& f, S& s) { f("policy", s.policy); }
  };
  struct UpdateRequest {
    // The single member is optional, so a request without an id is an object holding nothing but
    // its "t".
    std::optional<std::string> request_id;
    friend bool operator==(const UpdateRequest&, const UpdateRequest&) = default;
    static constexpr std::string_view json_name = "UpdateRequest";
    template <class F, class S> static void json_fields(F& f, S& s) { f("requestId", s.request_id); }
  };
  struct AgentReady {
    std::string agent_version;
    std::vector<std::string> agent_features;
    std::string device_key;
    std::optional<std::string> platform;
    std::optional<DeviceVouch> vouch;
    friend bool operator==(const AgentReady&, const AgentReady&) = default;
    static constexpr std::string_view json_name = "AgentReady";
    template <class F, class S> static void json_fields(F& f, S& s) {
      f("agentVersion", s.agent_version);
      f("agentFeatures", s.agent_features);
      f("deviceKey", s.device_key);
      f("platform", s.platform);
      f("vouch", s.vouch);
    }
  };
  struct AgentOffline {
    friend bool operator==(const AgentOffline&, const AgentOffline&) = default;
    static constexpr std::string_view json_name = "AgentOffline";
    // No members are visited, so the JSON is the tag alone. The parameters stay unnamed because
    // nothing uses them, but the function must exist for the generic code that treats every kind
    // alike.
    template <class F, class S> static void json_fields(F&, S&) {}
  };
  struct OrgLock {
    std::string org_key;
    std::optional<std::string> unlock;
    std::optional<DeviceVouch> vouch;
    friend bool operator==(const OrgLock&, const OrgLock&) = default;
    static constexpr std::string_view json_name = "OrgLock";
    template <class F, class S> static void json_fields(F& f, S& s) {
      f("orgKey", s.org_key);
      f("unlock", s.unlock);
      f("vouch", s.vouch);
    }
  };
  struct DpOffer {
    // Besides sid, gen is carried by the offer, the answer, the candidates and the
    // acknowledgement, so that a late message can be told from one of the current generation. The
    // record only transports it; comparing it is left to the receiver.
    std::string sid;
    std::uint32_t gen = 0;
    std::string secret;  // hidden by the debug rendering
    TurnInfo turn;
    std::vector<Candidate> candidates;
    bool done = false;
    PeerEnv env;
    std::string service;
    std::string operator_key;
    std::optional<OperatorGrant> grant;
    std::optional<std::uint32_t> conn_id;
    // An absent list and an empty list are different values, and the fuzz target's equality check
    // requires that the codec keep them apart. A reader must not fold std::nullopt into "no
    // services" or the reverse.
    std::optional<std::vector<std::string>> allowed_services;
    std::optional<std::string> authz;
    friend bool operator==(const DpOffer&, const DpOffer&) = default;
    static constexpr std::string_view json_name = "DpOffer";
    template <class F, class S> static void json_fields(F& f, S& s) {
      f("sid", s.sid);
      f("gen", s.gen);
      // This is one of two hidden values in an offer; the other is the credential inside turn,
      // which TurnInfo marks for itself. The remaining members, grant and operatorKey among them,
      // are rendered as they are.
      f.secret("secret", s.secret);
      f("turn", s.turn);
      f("candidates", s.candidates);
      f("done", s.done);
      f("env", s.env);
      f("service", s.service);
      f("operatorKey", s.operator_key);
      f("grant", s.grant);
      f("connId", s.conn_id);
      f("allowedServices", s.allowed_services);
      f("authz", s.authz);
    }
  };
  struct DpAnswer {
    std::string sid;
    std::uint32_t gen = 0;
    std::vector<Candidate> candidates;
    bool done = false;
    PeerEnv env;
    std::optional<std::uint32_t> conn_id;
    friend bool operator==(const DpAnswer&, const DpAnswer&) = default;
    static constexpr std::string_view json_name = "DpAnswer";
    template <class F, class S> static void json_fields(F& f, S& s) {
      f("sid", s.sid);
      f("gen", s.gen);
      f("candidates", s.candidates);
      f("done", s.done);
      f("env", s.env);
      f("connId", s.conn_id);
    }
  };
  struct DpCandidates {
    std::string sid;
    std::uint32_t gen = 0;
    // The same sid, gen and seq appear in DpAck, which lets an acknowledgement name one particular
    // batch. With sid "s", gen 1 and seq 4, the matching value is DpAck{"s", 1, 4}. Since gen and
    // seq have the same type, swapping them in such an initialiser compiles without complaint.
    std::uint32_t seq = 0;
    std::vector<Candidate> candidates;
    bool done = false;
    std::optional<std::uint32_t> conn_id;
    friend bool operator==(const DpCandidates&, const DpCandidates&) = default;
    static constexpr std::string_view json_name = "DpCandidates";
    template <class F, class S> static void json_fields(F& f, S& s) {
      f("sid", s.sid);
      f("gen", s.gen);
      f("seq", s.seq);
      f("candidates", s.candidates);
      f("done", s.done);
      f("connId", s.conn_id);
    }
  };
  struct DpAck {
    std::string sid;
    std::uint32_t gen = 0;
    std::uint32_t seq = 0;
    std::optional<std::uint32_t> conn_id;
    friend bool operator==(const DpAck&, const DpAck&) = default;
    static constexpr std::string_view json_name = "DpAck";
    template <class F, class S> static void json_fields(F& f, S& s) {
      f("sid", s.sid);
      f("gen", s.gen);
      f("seq", s.seq);
      f("connId", s.conn_id);
    }
  };
  struct DpClose {
    std::string sid;
    // A close must give its reason, whereas DpPath has an optional one.
    std::string reason;
    std::optional<std::uint32_t> conn_id;
    friend bool operator==(const DpClose&, const DpClose&) = default;
    static constexpr std::string_view json_name = "DpClose";
    template <class F, class S> static void json_fields(F& f, S& s) {
      f("sid", s.sid);
      f("reason", s.reason);
      f("connId", s.conn_id);
    }
  };
  struct DpPath {
    std::string sid;
    PathKind path = PathKind::Relay;
    std::string transport;
    std::optional<std::string> reason;
    std::uint64_t connect_ms = 0;
    // An optional keeps "no such measurement" apart from a measured 0 ms. For connect_ms above
    // there is no such distinction: its default 0 looks like a real time.
    std::optional<std::uint64_t> punch_ms;
    std::optional<std::uint32_t> attempts;
    friend bool operator==(const DpPath&, const DpPath&) = default;
    static constexpr std::string_view json_name = "DpPath";
    template <class F, class S> static void json_fields(F& f, S& s) {
      f("sid", s.sid);
      f("path", s.path);
      f("transport", s.transport);
      f("reason", s.reason);
      f("connectMs", s.connect_ms);
      f("punchMs", s.punch_ms);
      f("attempts", s.attempts);
    }
  };
  struct DpStats {
    std::string sid;
    PathKind path = PathKind::Relay;
    std::uint64_t tx = 0;
    std::uint64_t rx = 0;
    // The word final is special in C++ only in certain places of a declaration, so it is a legal
    // member name. As with retry, absent and false are different values.
    std::optional<bool> final;
    std::optional<std::uint32_t> conn_id;
    friend bool operator==(const DpStats&, const DpStats&) = default;
    static constexpr std::string_view json_name = "DpStats";
    template <class F, class S> static void json_fields(F& f, S& s) {
      f("sid", s.sid);
      f("path", s.path);
      f("tx", s.tx);
      f("rx", s.rx);
      f("final", s.final);
      f("connId", s.conn_id);
    }
  };
  struct OrgLockQuery {
    std::string nonce;
    std::optional<std::uint32_t> conn_id;
    friend bool operator==(const OrgLockQuery&, const OrgLockQuery&) = default;
    static constexpr std::string_view json_name = "OrgLockQuery";
    template <class F, class S> static void json_fields(F& f, S& s) {
      f("nonce", s.nonce);
      f("connId", s.conn_id);
    }
  };
  struct OrgLockReport {
    // The key may be absent, which lets a report answer without naming an org key; the nonce and
    // the signature are required even then.
    std::optional<std::string> org_key;
    std::string nonce;
    std::string sig;
    std::optional<std::uint32_t> conn_id;
    friend bool operator==(const OrgLockReport&, const OrgLockReport&) = default;
    static constexpr std::string_view json_name = "OrgLockReport";
    template <class F, class S> static void json_fields(F& f, S& s) {
      f("orgKey", s.org_key);
      f("nonce", s.nonce);
      f("sig", s.sig);
      f("connId", s.conn_id);
    }
  };
  struct E2eHandshake {
    std::string data;
    std::optional<std::uint32_t> conn_id;
    std::optional<std::string> operator_key;
    std::optional<std::string> authz;
    std::optional<std::vector<std::string>> allowed_services;
    std::optional<OperatorGrant> grant;
    friend bool operator==(const E2eHandshake&, const E2eHandshake&) = default;
    static constexpr std::string_view json_name = "E2eHandshake";
    template <class F, class S> static void json_fields(F& f, S& s) {
      f("data", s.data);
      f("connId", s.conn_id);
      f("operatorKey", s.operator_key);
      f("authz", s.authz);
      f("allowedServices", s.allowed_services);
      f("grant", s.grant);
    }
  };
  // Any kind this program does not know; carries nothing and is written as {"t":"unknown"}.
  struct Unknown {
    // Two Unknown values are equal whatever tags they were read from. This is what lets an
    // unrecognised message pass the round trip: its tag becomes "unknown" on encoding, which
    // decodes to Unknown again.
    friend bool operator==(const Unknown&, const Unknown&) = default;
    static constexpr std::string_view json_name = "Unknown";
    template <class F, class S> static void json_fields(F&, S&) {}
  };

  using Kind = std::variant<Hello, Welcome, AuthChallenge, AuthResponse, AuthOk, Error,
                            CatalogUpdate, ServicePolicy, UpdateRequest, AgentReady, AgentOffline,
                            OrgLock, DpOffer, DpAnswer, DpCandidates, DpAck, DpClose, DpPath,
                            DpStats, OrgLockQuery, OrgLockReport, E2eHandshake, Unknown>;
  // Kind has 23 alternatives and kControlTags 22 entries, because Unknown comes last and has no
  // entry. For the other kinds the variant index is the tag's index: Hello is 0 and DpAck is 15. A
  // new kind goes before Unknown, with its tag at the same position in the array.
  Kind value;

  // The converting constructor below suppresses the implicit default constructor, so this one is
  // needed. It picks Unknown on purpose: a default-constructed variant would hold its first
  // alternative, a Hello with proto 0, which looks like a real message.
  ControlMessage() : value(Unknown{}) {}
  // From any kind value: ControlMessage m = ControlMessage::DpAck{...};
  template <class K, class = std::enable_if_t<!std::is_same_v<std::decay_t<K>, ControlMessage> &&
                                              std::is_constructible_v<Kind, K&&>>>
  ControlMessage(K&& k) : value(std::forward<K>(k)) {}

  // The wire tag of the held kind ("unknown" for Unknown).
  std::string_view tag() const;
  // K must be one of the alternatives of Kind; a type outside the list is a compile error, not a
  // false.
  template <class K> bool is() const { return std::holds_alternative<K>(value); }
  // Gives null when another kind is held, so one call both tests and reads. The pointer leads into
  // this message and must not outlive it, nor be used after value has been given another kind.
  template <class K> const K* get() const { return std::get_if<K>(&value); }
  template <class K> K* get() { return std::get_if<K>(&value); }
  // Compares the held kind first and then its members, so two messages of different kinds are
  // unequal even when both carry nothing, as AgentOffline and Unknown do.
  friend bool operator==(const ControlMessage&, const ControlMessage&) = default;
};

// The 22 tags in kind order.
extern const std::array<std::string_view, 22> kControlTags;

// The JSON text of a message ("t" first, members in declared order, no null anywhere).
std::string message_json(const ControlMessage& m);
// One Control frame with stream id 0 holding the message's JSON. Cannot fail.
Bytes encode_message(const ControlMessage& m);
// Reads the payload of a Control frame; errors are RelayFrameError::InvalidControl.
FrameResult<ControlMessage> decode_message(std::span<const std::uint8_t> payload);

// "Hello { proto: 1, role: operator, … }"; the offer's secret and the TURN credential show as
// <redacted>.
std::string debug_string(const ControlMessage& m);

}  // namespace dorv_protocol::control

// ---- JSON forms of the enumerations and of the org's signed records

template <> struct dorv::json::EnumNames<dorv_protocol::control::PeerRole> {
  // These specialisations can follow the records that use the enumerations because json_fields is
  // a template, whose calls are resolved once a codec instantiates it. They have to be seen before
  // that happens.
  static constexpr std::array<std::string_view, 2> names{"agent", "operator"};
  static constexpr bool catch_all = false;
};
template <> struct dorv::json::EnumNames<dorv_protocol::control::ErrorCode> {
  // The array size is written out, so too many texts fail to compile but too few do not: the rest
  // would be empty texts. Raise the number together with the enumerator and its text.
  static constexpr std::array<std::string_view, 10> names{
      "proto_unsupported", "offer_rejected_turn_host", "offer_rejected_authz", "malformed",
      "agent_offline",     "agent_outdated",           "rate_limited",         "feature_required",
      "internal",          "unknown"};
  // True for exactly those enumerations that end in Unknown. An unlisted code such as "quota" then
  // becomes Unknown and is written back as "unknown", so forwarding a decoded message loses the
  // first text.
  static constexpr bool catch_all = true;
};
template <> struct dorv::json::EnumNames<dorv_protocol::control::CandidateKind> {
  static constexpr std::array<std::string_view, 6> names{"host",  "srflx",  "prflx",
                                                         "relay", "mapped", "unknown"};
  static constexpr bool catch_all = true;
};
template <> struct dorv::json::EnumNames<dorv_protocol::control::CandidateTransport> {
  static constexpr std::array<std::string_view, 2> names{"udp", "tls"};
  static constexpr bool catch_all = false;
};
template <> struct dorv::json::EnumNames<dorv_protocol::control::V6Reach> {
  static constexpr std::array<std::string_view, 3> names{"none", "addr", "reachable"};
  static constexpr bool catch_all = false;
};
template <> struct dorv::json::EnumNames<dorv_protocol::control::NetKind> {
  static constexpr std::array<std::string_view, 6> names{"ethernet", "wifi",      "cellular",
                                                         "vpn",      "container", "unknown"};
  static constexpr bool catch_all = true;
};
template <> struct dorv::json::EnumNames<dorv_protocol::control::NatClass> {
  // The texts are separated by underscores, as in "sym_seq" for SymSeq, while member names on the
  // wire are in camel case, such as "connId".
  static constexpr std::array<std::string_view, 6> names{"none",     "nat",   "sym_seq",
                                                         "sym_rand", "cgnat", "unknown"};
  static constexpr bool catch_all = true;
};
template <> struct dorv::json::EnumNames<dorv_protocol::control::UdpReach> {
  static constexpr std::array<std::string_view, 3> names{"ok", "p443", "blocked"};
  static constexpr bool catch_all = false;
};
template <> struct dorv::json::EnumNames<dorv_protocol::control::PathKind> {
  static constexpr std::array<std::string_view, 3> names{"direct", "turn", "relay"};
  static constexpr bool catch_all = false;
};

namespace dorv_protocol::control {
// The field lists of the signed records stand in types of their own and are named explicitly as
// template arguments below. They come before the Codec specialisations because those are full
// specialisations, whose function bodies are compiled on the spot and need these names declared.
struct OperatorGrantFields {
  template <class F, class S> static void json_fields(F& f, S& s) {
    f("label", s.label);
    f("sig", s.sig);
  }
};
struct DeviceChainFields {
  template <class F, class S> static void json_fields(F& f, S& s) {
    f("enrollPub", s.enroll_pub);
    f("enrollSig", s.enroll_sig);
    f("bindSig", s.bind_sig);
  }
};
struct DeviceAdoptedFields {
  template <class F, class S> static void json_fields(F& f, S& s) { f("sig", s.sig); }
};
// Reading helpers for the signed records (the forms of the records' own JSON).
bool read_device_vouch(dorv::json::Reader& r, const dorv::json::Value& v, DeviceVouch& out);
// Declared here and defined elsewhere, so the choice between chain and adoption is made in one
// place for reading and one for writing, and the two must agree on the JSON shapes.
void write_device_vouch(dorv::json::Writer& w, const DeviceVouch& v);
}  // namespace dorv_protocol::control

// The specialisation stands at global scope since dorv_protocol::control does not enclose
// dorv::json, and C++ does not allow it from inside an unrelated namespace.
template <> struct dorv::json::Codec<dorv_protocol::control::OperatorGrant> {
  static bool read(Reader& r, const Value& v, dorv_protocol::control::OperatorGrant& out) {
    return read_record<dorv_protocol::control::OperatorGrantFields>(r, v, out, "struct OperatorGrant");
  }
  static void write(Writer& w, const dorv_protocol::control::OperatorGrant& g) {
    w.begin_object();
    // write_fields adds the members between the two calls, so the braces are the caller's part.
    // Dropping either one would leave the members without an object around them.
    write_fields<dorv_protocol::control::OperatorGrantFields>(w, g);
    w.end_object();
  }
};
template <> struct dorv::json::Codec<dorv_protocol::control::DeviceChain> {
  static bool read(Reader& r, const Value& v, dorv_protocol::control::DeviceChain& out) {
    // The result of read_record is handed on unchanged. When it is false, do not rely on out:
    // fields visited before the failure may already have been set.
    return read_record<dorv_protocol::control::DeviceChainFields>(r, v, out, "struct DeviceChain");
  }
  static void write(Writer& w, const dorv_protocol::control::DeviceChain& c) {
    w.begin_object();
    write_fields<dorv_protocol::control::DeviceChainFields>(w, c);
    w.end_object();
  }
};
template <> struct dorv::json::Codec<dorv_protocol::control::DeviceVouch> {
  static bool read(Reader& r, const Value& v, dorv_protocol::control::DeviceVouch& out) {
    return dorv_protocol::control::read_device_vouch(r, v, out);
  }
  static void write(Writer& w, const dorv_protocol::control::DeviceVouch& d) {
    dorv_protocol::control::write_device_vouch(w, d);
  }
};
template <> struct dorv::json::Debug<dorv_protocol::control::OperatorGrant> {
  static void render(std::string& out, const dorv_protocol::control::OperatorGrant& g) {
    debug_fields<dorv_protocol::control::OperatorGrantFields>(out, "OperatorGrant", g);
  }
};
template <> struct dorv::json::Debug<dorv_protocol::control::DeviceVouch> {
  static void render(std::string& out, const dorv_protocol::control::DeviceVouch& d) {
    // The two branches render differently: a chain as Chain(DeviceChain { … }), with the record's
    // name nested inside, and an adoption as Adopted { … } without parentheses.
    if (const auto* c = std::get_if<dorv_protocol::control::DeviceVouch::Chain>(&d.value)) {
      out += "Chain(";
      debug_fields<dorv_protocol::control::DeviceChainFields>(out, "DeviceChain", c->chain);
      out += ")";
    } else {
      // The else branch counts on DeviceVouch holding nothing but Chain or Adopted. With a third
      // alternative, std::get would throw std::bad_variant_access here, so extend this branch
      // together with the variant.
      debug_fields<dorv_protocol::control::DeviceAdoptedFields>(
          out, "Adopted", std::get<dorv_protocol::control::DeviceVouch::Adopted>(d.value));
    }
  }
};
