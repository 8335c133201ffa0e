// The Redis client, cache and rate limiter against a real redis-server.
#include <gtest/gtest.h>

#include <future>

#include "api/track1/cache.h"
#include "api/track1/rate_limiter.h"
#include "platform/loop/coroutine.h"
#include "platform/loop/loops.h"
#include "platform/redis/client.h"
#include "tests/support/services.h"

namespace {
using namespace std::chrono_literals;
using namespace std::string_literals;

TEST(RedisURL, Parsing) {
  auto o = platform::redis::ParseURL("rediss://us%40er:p%3Ass@cache.example:6380/3");
  ASSERT_TRUE(o.ok()) << o.error().Message();
  EXPECT_TRUE(o->tls);
  EXPECT_EQ(o->username, "us@er");
  EXPECT_EQ(o->password, "p:ss");
  EXPECT_EQ(o->host, "cache.example");
  EXPECT_EQ(o->port, 6380);
  EXPECT_EQ(o->db, 3);

  o = platform::redis::ParseURL("redis://:secret@[::1]");
  ASSERT_TRUE(o.ok());
  EXPECT_FALSE(o->tls);
  EXPECT_EQ(o->password, "secret");
  EXPECT_EQ(o->host, "::1");
  EXPECT_EQ(o->port, 6379);
  EXPECT_EQ(o->db, 0);

  o = platform::redis::ParseURL("unix://:pw@/run/redis.sock?db=2");
  ASSERT_TRUE(o.ok());
  EXPECT_TRUE(o->unixSocket);
  EXPECT_EQ(o->path, "/run/redis.sock");
  EXPECT_EQ(o->db, 2);

  for (const char* bad : {"http://localhost", "localhost:6379", "redis://host:port", "redis://host/x",
                          "redis://host:70000", "unix://", "redis://h?foo=1"}) {
    EXPECT_FALSE(platform::redis::ParseURL(bad).ok()) << bad;
  }
}

class RedisBackEnds : public ::testing::Test {
 protected:
  testsupport::RedisServer redis;
};

TEST_F(RedisBackEnds, CacheWritesPlainKeysWithTheirExpiry) {
  auto cache = track1::NewRedisCache(redis.Url());
  ASSERT_TRUE(cache.ok()) << cache.error().Message();
  auto miss = (*cache)->Get("block_number");
  ASSERT_FALSE(miss.ok());
  EXPECT_TRUE(miss.error().Is(track1::ErrCacheMiss));

  ASSERT_TRUE((*cache)->Set("block_number", "{\"x\":1}", 5s).ok());
  ASSERT_TRUE((*cache)->Set("tx:0xAb", "bytes\r\n\0more", 30s).ok());
  ASSERT_TRUE((*cache)->Set("short", "v", 1500ms).ok());
  EXPECT_EQ(*(*cache)->Get("block_number"), "{\"x\":1}");
  EXPECT_EQ(redis.Command({"TTL", "block_number"}), "5");
  EXPECT_EQ(redis.Command({"TTL", "tx:0xAb"}), "30");
  auto pttl = std::stoi(redis.Command({"PTTL", "short"}));
  EXPECT_GT(pttl, 1000);
  EXPECT_LE(pttl, 1500);

  redis.Command({"LPUSH", "list", "a"});
  auto wrongType = (*cache)->Get("list");
  ASSERT_FALSE(wrongType.ok());
  EXPECT_TRUE(wrongType.error().Message().starts_with("WRONGTYPE"));
}

TEST_F(RedisBackEnds, CacheBatchReadIsOneMget) {
  auto cache = track1::NewRedisCache(redis.Url());
  ASSERT_TRUE(cache.ok());
  ASSERT_TRUE((*cache)->Set("a", "bytes\r\n\0more"s, 10s).ok());
  ASSERT_TRUE((*cache)->Set("b", "2", 10s).ok());
  ASSERT_TRUE((*cache)->Set("gone", "x", 10s).ok());
  redis.Command({"PEXPIRE", "gone", "1"});
  redis.Command({"LPUSH", "list", "a"});
  std::this_thread::sleep_for(5ms);
  redis.Command({"CONFIG", "RESETSTAT"});

  auto batch = (*cache)->GetMany(std::vector<std::string>{"a", "never", "gone", "list", "b", "a"});
  ASSERT_TRUE(batch.ok()) << batch.error().Message();
  EXPECT_EQ(*batch, (track1::CachedEntries{"bytes\r\n\0more"s, std::nullopt, std::nullopt, std::nullopt, "2",
                                           "bytes\r\n\0more"s}))
      << "a key of another type reads as a miss";
  EXPECT_TRUE((*cache)->GetMany({})->empty()) << "and sends nothing";
  const std::string stats = redis.Command({"INFO", "commandstats"});
  EXPECT_NE(stats.find("cmdstat_mget:calls=1,"), std::string::npos) << stats;
  EXPECT_EQ(stats.find("cmdstat_get:"), std::string::npos) << stats;
}

// Replies far larger than one read, and replies that end partway through one, read whole
// and in order on one connection, one after another.
TEST_F(RedisBackEnds, LargeRepliesReadWholeOneAfterAnother) {
  platform::redis::Options options = *platform::redis::ParseURL(redis.Url());
  options.poolSize = 1;
  auto cache = std::make_shared<track1::RedisCache>(std::make_unique<platform::redis::Client>(options));
  std::vector<std::size_t> sizes{std::size_t{1} << 20, 3, 65535, 200001, 0, 70000};
  for (std::size_t i = 0; i < 400; ++i) sizes.push_back(1000 + i * 37 % 3000);
  std::vector<std::string> keys, values;
  for (std::size_t size : sizes) {
    keys.push_back("k" + std::to_string(keys.size()));
    std::string value(size, '\0');
    for (std::size_t i = 0; i < size; ++i) value[i] = static_cast<char>('a' + (i * 7 + size) % 26);
    if (size > 4) value.replace(size / 2, 2, "\r\n");
    ASSERT_TRUE(cache->Set(keys.back(), value, 10s).ok());
    values.push_back(std::move(value));
  }
  for (int round = 0; round < 3; ++round) {
    auto batch = cache->GetMany(keys);
    ASSERT_TRUE(batch.ok()) << batch.error().Message();
    ASSERT_EQ(batch->size(), values.size());
    for (std::size_t i = 0; i < values.size(); ++i) EXPECT_EQ((*batch)[i], values[i]) << keys[i];
    for (std::size_t i = 0; i < values.size(); ++i) {
      auto one = cache->Get(keys[i]);
      ASSERT_TRUE(one.ok()) << one.error().Message();
      EXPECT_EQ(*one, values[i]) << keys[i];
    }
  }
}

TEST_F(RedisBackEnds, DatabaseNumberInTheUrlIsSelected) {
  auto cache = track1::NewRedisCache(redis.Url().substr(0, redis.Url().rfind('/')) + "/4");
  ASSERT_TRUE(cache.ok());
  ASSERT_TRUE((*cache)->Set("k", "v", 10s).ok());
  EXPECT_EQ(redis.Command({"EXISTS", "k"}), "0");
  auto other = track1::NewRedisCache(redis.Url().substr(0, redis.Url().rfind('/')) + "/4");
  EXPECT_EQ(*(*other)->Get("k"), "v");
}

TEST_F(RedisBackEnds, SlidingWindowLimiter) {
  const int64_t now = 1'700'000'000;
  auto client = std::make_unique<platform::redis::Client>(*platform::redis::ParseURL(redis.Url()));
  int64_t offsetNanos = 250'000'000;
  track1::RedisRateLimiter limiter(std::move(client), {10, 3, 20}, [&] {
    return std::chrono::system_clock::time_point(std::chrono::nanoseconds(now * 1'000'000'000 + offsetNanos));
  });
  setenv("TZ", "UTC", 1);
  tzset();
  for (int i = 0; i < 3; ++i) {
    offsetNanos = 250'000'000 + i;
    ASSERT_TRUE(limiter.Allow("rpc"));
  }
  EXPECT_EQ(redis.Command({"ZCARD", "ratelimit:rpc"}), "3");
  EXPECT_EQ(redis.Command({"ZSCORE", "ratelimit:rpc", "2023-11-14T22:13:20.25Z"}), "1700000000");
  EXPECT_EQ(redis.Command({"TTL", "ratelimit:rpc"}), "120");

  redis.Command({"EXPIRE", "ratelimit:rpc", "50"});
  EXPECT_FALSE(limiter.Allow("rpc"));
  EXPECT_EQ(redis.Command({"ZCARD", "ratelimit:rpc"}), "3") << "a refusal adds nothing";
  EXPECT_EQ(redis.Command({"TTL", "ratelimit:rpc"}), "50") << "nor renews the expiry";

  // Members scored at or before now - 60 s are trimmed by the next check.
  redis.Command({"ZADD", "ratelimit:rpc", "1699999940", "a", "1699999940", "b"});
  redis.Command({"ZREM", "ratelimit:rpc", "2023-11-14T22:13:20.25Z"});
  redis.Command({"ZINCRBY", "ratelimit:rpc", "-60", "2023-11-14T22:13:20.250000001Z"});
  offsetNanos = 900'000'000;
  EXPECT_TRUE(limiter.Allow("rpc"));
  EXPECT_EQ(redis.Command({"ZRANGE", "ratelimit:rpc", "0", "-1"}),
            "2023-11-14T22:13:20.250000002Z\n2023-11-14T22:13:20.9Z");
}

TEST_F(RedisBackEnds, RedisStoppedAfterStartThenBack) {
  auto cache = track1::NewRedisCache(redis.Url());
  auto limiter = track1::NewRedisRateLimiter(redis.Url(), {10, 1, 20});
  ASSERT_TRUE(cache.ok() && limiter.ok());
  ASSERT_TRUE((*cache)->Set("k", "v", 60s).ok());
  ASSERT_TRUE((*limiter)->Allow("rpc"));
  ASSERT_FALSE((*limiter)->Allow("rpc"));

  redis.Stop();
  auto got = (*cache)->Get("k");
  ASSERT_FALSE(got.ok());
  EXPECT_FALSE(got.error().Is(track1::ErrCacheMiss)) << "a connection error, not a miss";
  EXPECT_FALSE((*cache)->Set("k", "v", 60s).ok());
  EXPECT_FALSE((*cache)->GetMany(std::vector<std::string>{"k", "k2"}).ok()) << "the whole batch fails";
  EXPECT_TRUE((*limiter)->Allow("rpc")) << "the limiter fails open";
  EXPECT_TRUE((*limiter)->Allow("rpc"));

  redis.Start();  // empty data
  EXPECT_TRUE((*cache)->Get("k").error().Is(track1::ErrCacheMiss)) << "reconnected";
  EXPECT_TRUE((*cache)->Set("k", "v2", 60s).ok());
  EXPECT_EQ(*(*cache)->Get("k"), "v2");
  EXPECT_EQ(*(*cache)->GetMany(std::vector<std::string>{"k", "k2"}),
            (track1::CachedEntries{"v2", std::nullopt}));
  EXPECT_TRUE((*limiter)->Allow("rpc"));
  EXPECT_FALSE((*limiter)->Allow("rpc")) << "the limit is back";
}

TEST_F(RedisBackEnds, ChoiceByRedisUrl) {
  setenv("REDIS_URL", redis.Url().c_str(), 1);
  auto cache = track1::NewCache();
  auto limiter = track1::NewRateLimiter({10, 100, 20});
  ASSERT_TRUE(cache.ok() && limiter.ok());
  EXPECT_NE(dynamic_cast<track1::RedisCache*>(cache->get()), nullptr);
  EXPECT_NE(dynamic_cast<track1::RedisRateLimiter*>(limiter->get()), nullptr);

  const std::string nothing = "redis://127.0.0.1:" + std::to_string(testsupport::FreePort());
  for (const std::string& url : {nothing, std::string("not a url")}) {
    setenv("REDIS_URL", url.c_str(), 1);
    EXPECT_FALSE(track1::NewCache().ok()) << url;
    EXPECT_FALSE(track1::NewRateLimiter({10, 100, 20}).ok()) << url;
  }
  unsetenv("REDIS_URL");
}

TEST_F(RedisBackEnds, ManyThreadsShareTheSmallPool) {
  platform::redis::Options options = *platform::redis::ParseURL(redis.Url());
  options.poolSize = 2;
  platform::redis::Client client(options);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const std::string key = "k" + std::to_string(t);
        auto reply = client.Do({"INCR", key});
        if (!reply.ok() || reply->integer != i + 1) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // The pool's two connections plus the one this query arrives on.
  const std::string info = redis.Command({"INFO", "clients"});
  const auto at = info.find("connected_clients:");
  ASSERT_NE(at, std::string::npos);
  EXPECT_LE(std::stoi(info.substr(at + 18)), 3);
}

// Runs `body` on a coroutine of `io` and returns its result.
template <class F>
auto onCoroutine(boost::asio::io_context& io, F body) {
  auto done = std::make_shared<std::promise<decltype(body())>>();
  auto result = done->get_future();
  platform::loop::Spawn(io, [body, done] { done->set_value(body()); });
  return result;
}

// Sends `count` INCR of one key from coroutines spread over `loops`; returns the failures.
int incrementOnCoroutines(platform::redis::Client& client, platform::loop::EventLoops& loops, int count) {
  std::vector<std::future<bool>> results;
  for (int i = 0; i < count; ++i) {
    results.push_back(onCoroutine(loops.At(i % loops.Size()), [&client] {
      return client.Do({"INCR", "shared"}).ok();
    }));
  }
  int failures = 0;
  for (auto& r : results) failures += r.get() ? 0 : 1;
  return failures;
}

TEST_F(RedisBackEnds, CoroutinesWaitForTheServerAndForAFreeConnection) {
  platform::redis::Options options = *platform::redis::ParseURL(redis.Url());
  options.poolSize = 2;
  platform::redis::Client client(options);
  platform::loop::EventLoops loops(2);
  EXPECT_EQ(incrementOnCoroutines(client, loops, 100), 0);
  EXPECT_EQ(redis.Command({"GET", "shared"}), "100");

  // A blocking command holds the only connection; a command behind it on the same loop
  // gives up at the pool time-out, so the loop was not held by the first one's wait.
  options.poolSize = 1;
  options.poolTimeout = 200ms;
  platform::redis::Client single(options);
  auto holder = onCoroutine(loops.At(0), [&] { return single.Do({"BLPOP", "nothing", "1"}); });
  while (redis.Command({"INFO", "clients"}).find("blocked_clients:1") == std::string::npos) {
    std::this_thread::sleep_for(5ms);
  }
  const auto begin = std::chrono::steady_clock::now();
  auto behind = onCoroutine(loops.At(0), [&] { return single.Do({"PING"}); }).get();
  ASSERT_FALSE(behind.ok());
  EXPECT_EQ(behind.error().Message(), "no Redis connection came free in time");
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 800ms);
  auto held = holder.get();
  ASSERT_TRUE(held.ok()) << held.error().Message();
  EXPECT_EQ(held->type, platform::redis::Reply::Type::Nil);

  // A reply slower than the read time-out.
  options.readTimeout = 200ms;
  platform::redis::Client impatient(options);
  auto slow = onCoroutine(loops.At(1), [&] { return impatient.Do({"BLPOP", "nothing", "1"}); }).get();
  ASSERT_FALSE(slow.ok());
  EXPECT_EQ(slow.error().Message(),
            "no reply from Redis at 127.0.0.1:" + std::to_string(redis.port()) + " in time");
}

TEST(RedisTls, CoroutinesTalkTlsAndAnUntrustedServerIsRefused) {
  testsupport::RedisServer redis(testsupport::RedisServer::Transport::Tls);
  platform::redis::Options options = *platform::redis::ParseURL(redis.Url());
  options.tlsCAFile = redis.CAFile();
  options.poolSize = 3;
  platform::redis::Client client(options);
  platform::loop::EventLoops loops(2);
  EXPECT_EQ(incrementOnCoroutines(client, loops, 60), 0);
  EXPECT_EQ(redis.Command({"GET", "shared"}), "60");

  // Values far larger than one TLS record go out and come back whole.
  std::vector<std::future<bool>> roundTrips;
  for (int i = 0; i < 8; ++i) {
    roundTrips.push_back(onCoroutine(loops.At(i % 2), [&client, i] {
      const std::string key = "big" + std::to_string(i);
      const std::string value(300'000 + i, static_cast<char>('a' + i));
      if (!client.Do({"SET", key, value}).ok()) return false;
      auto got = client.Do({"GET", key});
      return got.ok() && got->str == value;
    }));
  }
  for (auto& r : roundTrips) EXPECT_TRUE(r.get());

  options.tlsCAFile.clear();  // the system's trust store does not know the test certificate
  platform::redis::Client untrusting(options);
  auto refused = onCoroutine(loops.At(0), [&] { return untrusting.Do({"PING"}); }).get();
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().Message().starts_with("redis: TLS handshake with 127.0.0.1: "))
      << refused.error().Message();
}

}  // namespace
