/*
 * Parker suspends a coroutine on a timer that only Resume cancels, or, off the coroutines, runs
 * the thread's private loop until resumed. WaitFd and SleepUntil go through Park. Signal keeps a
 * notified flag under a mutex with a weak pointer to the wait in progress, so a Notify before or
 * during a wait is never lost.
 */
#include "platform/loop/wait.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/loop/coroutine.h"
#include "platform/loop/park.h"

namespace platform::loop {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// The loop a thread off the coroutines waits on; it runs only inside that thread's waits.
asio::io_context& privateLoop() {
  // Concurrency hint 1: only its own thread ever runs it.
  thread_local asio::io_context io(1);
  return io;
}

}  // namespace

using detail::ArmWait;
using detail::Park;
using detail::WaitState;

// --- Parker

struct Parker::Impl {
  const asio::yield_context* yield = nullptr;
  asio::any_io_executor executor;
  std::optional<asio::steady_timer> timer;  // on a coroutine: parked on this timer
  bool resumed = false;
};

Parker::Parker() : impl_(std::make_unique<Impl>()) {
  impl_->yield = Current();
  // Current() null means off a coroutine; the wait's handlers then run only inside Park below.
  impl_->executor = impl_->yield ? impl_->yield->get_executor() : privateLoop().get_executor();
}

Parker::~Parker() = default;

const asio::any_io_executor& Parker::executor() const {
  return impl_->executor;
}

void Parker::Park() {
  if (impl_->resumed) return;
  if (impl_->yield) {
    // Expires at max, so it never fires on its own: Resume's cancel wakes the coroutine, and the
    // error lands in `ec`.
    impl_->timer.emplace(impl_->executor, Clock::time_point::max());
    while (!impl_->resumed) {
      Suspend suspended;
      error_code ec;
      impl_->timer->async_wait(suspended.yield()[ec]);
    }
    return;
  }
  asio::io_context& io = privateLoop();
  while (!impl_->resumed) {
    // run_one returns 0 once the loop runs out of work; restart lets the next turn run.
    if (io.run_one() == 0) io.restart();
  }
}

void Parker::Resume() {
  // Set before Park too: Park then returns at once.
  impl_->resumed = true;
  if (impl_->timer) impl_->timer->cancel();
}

// --- Waits

Wake WaitFd(int fd, Direction direction, const ContextPtr& ctx, std::optional<Clock::time_point> until) {
  std::optional<asio::posix::stream_descriptor> descriptor;
  const Wake wake = Park(ctx, until, [&](const std::shared_ptr<WaitState>& state) {
    descriptor.emplace(state->timer.get_executor());
    error_code ec;
    descriptor->assign(fd, ec);
    // An fd that cannot be assigned makes Park return Failed.
    if (ec) return false;
    ArmWait(*descriptor, direction, state);
    return true;
  });
  // The descriptor stays the caller's: forget it without closing it.
  if (descriptor && descriptor->is_open()) descriptor->release();
  return wake;
}

Wake SleepUntil(Clock::time_point until, const ContextPtr& ctx) {
  const Wake wake = Park(ctx, until, [](const std::shared_ptr<WaitState>&) { return true; });
  // For a sleep, reaching the deadline is the success.
  return wake == Wake::TimedOut ? Wake::Ready : wake;
}

// --- Signal

struct Signal::Shared {
  std::mutex mu;
  bool notified = false;
  // The wait in progress, if any, and where to reach it.
  std::weak_ptr<WaitState> waiting;
  asio::any_io_executor executor;
};

Signal::Signal() : shared_(std::make_shared<Shared>()) {}

Signal::~Signal() = default;

Wake Signal::Wait(const ContextPtr& ctx, std::optional<Clock::time_point> until) {
  {
    std::lock_guard lock(shared_->mu);
    if (shared_->notified) {
      // Consumed: one Notify wakes one Wait.
      shared_->notified = false;
      return Wake::Ready;
    }
  }
  const Wake wake = Park(ctx, until, [&](const std::shared_ptr<WaitState>& state) {
    std::lock_guard lock(shared_->mu);
    shared_->waiting = state;
    shared_->executor = state->timer.get_executor();
    // A Notify between the check above and this point would otherwise go unseen; the posted Finish
    // ends the park at once.
    if (shared_->notified) asio::post(shared_->executor, [state] { state->Finish(); });
    return true;
  });
  std::lock_guard lock(shared_->mu);
  // A later Notify only sets the flag, for the next Wait.
  shared_->waiting.reset();
  if (shared_->notified) {
    shared_->notified = false;
    return Wake::Ready;
  }
  // Without the flag, the park ended by deadline or context.
  return wake == Wake::Ready ? Wake::TimedOut : wake;
}

void Signal::Notify() {
  std::lock_guard lock(shared_->mu);
  shared_->notified = true;
  if (auto state = shared_->waiting.lock()) {
    // Finish runs on the waiter's own loop, where its timer and descriptor belong; the lambda
    // keeps the state alive.
    asio::post(shared_->executor, [state] { state->Finish(); });
  }
}

}  // namespace platform::loop
