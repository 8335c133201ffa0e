#include "platform/loop/descriptor.h"

#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/loop/coroutine.h"
#include "platform/loop/park.h"

namespace platform::loop {

namespace asio = boost::asio;

namespace {
class Registrations;
}

// Where the descriptor is registered now. Guarded by `mu`: the owner's waits move it, and the
// loop it points into forgets it when that loop is destroyed first.
struct Descriptor::Registration {
  std::mutex mu;
  Registrations* registrations = nullptr;  // the service of the loop it is registered with
  std::optional<asio::posix::stream_descriptor> descriptor;

  // Under mu: removes the registration without closing the descriptor.
  void Forget();
};

namespace {

// A service of each loop that descriptors are registered with: when the loop is destroyed
// (its services are shut down newest first, so before its reactor), the registrations still
// made there are forgotten, and none outlives the reactor it points into.
class Registrations : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit Registrations(asio::execution_context& loop) : service(loop) {}

  void Add(const std::shared_ptr<Descriptor::Registration>& registration) {
    std::lock_guard lock(mu_);
    live_.emplace(registration.get(), registration);
  }
  void Remove(Descriptor::Registration* registration) {
    std::lock_guard lock(mu_);
    live_.erase(registration);
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<Descriptor::Registration>> live;
    {
      std::lock_guard lock(mu_);
      for (const auto& entry : live_) live.push_back(entry.second);
    }
    // Outside mu_: a registration's own lock comes first, as in its waits.
    for (const auto& weak : live) {
      auto registration = weak.lock();
      if (!registration) continue;
      std::lock_guard guard(registration->mu);
      if (registration->registrations == this) registration->Forget();
    }
  }

  std::mutex mu_;
  std::unordered_map<Descriptor::Registration*, std::weak_ptr<Descriptor::Registration>> live_;
};

asio::execution_context::id Registrations::id;

// The service of `loop`, created after the loop's reactor so that it is shut down first.
Registrations& registrationsOf(asio::execution_context& loop, const asio::any_io_executor& ex) {
  if (!asio::has_service<Registrations>(loop)) {
    asio::posix::stream_descriptor reactorFirst(ex);
  }
  return asio::use_service<Registrations>(loop);
}

}  // namespace

void Descriptor::Registration::Forget() {
  if (descriptor && descriptor->is_open()) descriptor->release();
  descriptor.reset();
  if (registrations) registrations->Remove(this);
  registrations = nullptr;
}

Descriptor::Descriptor(int fd) : fd_(fd), registration_(std::make_shared<Registration>()) {}

Descriptor::~Descriptor() {
  std::lock_guard lock(registration_->mu);
  registration_->Forget();
}

Wake Descriptor::Wait(Direction direction, const ContextPtr& ctx, std::optional<Clock::time_point> until) {
  const asio::yield_context* yield = Current();
  if (!yield) return WaitFd(fd_, direction, ctx, until);
  const asio::any_io_executor& ex = yield->get_executor();
  asio::execution_context& loop = asio::query(ex, asio::execution::context);
  asio::posix::stream_descriptor* descriptor = nullptr;
  {
    std::lock_guard lock(registration_->mu);
    if (!registration_->registrations || &registration_->registrations->context() != &loop) {
      registration_->Forget();
      registration_->descriptor.emplace(ex);
      boost::system::error_code ec;
      registration_->descriptor->assign(fd_, ec);
      if (ec) {
        registration_->descriptor.reset();
        return Wake::Failed;
      }
      registration_->registrations = &registrationsOf(loop, ex);
      registration_->registrations->Add(registration_);
    }
    descriptor = &*registration_->descriptor;
  }
  return detail::Park(ctx, until, [&](const std::shared_ptr<detail::WaitState>& state) {
    detail::ArmWait(*descriptor, direction, state);
    return true;
  });
}

}  // namespace platform::loop
