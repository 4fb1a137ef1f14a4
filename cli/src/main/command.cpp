// From the parser's result to the typed `Command` record.
#include <functional>
#include <utility>

#include "main/command.hpp"
#include "main/text_checks.hpp"

namespace dorv::main {

// Moves the values out and erases the entry, so an id can be read only once: a second take of it
// gives an empty list, the same as an id that was never there.
std::vector<std::string> Matches::take(std::string_view id) {
  auto it = values.find(id);
  if (it == values.end()) return {};
  std::vector<std::string> out = std::move(it->second);
  values.erase(it);
  return out;
}

namespace {

// Reads the fields of one alternative in their declared order. The first required field without
// a value stops the conversion; fields after it are not examined.
class Fields {
 public:
  // Keeps a reference to the matches, so they must outlive this object; reading a field consumes
  // it there.
  explicit Fields(Matches& m) : m_(m) {}

  // With several values the last one wins: "a" then "b" gives "b", and "a" is dropped with it. An
  // id that is present with an empty list counts as absent. Once an error is set nothing more is
  // taken.
  std::optional<std::string> opt_text(std::string_view id) {
    if (error_) return std::nullopt;
    auto v = m_.take(id);
    if (v.empty()) return std::nullopt;
    return std::move(v.back());
  }
  std::string text(std::string_view id) { return required(id, opt_text(id)); }
  // An absent list is simply empty and never sets an error, unlike the required readers.
  std::vector<std::string> list(std::string_view id) { return error_ ? std::vector<std::string>{} : m_.take(id); }
  // A flag needs a value: an id with none is a missing argument, not false. Only the exact text
  // "true" gives true; any other text reads as false.
  bool flag(std::string_view id) {
    auto v = opt_text(id);
    if (!v) return required(id, std::optional<bool>{});
    return *v == "true";
  }
  std::optional<std::uint16_t> opt_port(std::string_view id) { return opt_unsigned<std::uint16_t>(id, 65535); }
  std::uint16_t port(std::string_view id) { return required(id, opt_port(id)); }
  std::optional<std::uint32_t> opt_number(std::string_view id) { return opt_unsigned<std::uint32_t>(id, 4294967295u); }
  std::uint32_t number(std::string_view id) { return required(id, opt_number(id)); }

  std::optional<CommandError>& error() { return error_; }
  Matches& matches() { return m_; }

 private:
  // `max` must fit in `T`, because the cast below does not check. With a 16-bit `T`, 65536 would
  // turn into 0 if a larger bound let it through.
  template <class T>
  std::optional<T> opt_unsigned(std::string_view id, std::uint64_t max) {
    auto v = opt_text(id);
    if (!v) return std::nullopt;
    // The parser checked the value already; one it did not accept counts as no value.
    auto n = parse_decimal(*v, max);
    // A required port or number whose text is turned down here therefore ends up reported as a
    // missing argument, while an optional one is just left unset.
    if (!n) return std::nullopt;
    return static_cast<T>(*n);
  }
  // Gives the value, or records the error and gives a default `T` as a filler so that the caller
  // can finish building its record. The filler never reaches a result, since `alt` looks at the
  // error before it uses the record.
  template <class T>
  T required(std::string_view id, std::optional<T> v) {
    if (v) return std::move(*v);
    if (!error_)
      error_ = CommandError{CommandErrorKind::MissingRequiredArgument,
                            "the following required argument was not provided: " + std::string(id)};
    return T{};
  }

