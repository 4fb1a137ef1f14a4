// A value or an error of a module's own typed kind, for the readers whose callers match on the
// kind of a failure rather than on its text (frame decoding, update verification).
#pragma once

#include <utility>
#include <variant>

namespace dorv {

template <class T, class E>
class [[nodiscard]] OrError {
 public:
  OrError(T v) : v_(std::in_place_index<0>, std::move(v)) {}
  OrError(E e) : v_(std::in_place_index<1>, std::move(e)) {}
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

}  // namespace dorv
