/*
 * An in-process cache table guarded by a shared mutex: Get, GetMany and Len take the shared lock,
 * while Set and the sweep take the exclusive one. An entry expires at the clock reading taken in
 * Set plus its ttl, and it stays live while the clock is at or before that instant. Reads apply
 * the same test themselves, so entries not yet swept already read as misses. A Periodic sweeper
 * calls cleanup, and NewCache picks this back end or Redis from the environment.
 */
#include "api/track1/cache.h"

#include <cstdlib>

namespace track1 {

InMemoryCache::InMemoryCache(std::chrono::milliseconds sweepInterval, Clock clock)
    : clock_(std::move(clock)), sweeper_(sweepInterval, [this](const platform::ContextPtr&) { cleanup(); }) {}

platform::Result<std::string> InMemoryCache::Get(std::string_view key) {
  std::shared_lock lock(mu);
  auto it = items.find(key);
  // An entry is live up to and including its expiry instant.
  if (it == items.end() || clock_() > it->second.expiresAt) return ErrCacheMiss;
  return it->second.value;
}

platform::Result<CachedEntries> InMemoryCache::GetMany(std::span<const std::string> keys) {
  CachedEntries entries(keys.size());
  std::shared_lock lock(mu);
  const auto now = clock_();
  for (std::size_t i = 0; i < keys.size(); ++i) {
    auto it = items.find(keys[i]);
    if (it != items.end() && now <= it->second.expiresAt) entries[i] = it->second.value;
  }
  return entries;
}

platform::Error InMemoryCache::Set(std::string_view key, std::string_view value,
                                   std::chrono::nanoseconds ttl) {
  // The item is built before the lock is taken, so the copy and the clock read happen outside the
  // critical section.
  cacheItem item{std::string(value),
                 clock_() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(ttl)};
  std::unique_lock lock(mu);
  auto it = items.find(key);
  if (it == items.end()) {
    items.emplace(std::string(key), std::move(item));
  } else {
    it->second = std::move(item);
  }
  return {};
}

std::size_t InMemoryCache::Len() const {
  std::shared_lock lock(mu);
  return items.size();
}

void InMemoryCache::cleanup() {
  std::unique_lock lock(mu);
  const auto now = clock_();
  // This uses the same strict "greater than" boundary as Get, so a swept entry is always one a
  // read would already miss.
  std::erase_if(items, [&](const auto& entry) { return now > entry.second.expiresAt; });
}

std::shared_ptr<InMemoryCache> NewInMemoryCache() {
  return std::make_shared<InMemoryCache>();
}

platform::Result<std::shared_ptr<Cache>> NewCache() {
  const char* url = std::getenv("REDIS_URL");
  // An empty REDIS_URL counts as unset.
  if (url == nullptr || *url == '\0') return std::shared_ptr<Cache>(NewInMemoryCache());
  auto cache = NewRedisCache(url);
  if (!cache.ok()) return cache.error();
  return std::shared_ptr<Cache>(std::move(*cache));
}

}  // namespace track1
