/*
 * Runs the task in a coroutine on the background loop, sleeping until each next start; the
 * destructor cancels the shared context, which ends the sleep, then waits for the coroutine's
 * Notify.
 */
#include "platform/loop/periodic.h"

#include "platform/loop/coroutine.h"
#include "platform/loop/loops.h"

namespace platform::loop {

Periodic::Periodic(std::chrono::nanoseconds interval, std::function<void(const ContextPtr&)> task)
    : stop_(Context::WithCancel(Context::Background())) {
  Spawn(Background(), [interval, task = std::move(task), stop = stop_, ended = ended_] {
    auto next = Clock::now() + interval;
    while (SleepUntil(next, stop) == Wake::Ready) {
      // Advanced before the task runs, so starts stay a fixed interval apart however long the task
      // takes.
      next += interval;
      task(stop);
    }
    ended->Notify();
  });
}

Periodic::~Periodic() {
  stop_->Cancel();
  (void)ended_->Wait(Context::Background());  // ends only by the coroutine's Notify
}

}  // namespace platform::loop
