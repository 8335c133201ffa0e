/*
 * Implements the in-process one-minute fixed window under a single mutex, and the factory that
 * picks it or the Redis back end from REDIS_URL.
 */
#include "api/track1/rate_limiter.h"

#include <cstdlib>

namespace track1 {

bool InMemoryRateLimiter::Allow(std::string_view key) {
  std::lock_guard lock(mu);
  const auto now = clock_();
  // A new or expired key restarts at count 1 with its window ending 60 s from now, so the event
  // itself is the first one counted.
  const limitEntry fresh{1, now + std::chrono::seconds(60), now};
  auto it = limits.find(key);
  if (it == limits.end()) {
    limits.emplace(std::string(key), fresh);
    return true;
  }
  // A window still holds the instant resetAt itself; the next event after it opens a new one.
  if (now > it->second.resetAt) {
    it->second = fresh;
    return true;
  }
  // When RequestsPerMinute is 0 or less, only the event that opens each window passes.
  if (it->second.count < config.RequestsPerMinute) {
    ++it->second.count;
    return true;
  }
  return false;
}

std::shared_ptr<InMemoryRateLimiter> NewInMemoryRateLimiter(RateLimitConfig config) {
  return std::make_shared<InMemoryRateLimiter>(config);
}

platform::Result<std::shared_ptr<RateLimiter>> NewRateLimiter(RateLimitConfig config) {
  const char* url = std::getenv("REDIS_URL");
  if (url == nullptr || *url == '\0') {
    return std::shared_ptr<RateLimiter>(NewInMemoryRateLimiter(config));
  }
  auto limiter = NewRedisRateLimiter(url, config);
  if (!limiter.ok()) return limiter.error();
  return std::shared_ptr<RateLimiter>(std::move(*limiter));
}

}  // namespace track1
