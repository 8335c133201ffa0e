// The lender's turns between parties, its hand-over at the moment a waiter's context ends,
// and its closing.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/loop/coroutine.h"
#include "platform/loop/lender.h"
#include "platform/loop/loops.h"

namespace {

using platform::Context;
using platform::loop::kNoShare;
using platform::loop::ShareKey;
using Lender = platform::loop::Lender<int>;
using Outcome = Lender::Outcome;

constexpr ShareKey kA = 1, kB = 2, kC = 3;

// Starts `take` on a coroutine of `io` working for `party`; the coroutine runs up to its
// wait before the next one of the loop starts.
std::future<Lender::Lease> takeOn(boost::asio::io_context& io, Lender& lender, platform::ContextPtr ctx,
                                  const void* home = nullptr, ShareKey party = kNoShare) {
  auto done = std::make_shared<std::promise<Lender::Lease>>();
  auto result = done->get_future();
  platform::loop::Spawn(
      io, [&lender, ctx, done, home] { done->set_value(lender.Take(ctx, std::nullopt, home)); }, party);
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

// Parties hold the connections; waiters queue in order on one loop and each gives back what
// it gets at once, so one give-back from a holder serves them all in turn.
TEST(Lender, TurnsGoToThePartyWithFewestLentThenToTheOldestWaiter) {
  struct Case {
    const char* name;
    std::size_t capacity;
    std::vector<ShareKey> holders;
    std::vector<ShareKey> waiters;  // in the order they come
    bool freed;                     // the first holder frees its place instead of giving back
    std::vector<int> served;        // waiters by index
  };
  const Case cases[] = {
      // The holder still counts what it gives back while the next is chosen; otherwise its
      // party would be down to none and win every turn with its older waiters.
      {"one connection: a newcomer goes ahead of the holder's queue",
       1,
       {kA},
       {kA, kA, kA, kB},
       false,
       {3, 0, 1, 2}},
      {"one place freed", 1, {kA}, {kA, kA, kA, kB}, true, {3, 0, 1, 2}},
      {"parties alternate", 3, {kA, kA, kB}, {kA, kA, kB, kB}, false, {2, 0, 3, 1}},
      {"as many lent: the oldest waiter, whatever its party",
       2,
       {kA, kB},
       {kB, kA, kB, kA},
       false,
       {0, 1, 2, 3}},
      {"work for no party is a party", 2, {kNoShare, kNoShare}, {kNoShare, kNoShare, kC}, false, {2, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::loop::EventLoops loops(1);
    Lender lender(c.capacity);
    for (ShareKey holder : c.holders) {
      ASSERT_EQ(lender.Take(Context::Background(), std::nullopt, nullptr, holder).outcome, Outcome::Place);
    }
    std::vector<int> served;  // by the loop's thread only, until all are done
    std::vector<std::future<void>> done;
    for (int i = 0; i < static_cast<int>(c.waiters.size()); ++i) {
      auto finished = std::make_shared<std::promise<void>>();
      done.push_back(finished->get_future());
      platform::loop::Spawn(
          loops.At(0),
          [&, i, finished] {
            auto lease = lender.Take(Context::Background());
            served.push_back(i);
            lender.Give(std::make_unique<int>(i), lease.party);
            finished->set_value();
          },
          c.waiters[i]);
    }
    block(loops.At(0)).set_value();  // all wait now
    if (c.freed) {
      lender.Free(c.holders[0]);
    } else {
      lender.Give(std::make_unique<int>(-1), c.holders[0]);
    }
    for (auto& d : done) d.get();
    EXPECT_EQ(served, c.served);
    for (std::size_t i = 1; i < c.holders.size(); ++i) lender.Give(std::make_unique<int>(-1), c.holders[i]);
    for (ShareKey party : {kA, kB, kC, kNoShare}) EXPECT_EQ(lender.Lent(party), 0u) << party;
    EXPECT_EQ(lender.Count().total, lender.Count().idle);
  }
}

TEST(Lender, WhatIsLentCountsForItsPartyUntilItComesBackFromAnywhere) {
  platform::loop::EventLoops loops(2);
  Lender lender(2);
  // Taken by a coroutine working for A (its share is the default party)...
  auto place = takeOn(loops.At(0), lender, Context::Background(), nullptr, kA).get();
  auto second = takeOn(loops.At(0), lender, Context::Background(), nullptr, kA).get();
  ASSERT_EQ(place.outcome, Outcome::Place);
  EXPECT_EQ(place.party, kA);
  EXPECT_EQ(lender.Lent(kA), 2u);
  // ...given back by one working for B on another loop, and freed off the loops.
  std::promise<void> given;
  platform::loop::Spawn(
      loops.At(1),
      [&] {
        lender.Give(std::make_unique<int>(1), place.party);
        given.set_value();
      },
      kB);
  given.get_future().get();
  EXPECT_EQ(lender.Lent(kA), 1u);
  lender.Free(second.party);
  EXPECT_EQ(lender.Lent(kA), 0u);
  EXPECT_EQ(lender.Lent(kB), 0u);
  EXPECT_EQ(lender.Count().total, 1u);
}

TEST(Lender, AWaiterServedAsItsContextEndsPassesTheConnectionOn) {
  platform::loop::EventLoops loops(1);
  Lender lender(1);
  ASSERT_EQ(lender.Take(Context::Background()).outcome, Outcome::Place);
  auto leaving = Context::WithCancel(Context::Background());
  auto first = takeOn(loops.At(0), lender, leaving, nullptr, kA);
  auto second = takeOn(loops.At(0), lender, Context::Background(), nullptr, kB);
  // Both wait now. The connection comes back to the first waiter and its context ends
  // before it runs again: it must hand the connection to the second, not drop it.
  auto gate = block(loops.At(0));
  lender.Give(std::make_unique<int>(7), kNoShare);
  leaving->Cancel();
  gate.set_value();
  EXPECT_EQ(first.get().outcome, Outcome::Ended);
  auto lease = second.get();
  ASSERT_EQ(lease.outcome, Outcome::Idle);
  EXPECT_EQ(*lease.item, 7);
  EXPECT_EQ(lender.Count().total, 1u);
  EXPECT_EQ(lender.Lent(kA), 0u);
  EXPECT_EQ(lender.Lent(kB), 1u);
}

TEST(Lender, ClosingWakesWaitersAndRefusesLaterCallers) {
  platform::loop::EventLoops loops(1);
  Lender lender(1);
  ASSERT_EQ(lender.Take(Context::Background(), std::nullopt, nullptr, kA).outcome, Outcome::Place);
  auto waiting = takeOn(loops.At(0), lender, Context::Background(), nullptr, kB);
  block(loops.At(0)).set_value();  // the waiter has queued
  EXPECT_TRUE(lender.Close().empty());
  EXPECT_EQ(waiting.get().outcome, Outcome::Closed);
  EXPECT_EQ(lender.Lent(kB), 0u);
  EXPECT_EQ(lender.Take(Context::Background()).outcome, Outcome::Closed);
  lender.Give(std::make_unique<int>(1), kA);  // closed on its return
  EXPECT_EQ(lender.Count().total, 0u);
  EXPECT_EQ(lender.Lent(kA), 0u);
}

TEST(Lender, ConnectionsPreferTheirOwnLoopForABoundedTime) {
  const int a = 0, b = 0;  // two loops, as identities
  platform::loop::EventLoops loops(1);
  // A bound long enough that a slow machine stays inside it until the wait below.
  Lender lender(2, std::chrono::seconds(1));
  ASSERT_EQ(lender.Take(Context::Background()).outcome, Outcome::Place);
  ASSERT_EQ(lender.Take(Context::Background()).outcome, Outcome::Place);
  // Idle: the one last used on the caller's loop, though another came back after it.
  lender.Give(std::make_unique<int>(1), kNoShare, &a);
  lender.Give(std::make_unique<int>(2), kNoShare, &b);
  EXPECT_EQ(*lender.Take(Context::Background(), std::nullopt, &a).item, 1);
  EXPECT_EQ(*lender.Take(Context::Background(), std::nullopt, &a).item, 2);

  // Coming back: to a waiter on its own loop ahead of a longer waiter elsewhere...
  auto elsewhere = takeOn(loops.At(0), lender, Context::Background(), &b);
  auto own = takeOn(loops.At(0), lender, Context::Background(), &a);
  block(loops.At(0)).set_value();  // both wait now
  lender.Give(std::make_unique<int>(1), kNoShare, &a);
  EXPECT_EQ(*own.get().item, 1);
  // ...but not once the longer waiter has waited past the bound...
  auto own2 = takeOn(loops.At(0), lender, Context::Background(), &a);
  block(loops.At(0)).set_value();
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  lender.Give(std::make_unique<int>(2), kNoShare, &a);
  EXPECT_EQ(*elsewhere.get().item, 2);
  lender.Give(std::make_unique<int>(1), kNoShare, &a);
  EXPECT_EQ(*own2.get().item, 1);

  // ...and only among the waiters of the party whose turn it is.
  Lender fair(2, std::chrono::seconds(1));
  ASSERT_EQ(fair.Take(Context::Background(), std::nullopt, &a, kA).outcome, Outcome::Place);
  ASSERT_EQ(fair.Take(Context::Background(), std::nullopt, &a, kA).outcome, Outcome::Place);
  auto otherParty = takeOn(loops.At(0), fair, Context::Background(), &b, kB);
  auto ownParty = takeOn(loops.At(0), fair, Context::Background(), &a, kA);
  block(loops.At(0)).set_value();
  fair.Give(std::make_unique<int>(3), kA, &a);  // A has two lent, B none
  EXPECT_EQ(*otherParty.get().item, 3);
  fair.Give(std::make_unique<int>(4), kA, &a);
  EXPECT_EQ(*ownParty.get().item, 4);
}

// Many coroutines of several parties on two loops, some giving up at a deadline or being
// cancelled while waiting, some giving back on the other loop: once all are done nothing
// counts for any party, and the lender never lent more than it has.
TEST(Lender, CountsComeBackToNothingUnderLoad) {
  platform::loop::EventLoops loops(2);
  constexpr std::size_t kCapacity = 3;
  constexpr int kTakers = 300;
  Lender lender(kCapacity);
  std::atomic<int> holding{0}, most{0}, finished{0};
  std::promise<void> all;
  auto finish = [&] {
    if (++finished == kTakers) all.set_value();
  };
  for (int i = 0; i < kTakers; ++i) {
    const ShareKey party = i % 3 == 0 ? kA : i % 3 == 1 ? kB : kNoShare;
    platform::loop::Spawn(
        loops.At(i % 2),
        [&, i] {
          auto ctx = i % 7 == 0 ? Context::WithTimeout(Context::Background(), std::chrono::microseconds(200))
                                : Context::Background();
          auto lease = lender.Take(ctx, std::nullopt, &loops);
          if (lease.outcome != Outcome::Idle && lease.outcome != Outcome::Place) return finish();
          const int now = ++holding;
          for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
          }
          std::this_thread::sleep_for(std::chrono::microseconds(50));
          --holding;
          if (i % 5 == 0) {
            lender.Free(lease.party);
            return finish();
          }
          // Given back from a coroutine of no party on the other loop.
          platform::loop::Spawn(
              loops.At((i + 1) % 2),
              [&, lease = std::make_shared<Lender::Lease>(std::move(lease))] {
                lender.Give(lease->item ? std::move(lease->item) : std::make_unique<int>(0), lease->party,
                            &loops);
                finish();
              },
              kNoShare);
        },
        party);
  }
  ASSERT_EQ(all.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_LE(most.load(), static_cast<int>(kCapacity));
  for (ShareKey party : {kA, kB, kNoShare}) EXPECT_EQ(lender.Lent(party), 0u) << party;
  const auto counts = lender.Count();
  EXPECT_EQ(counts.total, counts.idle);
  EXPECT_LE(counts.total, kCapacity);
}

}  // namespace
