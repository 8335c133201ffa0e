#pragma once
// The waits of the platform. On a coroutine each one suspends it and lets its loop go on;
// elsewhere (start-up, background helpers, tests) it runs a private loop on the calling
// thread. Either way the wait ends as soon as its context is cancelled or its deadline
// passes: nothing polls.
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/context.h"

namespace platform::loop {

using Clock = std::chrono::steady_clock;

enum class Wake {
  Ready,     // what was waited for happened
  Ended,     // the context ended: read ctx->Err()
  TimedOut,  // `until` passed
  Failed,    // the descriptor cannot be waited on
};

enum class Direction { Read, Write, ReadOrWrite };

// Waits until `fd` is ready in `direction`, the context ends or `until` passes.
Wake WaitFd(int fd, Direction direction, const ContextPtr& ctx,
            std::optional<Clock::time_point> until = std::nullopt);

// Waits until `until` passes or the context ends.
Wake SleepUntil(Clock::time_point until, const ContextPtr& ctx);

// A wake-up for one waiter that may come from any thread. A Notify that comes before the
// Wait is kept, so none is lost; Wait consumes it.
class Signal {
 public:
  Signal();
  ~Signal();
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  Wake Wait(const ContextPtr& ctx, std::optional<Clock::time_point> until = std::nullopt);
  void Notify();

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// Suspends the calling coroutine (or runs the private loop of the calling thread) until
// Resume. The building block of the waits above, for platform code that arms its own
// asynchronous operations on executor() and resumes from their handlers.
class Parker {
 public:
  Parker();
  ~Parker();
  Parker(const Parker&) = delete;
  Parker& operator=(const Parker&) = delete;

  // Where the operations that end the wait run (the coroutine's loop or the private loop).
  const boost::asio::any_io_executor& executor() const;
  // Returns once Resume has been called from a handler on executor().
  void Park();
  void Resume();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::loop