  Matches& m_;
  // Set at most once by the readers; while it is set they take nothing and return empty values,
  // which keeps the first failure as the one reported.
  std::optional<CommandError> error_;
};

template <class Variant>
using Builder = std::function<std::variant<Variant, CommandError>(Matches&)>;

// The names are views, so they must refer to text that outlives the table, as the string literals
// below do.
template <class Variant>
using Table = std::vector<std::pair<std::string_view, Builder<Variant>>>;

// One level: take the chosen subcommand out of `m` and build its alternative.
template <class Variant>
std::variant<Variant, CommandError> convert_level(Matches& m, const Table<Variant>& table) {
  // Both the name and its matches are needed; one without the other counts as no subcommand.
  if (!m.subcommand_name || !m.subcommand)
    return CommandError{CommandErrorKind::MissingSubcommand, "a subcommand is required but one was not provided"};
  std::string name = std::move(*m.subcommand_name);
  std::unique_ptr<Matches> sub = std::move(m.subcommand);
  // Moving the string out leaves the optional still holding an emptied string, so it is reset to
  // agree with the pointer, which the move above has made null.
  m.subcommand_name.reset();
  // `sub` lives only until the builder returns, so an alternative must own what it keeps. Values
  // that the builder does not take are dropped with `sub`, without an error.
  for (const auto& [entry, build] : table)
    if (entry == name) return build(*sub);
  return CommandError{CommandErrorKind::InvalidSubcommand, "the subcommand '" + name + "' wasn't recognized"};
}

// Builds an alternative from its fields, or gives the first missing-field error.
template <class Variant, class F>
Builder<Variant> alt(F make) {
  // `make` runs to its end even when a field is missing; the record it then returns is partly
  // filler and is thrown away in favour of the error.
  return [make](Matches& m) -> std::variant<Variant, CommandError> {
    Fields f(m);
    auto value = make(f);
    if (f.error()) return *f.error();
    return Variant{std::move(value)};
  };
}

// A field that holds the next level.
template <class Inner>
std::optional<Inner> nested(Fields& f, const Table<decltype(Inner::v)>& table) {
  // An earlier missing field outranks whatever the inner level would report, so that level is not
  // converted at all.
  if (f.error()) return std::nullopt;
  auto r = convert_level(f.matches(), table);
  if (auto* e = std::get_if<CommandError>(&r)) {
    // The inner error is passed up unchanged: for `org lock` with no further subcommand,
    // MissingSubcommand travels from the lock level through the org level to the caller.
    f.error() = std::move(*e);
    return std::nullopt;
  }
  // Index 0 is the built variant; index 1, the error, was handled above.
  return Inner{std::move(std::get<0>(r))};
}

using LockV = decltype(LockCommand::v);
using CustodianV = decltype(CustodianCommand::v);
using OrgV = decltype(OrgCommand::v);
using NetV = decltype(NetCommand::v);
using CommandV = decltype(Command::v);

const Table<LockV>& lock_table() {
  using L = LockCommand;
  // Built on the first call and shared afterwards. Braced initialisers are evaluated from left to
  // right, so the order inside the braces decides which missing field is reported first; ordinary
  // call parentheses would not promise that.
  static const Table<LockV> t = {
      {"init", alt<LockV>([](Fields& f) { return L::Init{f.flag("yes"), f.flag("revoke_old_tokens")}; })},
      {"off", alt<LockV>([](Fields& f) { return L::Off{f.flag("yes")}; })},
      {"status", alt<LockV>([](Fields& f) { return L::Status{f.flag("json")}; })},
  };
  return t;
}

const Table<CustodianV>& custodian_table() {
  using C = CustodianCommand;
  static const Table<CustodianV> t = {
      {"add", alt<CustodianV>([](Fields& f) {
         return C::Add{f.text("operator_key"), f.opt_text("label"), f.flag("yes")};
       })},
      {"list", alt<CustodianV>([](Fields&) { return C::List{}; })},
      {"remove", alt<CustodianV>([](Fields& f) { return C::Remove{f.text("operator_key")}; })},
      {"recover", alt<CustodianV>([](Fields&) { return C::Recover{}; })},
  };
  return t;
}

const Table<OrgV>& org_table() {
  using O = OrgCommand;
  static const Table<OrgV> t = {
      {"lock", alt<OrgV>([](Fields& f) {
         auto inner = nested<LockCommand>(f, lock_table());
         // The default LockCommand is used only when `nested` has set an error, in which case
         // `alt` discards the whole record.
         return O::Lock{inner ? std::move(*inner) : LockCommand{}};
       })},
      {"approve", alt<OrgV>([](Fields& f) { return O::Approve{f.opt_text("device"), f.flag("all"), f.flag("yes")}; })},
      {"operators", alt<OrgV>([](Fields&) { return O::Operators{}; })},
      {"forget-operator", alt<OrgV>([](Fields& f) { return O::ForgetOperator{f.text("operator_key")}; })},
      {"sync", alt<OrgV>([](Fields&) { return O::Sync{}; })},
      {"whoami", alt<OrgV>([](Fields&) { return O::Whoami{}; })},
      {"sign-operator",
       alt<OrgV>([](Fields& f) { return O::SignOperator{f.text("operator_key"), f.opt_text("label")}; })},
      {"custodian", alt<OrgV>([](Fields& f) {
         auto inner = nested<CustodianCommand>(f, custodian_table());
         return O::Custodian{inner ? std::move(*inner) : CustodianCommand{}};
       })},
      {"kit", alt<OrgV>([](Fields&) { return O::Kit{}; })},
      {"recover", alt<OrgV>([](Fields& f) { return O::Recover{f.opt_text("secret"), f.opt_text("check")}; })},
      {"trust", alt<OrgV>([](Fields& f) { return O::Trust{f.text("grant")}; })},
  };
  return t;
}

const Table<NetV>& net_table() {
  using N = NetCommand;
  static const Table<NetV> t = {
      {"up", alt<NetV>([](Fields& f) { return N::Up{f.text("domain"), f.text("range"), f.flag("ipv6")}; })},
      {"ip", alt<NetV>([](Fields& f) { return N::Ip{f.text("device"), f.text("range")}; })},
      {"status", alt<NetV>([](Fields&) { return N::Status{}; })},
      {"down", alt<NetV>([](Fields&) { return N::Down{}; })},
      {"install", alt<NetV>([](Fields& f) {
         // Here "as_root" is an optional number, while `uninstall` reads the same id as a required
         // flag.
         return N::Install{f.opt_number("as_root"), f.opt_text("as_admin"), f.flag("all_users")};
       })},
      {"uninstall", alt<NetV>([](Fields& f) { return N::Uninstall{f.flag("as_root")}; })},
      {"helper-serve", alt<NetV>([](Fields&) { return N::HelperServe{}; })},
  };
  return t;
}

const Table<CommandV>& command_table() {
  using C = Command;
  static const Table<CommandV> t = {
      {"login", alt<CommandV>([](Fields& f) { return C::Login{f.text("relay"), f.opt_text("token")}; })},
      {"devices", alt<CommandV>([](Fields& f) { return C::Devices{f.flag("services"), f.flag("all")}; })},
      {"trust", alt<CommandV>([](Fields& f) { return C::Trust{f.text("device")}; })},
      {"status", alt<CommandV>([](Fields& f) { return C::Status{f.text("device")}; })},
      {"whoami", alt<CommandV>([](Fields&) { return C::Whoami{}; })},
      {"logout", alt<CommandV>([](Fields&) { return C::Logout{}; })},
      {"net", alt<CommandV>([](Fields& f) {
         auto inner = nested<NetCommand>(f, net_table());
         return C::Net{inner ? std::move(*inner) : NetCommand{}};
       })},
      {"proxy", alt<CommandV>([](Fields& f) { return C::Proxy{f.port("port"), f.text("domain")}; })},
      {"enroll-token", alt<CommandV>([](Fields& f) {
         return C::EnrollToken{f.flag("bulk"), f.opt_number("max_uses"), f.list("tags")};
       })},
      {"stdio",
       alt<CommandV>([](Fields& f) { return C::Stdio{f.text("host"), f.opt_port("port"), f.text("service")}; })},
      {"ssh-config", alt<CommandV>([](Fields& f) { return C::SshConfig{f.flag("print")}; })},
      {"connect",
       alt<CommandV>([](Fields& f) { return C::Connect{f.text("device"), f.opt_port("port"), f.text("service")}; })},
      {"ping", alt<CommandV>([](Fields& f) { return C::Ping{f.text("device"), f.number("count")}; })},
      {"ssh",
       alt<CommandV>([](Fields& f) { return C::Ssh{f.text("device"), f.opt_port("port"), f.list("ssh_args")}; })},
      {"doctor", alt<CommandV>([](Fields& f) { return C::Doctor{f.opt_text("device")}; })},
      {"services", alt<CommandV>([](Fields& f) {
         // Both names are optional and independent here: having both or neither passes through
         // without an error.
         return C::Services{f.text("device"), f.opt_text("enable"), f.opt_text("disable")};
       })},
      {"vnc", alt<CommandV>([](Fields& f) { return C::Vnc{f.text("device"), f.opt_port("port"), f.text("service")}; })},
      {"rdp", alt<CommandV>([](Fields& f) { return C::Rdp{f.text("device"), f.opt_port("port"), f.text("service")}; })},
      {"scp", alt<CommandV>([](Fields& f) { return C::Scp{f.list("args")}; })},
      {"org", alt<CommandV>([](Fields& f) {
         auto inner = nested<OrgCommand>(f, org_table());
         return C::Org{inner ? std::move(*inner) : OrgCommand{}};
       })},
      {"revoke", alt<CommandV>([](Fields& f) { return C::Revoke{f.text("device")}; })},
      {"upgrade", alt<CommandV>([](Fields& f) {
         // The values are matched by position. Four flags stand side by side, followed by three
         // texts, so swapping two neighbours of one kind would still compile and silently exchange
         // their meaning.
         return C::Upgrade{f.opt_text("device"), f.flag("all"),          f.flag("self_update"),
                           f.flag("no_tray"),    f.flag("apply"),        f.text("base_url"),
                           f.text("root_pubkey"), f.text("channel")};
       })},
  };
  return t;
}

}  // namespace

// Uses up `m`: the chosen subcommand is moved out, so a second call on the same matches gives
// MissingSubcommand. For `org lock init` the conversion goes through the command, org and lock
// tables in turn, each level working on its own nested matches.
std::variant<Command, CommandError> command_from_matches(Matches& m) {
  auto r = convert_level(m, command_table());
  if (auto* e = std::get_if<CommandError>(&r)) return std::move(*e);
  return Command{std::move(std::get<0>(r))};
}

}  // namespace dorv::main
