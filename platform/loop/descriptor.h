#pragma once
// A descriptor that is waited on again and again (a database connection's socket). It stays
// registered with the loop it was last waited on, so a wait costs one re-arm of that
// registration rather than registering and removing the descriptor each time; a wait on
// another loop moves the registration there. Off a coroutine a wait registers it for that
// wait only, as WaitFd does.
#include <memory>
#include <optional>

#include "platform/context.h"
#include "platform/loop/wait.h"

namespace platform::loop {

class Descriptor {
 public:
  explicit Descriptor(int fd);
  // Forgets the registration; the descriptor itself stays open (the caller closes it after).
  ~Descriptor();
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  // As WaitFd. One wait at a time.
  Wake Wait(Direction direction, const ContextPtr& ctx,
            std::optional<Clock::time_point> until = std::nullopt);

  struct Registration;

 private:
  int fd_;
  std::shared_ptr<Registration> registration_;
};

}  // namespace platform::loop
