#pragma once
// Builds a Redis client from a URL and checks it with PING; shared by the Redis cache and
// the Redis rate limiter, each of which owns its own client and pool.
#include <memory>
#include <string_view>

#include "platform/redis/client.h"
#include "platform/result.h"

namespace track1 {

platform::Result<std::unique_ptr<platform::redis::Client>> connectRedis(std::string_view url);

}  // namespace track1
