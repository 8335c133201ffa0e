// The waits of the event loops: on coroutines and off them, ended by readiness, deadline,
// cancellation and notification; many coroutines on one loop; deep stacks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "platform/loop/coroutine.h"
#include "platform/loop/descriptor.h"
#include "platform/loop/loops.h"
#include "platform/loop/wait.h"

namespace {

using namespace std::chrono_literals;
using platform::Context;
using platform::loop::Clock;
using platform::loop::Direction;
using platform::loop::Wake;

struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() { EXPECT_EQ(::pipe(fds), 0); }
  ~Pipe() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  void Put() { ASSERT_EQ(::write(fds[1], "x", 1), 1); }
};

// Runs `body` on a coroutine of `loops` and returns its result.
template <class F>
auto onCoroutine(platform::loop::EventLoops& loops, F body) {
  std::promise<decltype(body())> done;
  auto result = done.get_future();
  platform::loop::Spawn(loops.At(0), [&] { done.set_value(body()); });
  return result.get();
}

// Each wait, once on a coroutine and once on a plain thread.
class Waits : public ::testing::TestWithParam<bool> {
 protected:
  template <class F>
  auto run(F body) {
    if (GetParam()) return onCoroutine(loops_, body);
    return body();
  }
  platform::loop::EventLoops loops_{1};
};

TEST_P(Waits, DescriptorReadyDeadlineAndCancel) {
  Pipe pipe;
  // Nothing to read: the wait ends at `until`.
  const auto start = Clock::now();
  EXPECT_EQ(run([&] {
              return platform::loop::WaitFd(pipe.fds[0], Direction::Read, Context::Background(),
                                            Clock::now() + 50ms);
            }),
            Wake::TimedOut);
  EXPECT_GE(Clock::now() - start, 50ms);
  // The context's deadline ends it as Ended.
  auto timed = Context::WithTimeout(Context::Background(), 30ms);
  EXPECT_EQ(run([&] { return platform::loop::WaitFd(pipe.fds[0], Direction::Read, timed); }), Wake::Ended);
  EXPECT_EQ(timed->Err().kind(), platform::ErrorKind::DeadlineExceeded);
  // Written from another thread while waiting.
  std::thread writer([&] {
    std::this_thread::sleep_for(20ms);
    pipe.Put();
  });
  EXPECT_EQ(run([&] { return platform::loop::WaitFd(pipe.fds[0], Direction::Read, Context::Background()); }),
            Wake::Ready);
  writer.join();
  // A pipe's write end is writable at once; ReadOrWrite takes either.
  EXPECT_EQ(
      run([&] { return platform::loop::WaitFd(pipe.fds[1], Direction::ReadOrWrite, Context::Background()); }),
      Wake::Ready);
  // Cancelled from another thread: a child of the cancelled context ends too.
  char c;
  ASSERT_EQ(::read(pipe.fds[0], &c, 1), 1);
  auto cancellable = Context::WithCancel(Context::Background());
  auto child = Context::WithTimeout(cancellable, 1h);
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    cancellable->Cancel();
  });
  EXPECT_EQ(run([&] { return platform::loop::WaitFd(pipe.fds[0], Direction::Read, child); }), Wake::Ended);
  canceller.join();
  EXPECT_EQ(child->Err().kind(), platform::ErrorKind::Canceled);
  // An ended context does not wait at all.
  EXPECT_EQ(run([&] { return platform::loop::WaitFd(pipe.fds[0], Direction::Read, child); }), Wake::Ended);
}

TEST_P(Waits, SignalKeepsEarlyNotifyAndWakesFromAnotherThread) {
  platform::loop::Signal signal;
  signal.Notify();
  EXPECT_EQ(run([&] { return signal.Wait(Context::Background()); }), Wake::Ready);
  EXPECT_EQ(run([&] { return signal.Wait(Context::Background(), Clock::now() + 20ms); }), Wake::TimedOut);
  std::thread notifier([&] {
    std::this_thread::sleep_for(20ms);
    signal.Notify();
  });
  EXPECT_EQ(run([&] { return signal.Wait(Context::Background()); }), Wake::Ready);
  notifier.join();
  EXPECT_EQ(run([&] { return platform::loop::SleepUntil(Clock::now() + 10ms, Context::Background()); }),
            Wake::Ready);
}

TEST(Descriptor, StaysRegisteredAcrossWaitsMovesBetweenLoopsAndOutlivesThem) {
  Pipe pipe;
  auto descriptor = std::make_unique<platform::loop::Descriptor>(pipe.fds[0]);
  auto waitOn = [&](platform::loop::EventLoops& loops, std::size_t i, std::chrono::milliseconds limit) {
    std::promise<Wake> done;
    platform::loop::Spawn(loops.At(i), [&] {
      done.set_value(descriptor->Wait(Direction::Read, Context::Background(), Clock::now() + limit));
    });
    return done.get_future().get();
  };
  char c;
  {
    platform::loop::EventLoops loops(2);
    for (std::size_t i : {0, 0, 1, 0}) {
      // Nothing to read; then bytes that came before the wait began are seen at once.
      EXPECT_EQ(waitOn(loops, i, 20ms), Wake::TimedOut);
      pipe.Put();
      EXPECT_EQ(waitOn(loops, i, 5s), Wake::Ready) << "loop " << i;
      ASSERT_EQ(::read(pipe.fds[0], &c, 1), 1);
    }
  }
  // Its loops are gone: the next loop registers it afresh, off a coroutine it waits alone.
  platform::loop::EventLoops later(1);
  pipe.Put();
  EXPECT_EQ(waitOn(later, 0, 5s), Wake::Ready);
  EXPECT_EQ(descriptor->Wait(Direction::Read, Context::Background(), Clock::now() + 5s), Wake::Ready);
  descriptor.reset();
}

INSTANTIATE_TEST_SUITE_P(OnAndOffCoroutines, Waits, ::testing::Bool(),
                         [](const auto& test) { return test.param ? "Coroutine" : "Thread"; });

TEST(EventLoops, ThousandsOfWaitingCoroutinesShareOneThread) {
  platform::loop::EventLoops loops(1);
  constexpr int kCoroutines = 2000;
  std::atomic<int> done{0};
  std::promise<void> all;
  const auto until = Clock::now() + 100ms;
  for (int i = 0; i < kCoroutines; ++i) {
    platform::loop::Spawn(loops.At(0), [&] {
      EXPECT_TRUE(platform::loop::OnCoroutine());
      EXPECT_EQ(platform::loop::SleepUntil(until, Context::Background()), Wake::Ready);
      if (++done == kCoroutines) all.set_value();
    });
  }
  all.get_future().wait();
  EXPECT_EQ(done.load(), kCoroutines);
  EXPECT_FALSE(platform::loop::OnCoroutine());
}

// Uses about `kib` KiB of the coroutine's stack.
int deep(int kib) {
  volatile char frame[1024];
  frame[0] = 1;
  if (kib <= 1) return frame[0];
  return deep(kib - 1) + frame[0];
}

TEST(EventLoops, CoroutineStackHoldsDeepCalls) {
  platform::loop::EventLoops loops(1);
  constexpr int kKiB = platform::loop::kStackBytes / 1024 / 2;
  EXPECT_EQ(onCoroutine(loops, [] { return deep(kKiB); }), kKiB);
}

}  // namespace
