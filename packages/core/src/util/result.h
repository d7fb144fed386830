#pragma once
// The one way fallible engine code reports failure: a value or a GraphError, never an exception.

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "error.h"

namespace tandrel {

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(GraphError error) : state_(std::in_place_index<1>, std::move(error)) {}
  template <class U, class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                              !std::is_same_v<std::decay_t<U>, T> &&
                                              !std::is_same_v<std::decay_t<U>, GraphError>>>
  Result(U&& value) : state_(std::in_place_index<0>, T(std::forward<U>(value))) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(state_); }
  const T& value() const& { assert(ok()); return std::get<0>(state_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const GraphError& error() const& { assert(!ok()); return std::get<1>(state_); }
  GraphError&& error() && { assert(!ok()); return std::get<1>(std::move(state_)); }

 private:
  std::variant<T, GraphError> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  // Not defaulted: `return {}` would then zero the whole object, error included, before
  // constructing it, on every success of every operation.
  Result() noexcept {}
  Result(GraphError error) : error_(std::move(error)) {}

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  void value() const { assert(ok()); }

  const GraphError& error() const& { assert(!ok()); return *error_; }
  GraphError&& error() && { assert(!ok()); return std::move(*error_); }

 private:
  std::optional<GraphError> error_;
};

using Status = Result<void>;

inline Status ok_status() { return {}; }

}  // namespace tandrel

// Early return of a failed Result; evaluates to nothing.
#define TRY_STATUS(expr)                                   \
  do {                                                     \
    auto&& tandrel_try_r_ = (expr);                        \
    if (!tandrel_try_r_) return std::move(tandrel_try_r_).error(); \
  } while (0)

#define TANDREL_CONCAT_INNER(a, b) a##b
#define TANDREL_CONCAT(a, b) TANDREL_CONCAT_INNER(a, b)

// Binds the value of a successful Result to `decl`, or returns its error.
#define TRY_ASSIGN(decl, expr) TRY_ASSIGN_IMPL(TANDREL_CONCAT(tandrel_try_v_, __LINE__), decl, expr)
#define TRY_ASSIGN_IMPL(tmp, decl, expr)            \
  auto tmp = (expr);                                \
  if (!tmp) return std::move(tmp).error();          \
  decl = std::move(tmp).value()
