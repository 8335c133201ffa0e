#pragma once
// Errors travel as values: an ok() Error means success. An error may wrap a cause, whose
// text it normally ends with. Callers that must tell failures apart ask kind(), which a
// wrapping error takes over from its cause, or Is() for one particular error value.
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace platform {

// What failed, where a caller acts on it; most errors are Other.
enum class ErrorKind {
  None,              // no error
  Other,             // a failure no caller tells apart
  NotFound,          // a query that must find a row found none
  Canceled,          // the context was cancelled (the client went away)
  DeadlineExceeded,  // the context's deadline passed
  ServerClosed,      // the HTTP server was closed or shut down
};

class [[nodiscard]] Error {
 public:
  Error() = default;

  // A new error with the given text.
  static Error New(std::string message, ErrorKind kind = ErrorKind::Other);
  // An error whose text is `message` (already formatted, normally ending in the
  // cause's text), that wraps `cause` and has its kind.
  static Error Wrap(std::string message, Error cause);
  // Convenience: prefix + cause's text, wrapping cause ("failed to store nonce: ...").
  static Error Wrapf(std::string_view prefix, Error cause);

  bool ok() const { return impl_ == nullptr; }
  // None for success; a wrapping error has the kind of the error it wraps.
  ErrorKind kind() const { return impl_ ? impl_->kind : ErrorKind::None; }

  // The full text; empty for success.
  const std::string& Message() const;
  // The wrapped cause, or an ok() Error.
  Error Cause() const;
  // True when this error is `target` itself (the same value, not merely the same text) or
  // wraps it, however deep; an ok() target matches only success.
  bool Is(const Error& target) const;

 private:
  struct Impl {
    std::string message;
    ErrorKind kind;
    std::shared_ptr<const Impl> cause;
  };
  explicit Error(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

}  // namespace platform
