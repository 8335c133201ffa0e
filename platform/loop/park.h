#pragma once
// The machinery shared by the waits of this folder (not for use outside it): a wait parks
// its coroutine, or the private loop of its thread, until what it waits for happens, its
// deadline passes or its context is cancelled.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <optional>

#include "platform/context.h"
#include "platform/loop/wait.h"

namespace platform::loop::detail {

// The earlier of the context's deadline and `until`.
inline std::optional<Clock::time_point> Earliest(const ContextPtr& ctx,
                                                 std::optional<Clock::time_point> until) {
  auto deadline = ctx->Deadline();
  if (!deadline) return until;
  if (!until) return deadline;
  return std::min(*deadline, *until);
}

// What ended a wait that did not become ready.
inline Wake NotReady(const ContextPtr& ctx) {
  return ctx->Err().ok() ? Wake::TimedOut : Wake::Ended;
}

// One wait in progress: the handlers that may end it share this state, which outlives the
// wait until the last of them has run. The descriptor waited on, if any, belongs to the
// waiter; only Finish touches it, and only while the wait is parked.
struct WaitState {
  explicit WaitState(const boost::asio::any_io_executor& ex) : timer(ex) {}
  boost::asio::steady_timer timer;
  boost::asio::posix::stream_descriptor* descriptor = nullptr;
  Parker* parker = nullptr;  // cleared once resumed
  bool ready = false;
  bool failed = false;

  void Finish() {
    if (!parker) return;
    Parker* p = parker;
    parker = nullptr;
    boost::system::error_code ignored;
    timer.cancel();
    if (descriptor) descriptor->cancel(ignored);
    p->Resume();
  }
};

// Waits on `descriptor` (registered with the wait's loop) for `direction` on behalf of `state`.
inline void ArmWait(boost::asio::posix::stream_descriptor& descriptor, Direction direction,
                    const std::shared_ptr<WaitState>& state) {
  state->descriptor = &descriptor;
  auto onReady = [state](const boost::system::error_code& ec) {
    if (ec == boost::asio::error::operation_aborted) return;
    if (ec) {
      state->failed = true;
    } else {
      state->ready = true;
    }
    state->Finish();
  };
  if (direction != Direction::Write) {
    descriptor.async_wait(boost::asio::posix::stream_descriptor::wait_read, onReady);
  }
  if (direction != Direction::Read) {
    descriptor.async_wait(boost::asio::posix::stream_descriptor::wait_write, onReady);
  }
}

// Arms the deadline and the cancellation of a wait, lets `arm` start what it waits for on
// the parker's executor (false: it cannot be waited on), parks, and tears both down again.
template <class Arm>
Wake Park(const ContextPtr& ctx, std::optional<Clock::time_point> until, Arm&& arm) {
  if (!ctx->Err().ok()) return Wake::Ended;
  const auto deadline = Earliest(ctx, until);
  if (deadline && Clock::now() >= *deadline) return NotReady(ctx);

  Parker parker;
  auto state = std::make_shared<WaitState>(parker.executor());
  state->parker = &parker;
  if (!arm(state)) return Wake::Failed;
  if (deadline) {
    state->timer.expires_at(*deadline);
    state->timer.async_wait([state](const boost::system::error_code& ec) {
      if (!ec) state->Finish();
    });
  }
  std::weak_ptr<WaitState> weak = state;
  auto watch = ctx->OnCancel([ex = parker.executor(), weak] {
    boost::asio::post(ex, [weak] {
      if (auto s = weak.lock()) s->Finish();
    });
  });
  if (!ctx->Err().ok()) {
    boost::asio::post(parker.executor(), [state] { state->Finish(); });
  }
  parker.Park();
  if (state->failed) return Wake::Failed;
  return state->ready ? Wake::Ready : NotReady(ctx);
}

}  // namespace platform::loop::detail
