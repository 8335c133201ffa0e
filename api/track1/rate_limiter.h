#pragma once
// The node-call rate limiter: is one more event under a key allowed now? Two back ends:
// an in-process fixed one-minute window per key, and a Redis sorted set per key with a
// sliding 60-second window shared by every process using that Redis server.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/redis/client.h"
#include "platform/result.h"
#include "platform/text/string_hash.h"

namespace track1 {

// Only RequestsPerMinute is enforced; the other two are carried for configuration.
struct RateLimitConfig {
  int64_t RequestsPerSecond = 0;
  int64_t RequestsPerMinute = 0;
  int64_t BurstSize = 0;
};

class RateLimiter {
 public:
  virtual ~RateLimiter() = default;
  // True: allowed and counted. False: refused, nothing counted.
  virtual bool Allow(std::string_view key) = 0;
};

struct limitEntry {
  int64_t count = 0;
  std::chrono::steady_clock::time_point resetAt;
  std::chrono::steady_clock::time_point lastReset;
};

class InMemoryRateLimiter : public RateLimiter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit InMemoryRateLimiter(RateLimitConfig settings, Clock clock = std::chrono::steady_clock::now)
      : config(settings), clock_(std::move(clock)) {}
  bool Allow(std::string_view key) override;

 private:
  std::unordered_map<std::string, limitEntry, platform::text::StringHash, std::equal_to<>> limits;
  std::mutex mu;
  RateLimitConfig config;
  Clock clock_;
};

class RedisRateLimiter : public RateLimiter {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  RedisRateLimiter(std::unique_ptr<platform::redis::Client> redisClient, RateLimitConfig settings,
                   Clock clock = std::chrono::system_clock::now)
      : client(std::move(redisClient)), config(settings), clock_(std::move(clock)) {}
  bool Allow(std::string_view key) override;
  platform::Error Close();

 private:
  std::unique_ptr<platform::redis::Client> client;
  RateLimitConfig config;
  Clock clock_;
};

// REDIS_URL set and non-empty: NewRedisRateLimiter of it (its error included);
// otherwise the in-process limiter.
platform::Result<std::shared_ptr<RateLimiter>> NewRateLimiter(RateLimitConfig config);
std::shared_ptr<InMemoryRateLimiter> NewInMemoryRateLimiter(RateLimitConfig config);
platform::Result<std::shared_ptr<RedisRateLimiter>> NewRedisRateLimiter(std::string_view redisURL,
                                                                        RateLimitConfig config);

}  // namespace track1
