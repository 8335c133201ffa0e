// The lender's turns between parties within a loop and between loops, where a connection
// coming back goes, its hand-over at the moment a waiter's context ends, and its closing.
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

// Loops as identities: the lender knows a loop only by the `home` its callers name.
const char kLoops[4] = {};
const void* loopId(int i) {
  return &kLoops[i];
}

// Parties hold connections; waiters queue in order (all on one event loop, each naming its
// own `home`) and each gives back what it gets at once on its home, so one give-back from a
// holder serves them all in turn.
TEST(Lender, TurnsGoToTheFewestLentWithinALoopAndLoopsTakeTurnsAcrossThem) {
  struct Waiter {
    ShareKey party;
    int loop;
  };
  struct Case {
    const char* name;
    std::size_t capacity;
    std::vector<ShareKey> holders;  // each holds one, lent on loop 0
    std::vector<Waiter> waiters;    // in the order they come
    bool freed;                     // the first holder frees its place instead of giving back
    std::vector<int> served;        // waiters by index
  };
  const Case cases[] = {
      // The holder still counts what it gives back while the next is chosen; otherwise its
      // party would be down to none and win every turn with its older waiters.
      {"one connection: a newcomer goes ahead of the holder's queue",
       1,
       {kA},
       {{kA, 0}, {kA, 0}, {kA, 0}, {kB, 0}},
       false,
       {3, 0, 1, 2}},
      {"one place freed", 1, {kA}, {{kA, 0}, {kA, 0}, {kA, 0}, {kB, 0}}, true, {3, 0, 1, 2}},
      {"parties alternate", 3, {kA, kA, kB}, {{kA, 0}, {kA, 0}, {kB, 0}, {kB, 0}}, false, {2, 0, 3, 1}},
      {"as many lent: the oldest waiter, whatever its party",
       2,
       {kA, kB},
       {{kB, 0}, {kA, 0}, {kB, 0}, {kA, 0}},
       false,
       {0, 1, 2, 3}},
      {"work for no party is a party",
       2,
       {kNoShare, kNoShare},
       {{kNoShare, 0}, {kNoShare, 0}, {kC, 0}},
       false,
       {2, 0, 1}},
      // The loops hold one connection between them: each one that holds none waits its
      // turn, the one served least lately first, though another loop's waiters came earlier.
      {"fewer connections than busy loops: the loops take turns",
       1,
       {kA},
       {{kA, 1}, {kA, 1}, {kA, 2}, {kA, 2}, {kA, 3}, {kA, 3}},
       false,
       {0, 2, 4, 1, 3, 5}},
      {"a party keeping many waiting on one loop does not hold up another's on another loop",
       1,
       {kA},
       {{kA, 0}, {kA, 0}, {kA, 0}, {kB, 1}},
       false,
       {3, 0, 1, 2}},
      // A's holder is on loop 0, where nobody waits; on loop 1 it still counts for A.
      {"what a party holds on one loop counts where it waits on another",
       1,
       {kA},
       {{kA, 1}, {kA, 1}, {kB, 1}},
       false,
       {2, 0, 1}},
      // Loop 0 keeps one of two lent to A throughout: the other crosses to loop 1, which
      // holds none, then comes back to loop 0, where B (none lent) goes before A.
      {"parties in turn within a loop, beside a loop holding fewer",
       2,
       {kA, kA},
       {{kA, 0}, {kA, 0}, {kB, 0}, {kC, 1}},
       false,
       {3, 2, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::loop::EventLoops loops(1);
    Lender lender(c.capacity);
    std::vector<Lender::Account> held;
    for (ShareKey holder : c.holders) {
      auto lease = lender.Take(Context::Background(), std::nullopt, loopId(0), holder);
      ASSERT_EQ(lease.outcome, Outcome::Place);
      held.push_back(lease.account);
    }
    std::vector<int> served;  // by the loop's thread only, until all are done
    std::vector<std::future<void>> done;
    for (int i = 0; i < static_cast<int>(c.waiters.size()); ++i) {
      auto finished = std::make_shared<std::promise<void>>();
      done.push_back(finished->get_future());
      const void* home = loopId(c.waiters[i].loop);
      platform::loop::Spawn(
          loops.At(0),
          [&, i, home, finished] {
            auto lease = lender.Take(Context::Background(), std::nullopt, home);
            served.push_back(i);
            lender.Give(std::make_unique<int>(i), lease.account, home);
            finished->set_value();
          },
          c.waiters[i].party);
    }
    block(loops.At(0)).set_value();  // all wait now
    if (c.freed) {
      lender.Free(held[0]);
    } else {
      lender.Give(std::make_unique<int>(-1), held[0], loopId(0));
    }
    for (auto& d : done) d.get();
    EXPECT_EQ(served, c.served);
    for (std::size_t i = 1; i < held.size(); ++i) lender.Give(std::make_unique<int>(-1), held[i], loopId(0));
    for (ShareKey party : {kA, kB, kC, kNoShare}) EXPECT_EQ(lender.Lent(party), 0u) << party;
    EXPECT_EQ(lender.Count().total, lender.Count().idle);
  }
}

// Loops hold connections and have one waiter each as the case sets (each waiter its own
// party, so that what it was lent shows whom the lender served); one connection comes back
// and must go to the waiter the case names, at once: the lender counts it lent before the
// waiter runs.
TEST(Lender, AConnectionCrossesLoopsOnlyWhereItsOwnHasNoWaiterOrAnotherHoldsClearlyFewer) {
  struct Case {
    const char* name;
    std::vector<int> held;     // connections lent per loop (loop 0, 1, 2)
    std::vector<int> waiting;  // loops with a waiter, in the order they came
    int lentOn;                // the one coming back was lent there...
    int givenOn;               // ...and comes back here
    bool freed;                // its place is freed instead
    int servedLoop;            // -1: nobody, it goes idle
  };
  const Case cases[] = {
      {"its own loop's waiter, though another loop's came first", {1, 1}, {1, 0}, 0, 0, false, 0},
      {"stays where crossing would only move the surplus", {2, 1}, {1, 0}, 0, 0, false, 0},
      {"crosses to a loop holding two fewer", {3, 1}, {1, 0}, 0, 0, false, 1},
      {"a loop holding none takes its turn", {1, 0}, {0, 1}, 0, 0, false, 1},
      {"no waiter on its loop: to the waiting loop holding fewest", {2, 2, 1}, {1, 2}, 0, 0, false, 2},
      {"given back on another loop without waiters: to the waiting loop holding fewest",
       {3, 1},
       {0, 1},
       0,
       2,
       false,
       1},
      {"a place freed on a loop without waiters goes to a waiting loop", {1, 0}, {1}, 0, 0, true, 1},
      {"nobody waits: it goes idle", {1, 0}, {}, 0, 0, false, -1},
  };
  constexpr ShareKey kFirstWaiter = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::loop::EventLoops loops(1);
    std::size_t capacity = 0;
    for (int n : c.held) capacity += n;
    Lender lender(capacity);
    std::vector<std::vector<Lender::Account>> held(c.held.size());
    for (std::size_t loop = 0; loop < c.held.size(); ++loop) {
      for (int i = 0; i < c.held[loop]; ++i) {
        held[loop].push_back(lender.Take(Context::Background(), std::nullopt, loopId(loop), kA).account);
      }
    }
    std::vector<std::future<Lender::Lease>> waiters;
    for (std::size_t i = 0; i < c.waiting.size(); ++i) {
      waiters.push_back(
          takeOn(loops.At(0), lender, Context::Background(), loopId(c.waiting[i]), kFirstWaiter + i));
    }
    block(loops.At(0)).set_value();  // all wait now
    const Lender::Account back = held[c.lentOn].back();
    if (c.freed) {
      lender.Free(back);
    } else {
      lender.Give(std::make_unique<int>(1), back, loopId(c.givenOn));
    }
    for (std::size_t i = 0; i < c.waiting.size(); ++i) {
      EXPECT_EQ(lender.Lent(kFirstWaiter + i), c.waiting[i] == c.servedLoop ? 1u : 0u) << "waiter " << i;
    }
    EXPECT_EQ(lender.Count().idle, c.servedLoop < 0 && !c.freed ? 1u : 0u);
    lender.Close();  // the others stop waiting
    for (auto& w : waiters) w.get();
  }
}

TEST(Lender, WhatIsLentCountsForItsPartyUntilItComesBackFromAnywhere) {
  platform::loop::EventLoops loops(2);
  Lender lender(2);
  // Taken by a coroutine working for A (its share is the default party)...
  auto place = takeOn(loops.At(0), lender, Context::Background(), &loops.At(0), kA).get();
  auto second = takeOn(loops.At(0), lender, Context::Background(), &loops.At(0), kA).get();
  ASSERT_EQ(place.outcome, Outcome::Place);
  EXPECT_EQ(place.account.party(), kA);
  EXPECT_EQ(lender.Lent(kA), 2u);
  // ...given back by one working for B on another loop, and freed off the loops.
  std::promise<void> given;
  platform::loop::Spawn(
      loops.At(1),
      [&] {
        lender.Give(std::make_unique<int>(1), place.account, &loops.At(1));
        given.set_value();
      },
      kB);
  given.get_future().get();
  EXPECT_EQ(lender.Lent(kA), 1u);
  lender.Free(second.account);
  EXPECT_EQ(lender.Lent(kA), 0u);
  EXPECT_EQ(lender.Lent(kB), 0u);
  EXPECT_EQ(lender.Count().total, 1u);
}

TEST(Lender, AWaiterServedAsItsContextEndsPassesTheConnectionOnToAnotherLoop) {
  platform::loop::EventLoops loops(1);
  Lender lender(1);
  auto holder = lender.Take(Context::Background());
  ASSERT_EQ(holder.outcome, Outcome::Place);
  auto leaving = Context::WithCancel(Context::Background());
  auto first = takeOn(loops.At(0), lender, leaving, loopId(1), kA);
  auto second = takeOn(loops.At(0), lender, Context::Background(), loopId(2), kB);
  // Both wait now, on loops of their own. The connection comes back to the first waiter
  // and its context ends before it runs again: it must hand the connection to the second,
  // waiting on another loop, not leave it idle.
  auto gate = block(loops.At(0));
  lender.Give(std::make_unique<int>(7), holder.account);
  leaving->Cancel();
  gate.set_value();
  EXPECT_EQ(first.get().outcome, Outcome::Ended);
  auto lease = second.get();
  ASSERT_EQ(lease.outcome, Outcome::Idle);
  EXPECT_EQ(*lease.item, 7);
  EXPECT_EQ(lender.Count().total, 1u);
  EXPECT_EQ(lender.Count().idle, 0u);
  EXPECT_EQ(lender.Lent(kA), 0u);
  EXPECT_EQ(lender.Lent(kB), 1u);
}

TEST(Lender, ClosingWakesWaitersAndRefusesLaterCallers) {
  platform::loop::EventLoops loops(1);
  Lender lender(1);
  auto holder = lender.Take(Context::Background(), std::nullopt, nullptr, kA);
  ASSERT_EQ(holder.outcome, Outcome::Place);
  auto waiting = takeOn(loops.At(0), lender, Context::Background(), nullptr, kB);
  block(loops.At(0)).set_value();  // the waiter has queued
  EXPECT_TRUE(lender.Close().empty());
  EXPECT_EQ(waiting.get().outcome, Outcome::Closed);
  EXPECT_EQ(lender.Lent(kB), 0u);
  EXPECT_EQ(lender.Take(Context::Background()).outcome, Outcome::Closed);
  lender.Give(std::make_unique<int>(1), holder.account);  // closed on its return
  EXPECT_EQ(lender.Count().total, 0u);
  EXPECT_EQ(lender.Lent(kA), 0u);
}

TEST(Lender, AnIdleConnectionLastUsedOnTheCallersLoopIsLentFirst) {
  Lender lender(2);
  auto first = lender.Take(Context::Background());
  auto second = lender.Take(Context::Background());
  lender.Give(std::make_unique<int>(1), first.account, loopId(0));
  lender.Give(std::make_unique<int>(2), second.account, loopId(1));
  // The one given back on the caller's loop, though another came back after it.
  EXPECT_EQ(*lender.Take(Context::Background(), std::nullopt, loopId(0)).item, 1);
  EXPECT_EQ(*lender.Take(Context::Background(), std::nullopt, loopId(0)).item, 2);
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
          auto lease = lender.Take(ctx, std::nullopt, platform::loop::CurrentLoop());
          if (lease.outcome != Outcome::Idle && lease.outcome != Outcome::Place) return finish();
          const int now = ++holding;
          for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
          }
          std::this_thread::sleep_for(std::chrono::microseconds(50));
          --holding;
          if (i % 5 == 0) {
            lender.Free(lease.account);
            return finish();
          }
          // Given back from a coroutine of no party on the other loop.
          platform::loop::Spawn(
              loops.At((i + 1) % 2),
              [&, lease = std::make_shared<Lender::Lease>(std::move(lease))] {
                lender.Give(lease->item ? std::move(lease->item) : std::make_unique<int>(0), lease->account,
                            platform::loop::CurrentLoop());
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
