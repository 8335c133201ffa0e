// The tiered route table: builds the track servers and registers their routes.
#include <cstdlib>
#include <memory>
#include <string>

#include "api/middleware/auth.h"
#include "api/rest/server.h"
#include "api/track1/cache.h"
#include "api/track1/rate_limiter.h"
#include "api/track1/rpc_gateway.h"
#include "api/track1/server.h"

namespace rest {
namespace {

constexpr const char* kDefaultRPCURL = "http://localhost:8545";

std::string rpcURL() {
  const char* url = std::getenv("RPC_URL");
  return url != nullptr && *url != '\0' ? url : kDefaultRPCURL;
}

// A Redis back end when REDIS_URL selects one that answers; the in-process one otherwise.
std::shared_ptr<track1::Cache> chooseCache() {
  auto cache = track1::NewCache();
  if (cache.ok()) return *cache;
  return track1::NewInMemoryCache();
}

std::shared_ptr<track1::RateLimiter> chooseRateLimiter(const track1::RateLimitConfig& config) {
  auto limiter = track1::NewRateLimiter(config);
  if (limiter.ok()) return *limiter;
  return track1::NewInMemoryRateLimiter(config);
}

template <class S>
platform::http::Handler boundTo(const std::shared_ptr<S>& server,
                             void (S::*handler)(platform::http::ResponseWriter&,
                                                platform::http::Request&)) {
  return [server, handler](platform::http::ResponseWriter& w, platform::http::Request& r) {
    ((*server).*handler)(w, r);
  };
}

}  // namespace

void Server::SetupTrackRoutes(platform::http::ServeMux& mux, middleware::AuthMiddleware&) {
  // Track 1: public, answered from the node through the cache and the global limiter.
  const track1::RateLimitConfig limits{
      .RequestsPerSecond = 10, .RequestsPerMinute = 100, .BurstSize = 20};
  auto gateway = track1::NewRPCGateway(rpcURL(), chooseCache(), chooseRateLimiter(limits));
  auto track1Server = track1::NewServer(gateway);
  using Track1 = track1::Server;
  mux.Handle("/api/v1/track1/blocks/latest", boundTo(track1Server, &Track1::HandleLatestBlocks));
  mux.Handle("/api/v1/track1/txs/latest", boundTo(track1Server, &Track1::HandleLatestTransactions));
  mux.Handle("/api/v1/track1/block/", boundTo(track1Server, &Track1::HandleBlockDetail));
  mux.Handle("/api/v1/track1/tx/", boundTo(track1Server, &Track1::HandleTransactionDetail));
  mux.Handle("/api/v1/track1/address/", boundTo(track1Server, &Track1::HandleAddressBalance));
  mux.Handle("/api/v1/track1/bridge/status", boundTo(track1Server, &Track1::HandleBridgeStatus));

  // Tracks 2 to 4 (behind RequireAuth and RequireTrack) are registered here next.
}

}  // namespace rest
