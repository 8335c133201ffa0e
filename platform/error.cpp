/*
 * Errors share immutable Impl nodes. Wrapping links a new message to the cause's node and copies
 * its kind, so Is can find one particular error by identity anywhere along the chain.
 */
#include "platform/error.h"

#include <cassert>
#include <cstdio>
#include <cstdlib>

#include "platform/result.h"

namespace platform {

Error Error::New(std::string message, ErrorKind kind) {
  assert(kind != ErrorKind::None);  // a failure always has a kind
  return Error(std::make_shared<const Impl>(Impl{std::move(message), kind, nullptr}));
}

Error Error::Wrap(std::string message, Error cause) {
  // Wrapping an ok() cause gives kind Other and a null cause link.
  const ErrorKind kind = cause.ok() ? ErrorKind::Other : cause.kind();
  return Error(std::make_shared<const Impl>(Impl{std::move(message), kind, std::move(cause.impl_)}));
}

Error Error::Wrapf(std::string_view prefix, Error cause) {
  std::string text(prefix);
  text += cause.Message();
  return Wrap(std::move(text), std::move(cause));
}

const std::string& Error::Message() const {
  static const std::string empty;
  return impl_ ? impl_->message : empty;
}

Error Error::Cause() const {
  return impl_ ? Error(impl_->cause) : Error();
}

bool Error::Is(const Error& target) const {
  // Matching is by node identity, not by text, so two errors built separately from the same
  // message never match.
  if (!target.impl_) return !impl_;
  for (const Impl* e = impl_.get(); e; e = e->cause.get()) {
    if (e == target.impl_.get()) return true;
  }
  return false;
}

namespace detail {

void FailedResultRead(const Error& error) {
  // The error's text is printed and flushed before the process aborts.
  std::fprintf(stderr, "Result value read on a failed result: %s\n", error.Message().c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace detail

}  // namespace platform
