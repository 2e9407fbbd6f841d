/*
 * Carries either a value or an error through a return type, so that callers branch on ok() instead
 * of catching. err() wraps a failure in Err, a type of its own that selects the error constructor
 * even where T and E are the same. Reading the side that is not held ends in fatal(). The two
 * macros unwrap a Result or return its error from the enclosing function, whose return type must
 * accept that Err.
 */
#pragma once
// Failures are values: every fallible operation returns Result<T, E>.
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/fatal.h"

namespace talvir {

template <class E>
struct Err {
  E error;
};

// Decaying the type makes err("x") hold a const char* instead of a reference to an array; the
// Result constructor then builds its E from that.
template <class E>
Err<std::decay_t<E>> err(E&& e) {
  return Err<std::decay_t<E>>{std::forward<E>(e)};
}

template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  // Implicit, so that a function can return a plain T. The constraints leave Result arguments to
  // the copy and move constructors and Err<E> to the constructor below, even when T could be built
  // from them.
  template <class U = T,
            class = std::enable_if_t<std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, Result> &&
                                     !std::is_same_v<std::decay_t<U>, Err<E>>>>
  Result(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}
  template <class G, class = std::enable_if_t<std::is_constructible_v<E, G&&>>>
  Result(Err<G> e) : v_(std::in_place_index<1>, std::move(e.error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    check_ok();
    return std::get<0>(v_);
  }
  const T& value() const& {
    check_ok();
    return std::get<0>(v_);
  }
  // The reference points into this Result, so on a temporary the value must be moved out before
  // the full expression ends.
  T&& value() && {
    check_ok();
    return std::get<0>(std::move(v_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const E& error() const& {
    check_err();
    return std::get<1>(v_);
  }
  E& error() & {
    check_err();
    return std::get<1>(v_);
  }
  E&& error() && {
    check_err();
    return std::get<1>(std::move(v_));
  }

  template <class U>
  T value_or(U&& fallback) const& {
    // Copies the held value and leaves the Result intact. The fallback is converted to T only on
    // an error, though the caller's argument is evaluated either way.
    return ok() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  void check_ok() const {
    if (!ok()) fatal("Result::value() on an error");
  }
  void check_err() const {
    if (ok()) fatal("Result::error() on a value");
  }
  // Reached by index rather than by type, because std::get<T> would not compile where T and E are
  // the same type.
  std::variant<T, E> v_;
};

// A variant cannot hold void, so success is only the absence of the error flag.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  // Default construction means success, so a function can end with "return {};".
  Result() = default;
  template <class G, class = std::enable_if_t<std::is_constructible_v<E, G&&>>>
  Result(Err<G> e) : err_(std::move(e.error)), has_err_(true) {}

  bool ok() const { return !has_err_; }
  explicit operator bool() const { return ok(); }
  void value() const {
    if (has_err_) fatal("Result::value() on an error");
  }
  const E& error() const& {
    if (!has_err_) fatal("Result::error() on a value");
    return err_;
  }
  E&& error() && {
    if (!has_err_) fatal("Result::error() on a value");
    return std::move(err_);
  }

 private:
  // Exists on success too, so E must be default constructible.
  E err_{};
  bool has_err_ = false;
};

// A general error for modules whose callers only need a stable code and a text.
struct Error {
  std::string code;
  std::string message;
  bool operator==(const Error&) const = default;
};

// Propagates an error from a Result-returning expression.
#define TALVIR_TRY(var, expr)                                                      \
  auto var##_result_ = (expr);                                                     \
  if (!var##_result_.ok()) return ::talvir::err(std::move(var##_result_).error()); \
  auto var = std::move(var##_result_).value()

// The do/while turns the expansion into a single statement and gives the temporary its own scope,
// so repeated uses do not clash. TALVIR_TRY cannot be wrapped like this, since it has to declare
// var in the caller's scope.
#define TALVIR_TRY_VOID(expr)                                                        \
  do {                                                                               \
    auto talvir_try_r_ = (expr);                                                     \
    if (!talvir_try_r_.ok()) return ::talvir::err(std::move(talvir_try_r_).error()); \
  } while (0)

}  // namespace talvir
