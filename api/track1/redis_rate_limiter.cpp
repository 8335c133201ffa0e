#include <string>

#include "api/track1/rate_limiter.h"
#include "api/track1/redis_connect.h"
#include "platform/text/timetext.h"

namespace track1 {

platform::Result<std::shared_ptr<RedisRateLimiter>> NewRedisRateLimiter(std::string_view redisURL,
                                                                        RateLimitConfig config) {
  auto client = connectRedis(redisURL);
  if (!client.ok()) return client.error();
  return std::make_shared<RedisRateLimiter>(std::move(*client), config);
}

// Trim, count, record, renew: separate commands, so concurrent checks may together pass
// the limit by the number in flight. A failed count allows the event (fails open).
bool RedisRateLimiter::Allow(std::string_view key) {
  using namespace std::chrono;
  const auto now = clock_();
  const int64_t nowNanos = duration_cast<nanoseconds>(now.time_since_epoch()).count();
  int64_t nowSeconds = nowNanos / 1'000'000'000;
  int64_t fraction = nowNanos % 1'000'000'000;
  if (fraction < 0) {
    fraction += 1'000'000'000;
    --nowSeconds;
  }
  const std::string set = "ratelimit:" + std::string(key);
  const std::string windowStart = std::to_string(nowSeconds - 60);

  // A failed trim is redone by the next check.
  (void)client->Do({"ZREMRANGEBYSCORE", set, "0", windowStart});
  auto count = client->Do({"ZCARD", set});
  if (!count.ok()) return true;
  if (count->integer >= config.RequestsPerMinute) return false;

  const std::string score = std::to_string(nowSeconds);
  const std::string member = platform::text::FormatRFC3339Nano(
      platform::text::InLocalZone(nowSeconds, static_cast<int32_t>(fraction)));
  // Failing open like the count: an event not recorded goes uncounted, and a set whose
  // expiry was not renewed is still trimmed by the next check.
  (void)client->Do({"ZADD", set, score, member});
  (void)client->Do({"EXPIRE", set, "120"});
  return true;
}

platform::Error RedisRateLimiter::Close() {
  return client->Close();
}

}  // namespace track1
