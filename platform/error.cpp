#include "platform/error.h"

namespace platform {

Error Error::New(std::string message) {
  return Error(std::make_shared<const Impl>(Impl{std::move(message), nullptr}));
}

Error Error::Wrap(std::string message, Error cause) {
  return Error(std::make_shared<const Impl>(Impl{std::move(message), std::move(cause.impl_)}));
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

Error Error::Cause() const { return impl_ ? Error(impl_->cause) : Error(); }

bool Error::Is(const Error& target) const {
  for (auto p = impl_; p; p = p->cause) {
    if (p == target.impl_) return true;
  }
  return !impl_ && !target.impl_;
}

}  // namespace platform
