#pragma once
// The response cache: text keys to opaque bytes, each entry with its own time to live.
// Two back ends: an in-process table swept once a minute, and a Redis server.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/error.h"
#include "platform/loop/periodic.h"
#include "platform/redis/client.h"
#include "platform/result.h"
#include "platform/text/string_hash.h"

namespace track1 {

// The one value both back ends return on a miss: a caller tells a miss from a failure with
// error.Is(ErrCacheMiss).
inline const platform::Error ErrCacheMiss = platform::Error::New("cache miss");

// One slot per key of a batch read: the stored bytes, or nothing for a miss.
using CachedEntries = std::vector<std::optional<std::string>>;

class Cache {
 public:
  virtual ~Cache() = default;
  // The stored bytes, or ErrCacheMiss (or the back end's own error).
  virtual platform::Result<std::string> Get(std::string_view key) = 0;
  virtual platform::Error Set(std::string_view key, std::string_view value, std::chrono::nanoseconds ttl) = 0;
  // Reads several keys in one step (one pass in process, one command in Redis), in the
  // order given, with Get's notion of a live entry. An error fails the whole batch: the
  // caller then holds no entry at all, as after a failed Get.
  virtual platform::Result<CachedEntries> GetMany(std::span<const std::string> keys) = 0;
};

struct cacheItem {
  std::string value;
  std::chrono::steady_clock::time_point expiresAt;
};

class InMemoryCache : public Cache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // Starts the sweeper, which removes expired entries every `sweepInterval`.
  explicit InMemoryCache(std::chrono::milliseconds sweepInterval = std::chrono::seconds(60),
                         Clock clock = std::chrono::steady_clock::now);

  platform::Result<std::string> Get(std::string_view key) override;
  platform::Error Set(std::string_view key, std::string_view value, std::chrono::nanoseconds ttl) override;
  // One pass under the read lock, with one clock reading for the whole batch.
  platform::Result<CachedEntries> GetMany(std::span<const std::string> keys) override;
  // Entries held, expired ones included until the next sweep.
  std::size_t Len() const;

 private:
  // Removes the entries that have expired.
  void cleanup();

  std::unordered_map<std::string, cacheItem, platform::text::StringHash, std::equal_to<>> items;
  mutable std::shared_mutex mu;
  Clock clock_;
  // Last: stopped before the entries it sweeps go.
  platform::loop::Periodic sweeper_;
};

class RedisCache : public Cache {
 public:
  explicit RedisCache(std::unique_ptr<platform::redis::Client> redisClient)
      : client(std::move(redisClient)) {}
  platform::Result<std::string> Get(std::string_view key) override;
  platform::Error Set(std::string_view key, std::string_view value, std::chrono::nanoseconds ttl) override;
  // One MGET; a key holding another Redis type reads as a miss.
  platform::Result<CachedEntries> GetMany(std::span<const std::string> keys) override;
  platform::Error Close();

 private:
  std::unique_ptr<platform::redis::Client> client;
};

// REDIS_URL set and non-empty: NewRedisCache of it (its error included); otherwise the
// in-process cache.
platform::Result<std::shared_ptr<Cache>> NewCache();
std::shared_ptr<InMemoryCache> NewInMemoryCache();
// Parses the URL, builds a client and checks it with PING.
platform::Result<std::shared_ptr<RedisCache>> NewRedisCache(std::string_view redisURL);

}  // namespace track1
