// A value or an error, returned instead of throwing across module boundaries.
//
//   kelp::Result<int, ServerError> parse(...) {
//     if (bad) return kelp::Err(ServerError::bad_request("..."));
//     return 42;
//   }
//   auto r = parse(...);
//   if (!r) log(r.error()); else use(r.value());
#pragma once

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace kelp {

// Wraps an error so a Result can be built from it unambiguously.
template <class E>
struct Unexpected {
  E error;
};

// Holds the error by value: an lvalue is copied, a temporary is moved, and no reference is kept. A
// string literal decays to const char*, from which a Result with a std::string error can still be
// built.
template <class E>
Unexpected<std::decay_t<E>> Err(E&& e) {
  return Unexpected<std::decay_t<E>>{std::forward<E>(e)};
}

// Another spelling of Err, with the same copying and moving.
template <class E>
Unexpected<std::decay_t<E>> make_error(E&& e) {
  return Err(std::forward<E>(e));
}

namespace detail {
template <class T>
struct is_unexpected : std::false_type {};
template <class E>
struct is_unexpected<Unexpected<E>> : std::true_type {};
}  // namespace detail

template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  // Implicit, so that a function can simply return its value. The constraints turn away Unexpected
  // and Result itself; without them, a T constructible from nearly anything could take an error as
  // its value or compete with the copy and move constructors.
  template <class U = T>
    requires(std::is_constructible_v<T, U &&> &&
             !detail::is_unexpected<std::remove_cvref_t<U>>::value &&
             !std::is_same_v<std::remove_cvref_t<U>, Result>)
  Result(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}

  // G may differ from E as long as E can be built from it.
  template <class G>
    requires std::is_constructible_v<E, G &&>
  Result(Unexpected<G> u) : v_(std::in_place_index<1>, std::move(u.error)) {}

  bool ok() const { return v_.index() == 0; }
  bool has_value() const { return ok(); }
  explicit operator bool() const { return ok(); }

  // The caller checks ok() first. With NDEBUG the assertion is gone, and std::get throws
  // std::bad_variant_access on the wrong alternative.
  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  // Chosen for std::move(r).value(), which moves the value out instead of copying it.
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }

  E& error() & { assert(!ok()); return std::get<1>(v_); }
  const E& error() const& { assert(!ok()); return std::get<1>(v_); }
  E&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  // Copies the stored value and leaves the Result unchanged. The fallback argument is evaluated
  // even on success.
  template <class U>
  T value_or(U&& fallback) const& {
    return ok() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  // Alternatives are addressed by index, not type, so Result<std::string, std::string> works: 0 is
  // the value, 1 the error.
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;  // success

  template <class G>
    requires std::is_constructible_v<E, G &&>
  Result(Unexpected<G> u) : err_(std::move(u.error)) {}

  bool ok() const { return !err_.has_value(); }
  bool has_value() const { return ok(); }
  explicit operator bool() const { return ok(); }

  void value() const { assert(ok()); }

  // Requires a failed result, since dereferencing the empty optional is undefined.
  E& error() & { assert(!ok()); return *err_; }
  const E& error() const& { assert(!ok()); return *err_; }
  E&& error() && { assert(!ok()); return std::move(*err_); }

 private:
  std::optional<E> err_;
};

// Success value for Result<void, E>, for symmetry with Err().
struct Ok {
  // Templated on E, so returning Ok{} fits a Result<void, E> with whatever error type the function
  // declares.
  template <class E>
  operator Result<void, E>() const { return {}; }
};

}  // namespace kelp
