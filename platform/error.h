#pragma once
// Errors travel as values: an empty Error means success. An error may wrap a cause,
// which stays reachable for identity checks (Is), like sentinel errors compared by identity.
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace platform {

class Error {
 public:
  Error() = default;

  // A new error with the given text.
  static Error New(std::string message);
  // An error whose text is `message` (already formatted, normally ending in the
  // cause's text) and that wraps `cause`.
  static Error Wrap(std::string message, Error cause);
  // Convenience: prefix + cause's text, wrapping cause ("failed to store nonce: %w").
  static Error Wrapf(std::string_view prefix, Error cause);

  explicit operator bool() const { return impl_ != nullptr; }
  bool ok() const { return impl_ == nullptr; }

  // The full text; empty for success.
  const std::string& Message() const;
  // The wrapped cause, or an empty Error.
  Error Cause() const;
  // True when this error or any error it wraps is `target` itself (identity).
  bool Is(const Error& target) const;

  friend bool operator==(const Error& a, const Error& b) { return a.impl_ == b.impl_; }

 private:
  struct Impl {
    std::string message;
    std::shared_ptr<const Impl> cause;
  };
  explicit Error(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

}  // namespace platform
