// The lender's hand-over at the moment a waiter's context ends, and its closing.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <future>
#include <thread>

#include "platform/loop/coroutine.h"
#include "platform/loop/lender.h"
#include "platform/loop/loops.h"

namespace {

using platform::Context;
using Lender = platform::loop::Lender<int>;
using Outcome = Lender::Outcome;

// Starts `take` on a coroutine of `io`; the coroutine runs up to its wait before the next one
// of the loop starts.
std::future<Lender::Lease> takeOn(boost::asio::io_context& io, Lender& lender, platform::ContextPtr ctx,
                                  const void* home = nullptr) {
  auto done = std::make_shared<std::promise<Lender::Lease>>();
  auto result = done->get_future();
  platform::loop::Spawn(
      io, [&lender, ctx, done, home] { done->set_value(lender.Take(ctx, std::nullopt, home)); });
  return result;
}

// Holds the loop's thread until the returned promise is set.
std::promise<void> block(boost::asio::io_context& io) {
  std::promise<void> gate;
  auto opened = gate.get_future().share();
  auto entered = std::make_shared<std::promise<void>>();
  auto in = entered->get_future();
  boost::asio::post(io, [opened, entered] {
    entered->set_value();
    opened.wait();
  });
  in.wait();
  return gate;
}

TEST(Lender, AWaiterServedAsItsContextEndsPassesTheConnectionOn) {
  platform::loop::EventLoops loops(1);
  Lender lender(1);
  ASSERT_EQ(lender.Take(Context::Background()).outcome, Outcome::Place);
  auto leaving = Context::WithCancel(Context::Background());
  auto first = takeOn(loops.At(0), lender, leaving);
  auto second = takeOn(loops.At(0), lender, Context::Background());
  // Both wait now. The connection comes back to the first waiter and its context ends
  // before it runs again: it must hand the connection to the second, not drop it.
  auto gate = block(loops.At(0));
  lender.Give(std::make_unique<int>(7));
  leaving->Cancel();
  gate.set_value();
  EXPECT_EQ(first.get().outcome, Outcome::Ended);
  auto lease = second.get();
  ASSERT_EQ(lease.outcome, Outcome::Idle);
  EXPECT_EQ(*lease.item, 7);
  EXPECT_EQ(lender.Count().total, 1u);
}

TEST(Lender, ClosingWakesWaitersAndRefusesLaterCallers) {
  platform::loop::EventLoops loops(1);
  Lender lender(1);
  ASSERT_EQ(lender.Take(Context::Background()).outcome, Outcome::Place);
  auto waiting = takeOn(loops.At(0), lender, Context::Background());
  block(loops.At(0)).set_value();  // the waiter has queued
  EXPECT_TRUE(lender.Close().empty());
  EXPECT_EQ(waiting.get().outcome, Outcome::Closed);
  EXPECT_EQ(lender.Take(Context::Background()).outcome, Outcome::Closed);
  lender.Give(std::make_unique<int>(1));  // closed on its return
  EXPECT_EQ(lender.Count().total, 0u);
}

TEST(Lender, ConnectionsPreferTheirOwnLoopForABoundedTime) {
  const int a = 0, b = 0;  // two loops, as identities
  platform::loop::EventLoops loops(1);
  // A bound long enough that a slow machine stays inside it until the wait below.
  Lender lender(2, std::chrono::seconds(1));
  ASSERT_EQ(lender.Take(Context::Background()).outcome, Outcome::Place);
  ASSERT_EQ(lender.Take(Context::Background()).outcome, Outcome::Place);
  // Idle: the one last used on the caller's loop, though another came back after it.
  lender.Give(std::make_unique<int>(1), &a);
  lender.Give(std::make_unique<int>(2), &b);
  EXPECT_EQ(*lender.Take(Context::Background(), std::nullopt, &a).item, 1);
  EXPECT_EQ(*lender.Take(Context::Background(), std::nullopt, &a).item, 2);

  // Coming back: to a waiter on its own loop ahead of a longer waiter elsewhere...
  auto elsewhere = takeOn(loops.At(0), lender, Context::Background(), &b);
  auto own = takeOn(loops.At(0), lender, Context::Background(), &a);
  block(loops.At(0)).set_value();  // both wait now
  lender.Give(std::make_unique<int>(1), &a);
  EXPECT_EQ(*own.get().item, 1);
  // ...but not once the longer waiter has waited past the bound.
  auto own2 = takeOn(loops.At(0), lender, Context::Background(), &a);
  block(loops.At(0)).set_value();
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  lender.Give(std::make_unique<int>(2), &a);
  EXPECT_EQ(*elsewhere.get().item, 2);
  lender.Give(std::make_unique<int>(1), &a);
  EXPECT_EQ(*own2.get().item, 1);
}

}  // namespace
