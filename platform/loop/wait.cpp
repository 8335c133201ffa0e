#include "platform/loop/wait.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/loop/coroutine.h"

namespace platform::loop {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// The loop a thread off the coroutines waits on; it runs only inside that thread's waits.
asio::io_context& privateLoop() {
  thread_local asio::io_context io(1);
  return io;
}

// The earlier of the context's deadline and `until`.
std::optional<Clock::time_point> earliest(const ContextPtr& ctx, std::optional<Clock::time_point> until) {
  auto deadline = ctx->Deadline();
  if (!deadline) return until;
  if (!until) return deadline;
  return std::min(*deadline, *until);
}

// What ended a wait that did not become ready.
Wake notReady(const ContextPtr& ctx) {
  return ctx->Err().ok() ? Wake::TimedOut : Wake::Ended;
}

// One wait in progress: the handlers that may end it share this state, which outlives the
// wait until the last of them has run.
struct WaitState {
  explicit WaitState(const asio::any_io_executor& ex) : timer(ex), descriptor(ex) {}
  asio::steady_timer timer;
  asio::posix::stream_descriptor descriptor;
  Parker* parker = nullptr;  // cleared once resumed
  bool ready = false;
  bool failed = false;

  void Finish() {
    if (!parker) return;
    Parker* p = parker;
    parker = nullptr;
    error_code ignored;
    timer.cancel();
    descriptor.cancel(ignored);
    p->Resume();
  }
};

// Arms the deadline and the cancellation of `state`, parks, and tears both down again.
template <class Arm>
Wake park(const ContextPtr& ctx, std::optional<Clock::time_point> until, Arm&& arm) {
  if (!ctx->Err().ok()) return Wake::Ended;
  const auto deadline = earliest(ctx, until);
  if (deadline && Clock::now() >= *deadline) return notReady(ctx);

  Parker parker;
  auto state = std::make_shared<WaitState>(parker.executor());
  state->parker = &parker;
  if (!arm(state)) return Wake::Failed;
  if (deadline) {
    state->timer.expires_at(*deadline);
    state->timer.async_wait([state](const error_code& ec) {
      if (!ec) state->Finish();
    });
  }
  std::weak_ptr<WaitState> weak = state;
  auto watch = ctx->OnCancel([ex = parker.executor(), weak] {
    asio::post(ex, [weak] {
      if (auto s = weak.lock()) s->Finish();
    });
  });
  if (!ctx->Err().ok()) {
    asio::post(parker.executor(), [state] { state->Finish(); });
  }
  parker.Park();
  // The descriptor stays the caller's: forget it without closing it.
  if (state->descriptor.is_open()) state->descriptor.release();
  if (state->failed) return Wake::Failed;
  return state->ready ? Wake::Ready : notReady(ctx);
}

}  // namespace

// --- Parker

struct Parker::Impl {
  const asio::yield_context* yield = nullptr;
  asio::any_io_executor executor;
  std::optional<asio::steady_timer> timer;  // on a coroutine: parked on this timer
  bool resumed = false;
};

Parker::Parker() : impl_(std::make_unique<Impl>()) {
  impl_->yield = Current();
  impl_->executor = impl_->yield ? impl_->yield->get_executor() : privateLoop().get_executor();
}

Parker::~Parker() = default;

const asio::any_io_executor& Parker::executor() const {
  return impl_->executor;
}

void Parker::Park() {
  if (impl_->resumed) return;
  if (impl_->yield) {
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
    if (io.run_one() == 0) io.restart();
  }
}

void Parker::Resume() {
  impl_->resumed = true;
  if (impl_->timer) impl_->timer->cancel();
}

// --- Waits

Wake WaitFd(int fd, Direction direction, const ContextPtr& ctx, std::optional<Clock::time_point> until) {
  return park(ctx, until, [&](const std::shared_ptr<WaitState>& state) {
    error_code ec;
    state->descriptor.assign(fd, ec);
    if (ec) return false;
    auto onReady = [state](const error_code& ec) {
      if (ec == asio::error::operation_aborted) return;
      if (ec) {
        state->failed = true;
      } else {
        state->ready = true;
      }
      state->Finish();
    };
    if (direction != Direction::Write) {
      state->descriptor.async_wait(asio::posix::stream_descriptor::wait_read, onReady);
    }
    if (direction != Direction::Read) {
      state->descriptor.async_wait(asio::posix::stream_descriptor::wait_write, onReady);
    }
    return true;
  });
}

Wake SleepUntil(Clock::time_point until, const ContextPtr& ctx) {
  const Wake wake = park(ctx, until, [](const std::shared_ptr<WaitState>&) { return true; });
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
      shared_->notified = false;
      return Wake::Ready;
    }
  }
  const Wake wake = park(ctx, until, [&](const std::shared_ptr<WaitState>& state) {
    std::lock_guard lock(shared_->mu);
    shared_->waiting = state;
    shared_->executor = state->timer.get_executor();
    if (shared_->notified) asio::post(shared_->executor, [state] { state->Finish(); });
    return true;
  });
  std::lock_guard lock(shared_->mu);
  shared_->waiting.reset();
  if (shared_->notified) {
    shared_->notified = false;
    return Wake::Ready;
  }
  return wake == Wake::Ready ? Wake::TimedOut : wake;
}

void Signal::Notify() {
  std::lock_guard lock(shared_->mu);
  shared_->notified = true;
  if (auto state = shared_->waiting.lock()) {
    asio::post(shared_->executor, [state] { state->Finish(); });
  }
}

}  // namespace platform::loop
