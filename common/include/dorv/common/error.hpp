// The error value every fallible operation returns: a message and an ordered chain of causes.
// Context added on the way out becomes the outer message and the earlier error its first cause.
// A link may carry a kind (a short type name such as "Refused") so callers can test for it
// anywhere in the chain without parsing texts.
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace dorv {

struct ErrorLink {
  std::string message;
  std::string kind;  // empty for an ordinary error
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, std::string kind = {}) {
    chain_.push_back(ErrorLink{std::move(message), std::move(kind)});
  }

  // Wraps this error: `outer` becomes the message, the old chain its causes.
  Error context(std::string outer, std::string kind = {}) const& {
    Error e = *this;
    return std::move(e).context(std::move(outer), std::move(kind));
  }
  Error context(std::string outer, std::string kind = {}) && {
    chain_.insert(chain_.begin(), ErrorLink{std::move(outer), std::move(kind)});
    return std::move(*this);
  }

  const std::string& message() const {
    static const std::string empty;
    return chain_.empty() ? empty : chain_.front().message;
  }
  const std::string& kind() const {
    static const std::string empty;
    return chain_.empty() ? empty : chain_.front().kind;
  }
  // Outermost first, the error's own message included.
  const std::vector<ErrorLink>& chain() const { return chain_; }
  // Causes only (everything after the outer message), outermost first.
  std::vector<std::string> causes() const {
    std::vector<std::string> out;
    for (size_t i = 1; i < chain_.size(); ++i) out.push_back(chain_[i].message);
    return out;
  }
  bool has_kind(std::string_view kind) const {
    for (const auto& l : chain_)
      if (l.kind == kind) return true;
    return false;
  }
  // Message and all causes joined by ": ".
  std::string joined(std::string_view sep = ": ") const {
    std::string out;
    for (size_t i = 0; i < chain_.size(); ++i) {
      if (i) out += sep;
      out += chain_[i].message;
    }
    return out;
  }
  // The report the console program prints on standard error (with the final line break).
  std::string report() const;

 private:
  std::vector<ErrorLink> chain_;
};

// An error from errno, worded like the operating system's own message: "No such file or
// directory (os error 2)".
Error os_error(int errnum);

struct Ok {};

// Success with a value, or one Error.
template <class T = void>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  Result(const T& v) : v_(std::in_place_index<0>, v) {}
  Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}
  template <class U, class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                             !std::is_same_v<std::decay_t<U>, Result> &&
                                             !std::is_same_v<std::decay_t<U>, Error>>>
  Result(U&& u) : v_(std::in_place_index<0>, T(std::forward<U>(u))) {}
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  Error& error() & { assert(!ok()); return std::get<1>(v_); }
  const Error& error() const& { assert(!ok()); return std::get<1>(v_); }
  Error&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

  // On failure, wraps the error in `outer`.
  Result context(std::string outer) && {
    if (!ok()) return Error(std::move(*this).error().context(std::move(outer)));
    return std::move(*this);
  }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Ok) {}
  Result(Error e) : e_(std::move(e)) {}
  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  void value() const { assert(ok()); }
  Error& error() & { assert(!ok()); return *e_; }
  const Error& error() const& { assert(!ok()); return *e_; }
  Error&& error() && { assert(!ok()); return std::move(*e_); }
  Result context(std::string outer) && {
    if (!ok()) return Error(std::move(*e_).context(std::move(outer)));
    return {};
  }

 private:
  std::optional<Error> e_;
};

}  // namespace dorv

// Propagation helpers. DORV_TRY(expr) returns the error of a failed Result; DORV_TRY_AS(var, expr)
// also binds the value. The CO_ forms do the same inside coroutines.
#define DORV_CONCAT_(a, b) a##b
#define DORV_CONCAT(a, b) DORV_CONCAT_(a, b)
#define DORV_TRY(expr)                                              \
  do {                                                              \
    auto&& dorv_try_r_ = (expr);                                    \
    if (!dorv_try_r_.ok()) return std::move(dorv_try_r_).error();   \
  } while (0)
#define DORV_CO_TRY(expr)                                           \
  do {                                                              \
    auto&& dorv_try_r_ = (expr);                                    \
    if (!dorv_try_r_.ok()) co_return std::move(dorv_try_r_).error(); \
  } while (0)
#define DORV_TRY_AS_IMPL_(tmp, var, expr, ret)     \
  auto tmp = (expr);                               \
  if (!tmp.ok()) ret std::move(tmp).error();       \
  var = std::move(tmp).value()
#define DORV_TRY_AS(var, expr) DORV_TRY_AS_IMPL_(DORV_CONCAT(dorv_try_v_, __LINE__), var, expr, return)
#define DORV_CO_TRY_AS(var, expr) \
  DORV_TRY_AS_IMPL_(DORV_CONCAT(dorv_try_v_, __LINE__), var, expr, co_return)
