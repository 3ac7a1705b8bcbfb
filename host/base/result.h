/*
 * Carries a success or a failure in one object, where an unset error marks success and the value
 * is then present. Callers test it before they take the value.
 */
#pragma once
// Result<T>: a value or an error.

#include <cassert>
#include <optional>
#include <utility>

#include "host/base/error.h"

namespace kv {

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  // The error must be set: an unset one would read as success while no value is held.
  Result(Err err) : err_(std::move(err)) { assert(err_); }  // NOLINT(google-explicit-constructor)

  explicit operator bool() const noexcept { return !err_; }
  bool ok() const noexcept { return !err_; }

  T& value() & { assert(!err_); return *value_; }
  const T& value() const& { assert(!err_); return *value_; }
  T&& value() && { assert(!err_); return std::move(*value_); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Err& error() const noexcept { return err_; }

 private:
  std::optional<T> value_;
  Err err_;
};

}  // namespace kv
