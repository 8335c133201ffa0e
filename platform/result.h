#pragma once
// A result together with an error value: either a value or a failed Error. Tested like an
// Error, with ok(). Reading the value of a failed result is a bug: it stops the process
// with the error's text, in every build.
#include <cassert>
#include <optional>
#include <utility>

#include "platform/error.h"

namespace platform {

namespace detail {
// Writes "Result value read on a failed result: <error>" to stderr and aborts.
[[noreturn]] void FailedResultRead(const Error& error);
}  // namespace detail

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}                             // NOLINT: implicit by design
  Result(Error error) : error_(std::move(error)) { assert(!error_.ok()); }  // NOLINT

  bool ok() const { return value_.has_value(); }

  const Error& error() const { return error_; }
  T& value() & { return checked(); }
  const T& value() const& { return checked(); }
  T&& value() && { return std::move(checked()); }
  T* operator->() { return &checked(); }
  const T* operator->() const { return &checked(); }
  T& operator*() & { return checked(); }
  const T& operator*() const& { return checked(); }

 private:
  T& checked() {
    if (!value_) [[unlikely]]
      detail::FailedResultRead(error_);
    return *value_;
  }
  const T& checked() const {
    if (!value_) [[unlikely]]
      detail::FailedResultRead(error_);
    return *value_;
  }

  std::optional<T> value_;
  Error error_;
};

}  // namespace platform
