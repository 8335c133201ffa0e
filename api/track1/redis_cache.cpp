/*
 * Backs Cache with Redis. connectRedis parses the URL, builds a client and checks it with PING
 * before handing it out, so a factory never returns an unreachable cache. RedisCache maps GET,
 * MGET and SET onto that client and turns nil replies into misses.
 */
#include <string>

#include "api/track1/cache.h"
#include "api/track1/redis_connect.h"

namespace track1 {

platform::Result<std::unique_ptr<platform::redis::Client>> connectRedis(std::string_view url) {
  auto options = platform::redis::ParseURL(url);
  if (!options.ok()) return options.error();
  auto client = std::make_unique<platform::redis::Client>(std::move(*options));
  auto pong = client->Do({"PING"});
  if (!pong.ok()) return pong.error();
  return client;
}

platform::Result<std::shared_ptr<RedisCache>> NewRedisCache(std::string_view redisURL) {
  auto client = connectRedis(redisURL);
  if (!client.ok()) return client.error();
  return std::make_shared<RedisCache>(std::move(*client));
}

platform::Result<std::string> RedisCache::Get(std::string_view key) {
  auto reply = client->Do({"GET", key});
  if (!reply.ok()) return reply.error();
  // A nil reply means the key is absent and is reported as ErrCacheMiss, separate from transport
  // errors.
  if (reply->type == platform::redis::Reply::Type::Nil) return ErrCacheMiss;
  if (reply->type != platform::redis::Reply::Type::Bulk) {
    return platform::Error::New("redis: unexpected reply to GET");
  }
  return std::move(reply->str);
}

platform::Result<CachedEntries> RedisCache::GetMany(std::span<const std::string> keys) {
  using platform::redis::Reply;
  if (keys.empty()) return CachedEntries{};  // MGET needs at least one key
  std::vector<std::string_view> args{"MGET"};
  // The arguments are views into the caller's strings, so keys must stay alive until Do returns.
  args.insert(args.end(), keys.begin(), keys.end());
  auto reply = client->Do(args);
  if (!reply.ok()) return reply.error();
  // Slot i must match keys[i], so an array of any other length fails the whole read.
  if (reply->type != Reply::Type::Array || reply->elements.size() != keys.size()) {
    return platform::Error::New("redis: unexpected reply to MGET");
  }
  CachedEntries entries(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    Reply& element = reply->elements[i];
    // Any non-bulk element, such as nil for a missing key, leaves its slot empty, which is a miss.
    if (element.type == Reply::Type::Bulk) entries[i] = std::move(element.str);
  }
  return entries;
}

platform::Error RedisCache::Set(std::string_view key, std::string_view value, std::chrono::nanoseconds ttl) {
  using namespace std::chrono;
  std::vector<std::string_view> args{"SET", key, value};
  // amount is declared outside the branch because args holds a view of it until Do runs.
  std::string amount;
  // Whole seconds as EX, anything finer as PX; no expiry for a non-positive ttl.
  if (ttl > nanoseconds::zero()) {
    if (ttl % seconds(1) == nanoseconds::zero()) {
      amount = std::to_string(duration_cast<seconds>(ttl).count());
      args.push_back("EX");
    } else {
      // A sub-second remainder is truncated to milliseconds with a floor of 1: 1.5 s sends PX
      // 1500, and 300 µs sends PX 1 rather than 0.
      amount = std::to_string(std::max<int64_t>(1, duration_cast<milliseconds>(ttl).count()));
      args.push_back("PX");
    }
    args.push_back(amount);
  }
  auto reply = client->Do(args);
  // Only a failed Do is returned as an error; the reply's value is not inspected.
  return reply.ok() ? platform::Error() : reply.error();
}

platform::Error RedisCache::Close() {
  return client->Close();
}

}  // namespace track1
