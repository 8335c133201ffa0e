// The in-process response cache and rate limiter, on a clock the test moves by hand.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "api/track1/cache.h"
#include "api/track1/rate_limiter.h"

namespace {
using namespace std::chrono_literals;
using namespace std::string_literals;
using Clock = std::chrono::steady_clock;

// A steady clock that only moves when the test says so.
struct ManualClock {
  std::shared_ptr<std::atomic<Clock::rep>> ticks =
      std::make_shared<std::atomic<Clock::rep>>(Clock::now().time_since_epoch().count());
  Clock::time_point operator()() const { return Clock::time_point(Clock::duration(ticks->load())); }
  void Advance(Clock::duration d) { ticks->fetch_add(d.count()); }
};

TEST(InMemoryCache, EntryIsLiveUpToAndIncludingItsExpiryInstant) {
  ManualClock clock;
  track1::InMemoryCache cache(60s, clock);
  ASSERT_TRUE(cache.Set("k", "v1", 5s).ok());
  clock.Advance(5s);
  auto hit = cache.Get("k");
  ASSERT_TRUE(hit.ok());
  EXPECT_EQ(*hit, "v1");
  clock.Advance(1ns);
  auto miss = cache.Get("k");
  ASSERT_FALSE(miss.ok());
  EXPECT_TRUE(miss.error().Is(track1::ErrCacheMiss));
  EXPECT_EQ(cache.Len(), 1u) << "an expired entry stays until the sweep";

  // A new Set revives the key with the new value and expiry.
  ASSERT_TRUE(cache.Set("k", "v2", 10s).ok());
  clock.Advance(9s);
  EXPECT_EQ(*cache.Get("k"), "v2");
}

TEST(InMemoryCache, BatchReadAgreesWithGetEntryByEntry) {
  ManualClock clock;
  track1::InMemoryCache cache(60s, clock);
  ASSERT_TRUE(cache.Set("live", "a", 10s).ok());
  ASSERT_TRUE(cache.Set("edge", "b\r\n\0c"s, 5s).ok());
  ASSERT_TRUE(cache.Set("expired", "c", 1s).ok());
  clock.Advance(5s);  // "edge" is at its expiry instant, "expired" past it
  const std::vector<std::string> keys{"live", "never", "edge", "expired", "live"};

  // What Get answers for each key, entry by entry.
  auto oneByOne = [&] {
    track1::CachedEntries entries;
    for (const auto& key : keys) {
      auto got = cache.Get(key);
      entries.push_back(got.ok() ? std::optional<std::string>(*got) : std::nullopt);
    }
    return entries;
  };
  EXPECT_EQ(*cache.GetMany(keys), (track1::CachedEntries{"a", std::nullopt, "b\r\n\0c"s, std::nullopt, "a"}));
  EXPECT_EQ(*cache.GetMany(keys), oneByOne());
  clock.Advance(1ns);
  EXPECT_EQ(*cache.GetMany(keys),
            (track1::CachedEntries{"a", std::nullopt, std::nullopt, std::nullopt, "a"}));
  EXPECT_EQ(*cache.GetMany(keys), oneByOne());
  EXPECT_TRUE(cache.GetMany({})->empty());
}

TEST(InMemoryCache, UnknownKeyIsACacheMiss) {
  track1::InMemoryCache cache;
  auto miss = cache.Get("never");
  ASSERT_FALSE(miss.ok());
  EXPECT_TRUE(miss.error().Is(track1::ErrCacheMiss));
  EXPECT_EQ(miss.error().Message(), "cache miss");
}

TEST(InMemoryCache, SecondSetWinsValueAndExpiry) {
  ManualClock clock;
  track1::InMemoryCache cache(60s, clock);
  ASSERT_TRUE(cache.Set("k", "long", 30s).ok());
  ASSERT_TRUE(cache.Set("k", "short", 1s).ok());
  EXPECT_EQ(*cache.Get("k"), "short");
  clock.Advance(2s);
  EXPECT_FALSE(cache.Get("k").ok());
}

TEST(InMemoryCache, SweeperRemovesOnlyExpiredEntries) {
  ManualClock clock;
  track1::InMemoryCache cache(20ms, clock);
  ASSERT_TRUE(cache.Set("old", "x", 1s).ok());
  ASSERT_TRUE(cache.Set("fresh", "y", 1h).ok());
  clock.Advance(2s);
  for (int i = 0; i < 200 && cache.Len() != 1; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(cache.Len(), 1u);
  EXPECT_EQ(*cache.Get("fresh"), "y");
}

TEST(InMemoryCache, ConcurrentReadersAndWritersAgree) {
  track1::InMemoryCache cache;
  ASSERT_TRUE(cache.Set("k", "stable", 1h).ok());
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5000; ++i) {
        if (t == 0 && !cache.Set("other" + std::to_string(i % 50), "v", 1h).ok()) ++wrong;
        auto v = cache.Get("k");
        if (!v.ok() || *v != "stable") ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(InMemoryRateLimiter, AdmitsExactlyTheBudgetPerWindow) {
  ManualClock clock;
  track1::InMemoryRateLimiter limiter({10, 100, 20}, clock);
  for (int i = 1; i <= 100; ++i) ASSERT_TRUE(limiter.Allow("rpc")) << "event " << i;
  EXPECT_FALSE(limiter.Allow("rpc"));
  EXPECT_FALSE(limiter.Allow("rpc"));
  EXPECT_TRUE(limiter.Allow("other")) << "keys are independent";

  // The window still holds its resetAt instant; the first event after it opens a new one.
  clock.Advance(60s);
  EXPECT_FALSE(limiter.Allow("rpc"));
  clock.Advance(1ns);
  EXPECT_TRUE(limiter.Allow("rpc"));
  for (int i = 2; i <= 100; ++i) ASSERT_TRUE(limiter.Allow("rpc")) << "event " << i;
  EXPECT_FALSE(limiter.Allow("rpc"));
}

TEST(InMemoryRateLimiter, RefusedEventsDoNotExtendTheWindow) {
  ManualClock clock;
  track1::InMemoryRateLimiter limiter({0, 2, 0}, clock);
  EXPECT_TRUE(limiter.Allow("k"));
  clock.Advance(30s);
  EXPECT_TRUE(limiter.Allow("k"));
  clock.Advance(20s);
  EXPECT_FALSE(limiter.Allow("k"));
  clock.Advance(10s + 1ns);  // 60 s after the window's first event
  EXPECT_TRUE(limiter.Allow("k"));
}

TEST(InMemoryRateLimiter, ExactUnderConcurrency) {
  track1::InMemoryRateLimiter limiter({10, 100, 20});
  std::atomic<int> allowed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) allowed += limiter.Allow("rpc") ? 1 : 0;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(allowed.load(), 100);
}

TEST(BackEndChoice, WithoutRedisUrlBothAreInProcess) {
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    if (value)
      setenv("REDIS_URL", value, 1);
    else
      unsetenv("REDIS_URL");
    auto cache = track1::NewCache();
    ASSERT_TRUE(cache.ok());
    EXPECT_NE(dynamic_cast<track1::InMemoryCache*>(cache->get()), nullptr);
    auto limiter = track1::NewRateLimiter({10, 100, 20});
    ASSERT_TRUE(limiter.ok());
    EXPECT_NE(dynamic_cast<track1::InMemoryRateLimiter*>(limiter->get()), nullptr);
  }
  unsetenv("REDIS_URL");
}

}  // namespace
