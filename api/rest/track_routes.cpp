// The tiered route table: builds the track servers and registers their routes.
#include <cstdlib>
#include <memory>
#include <string>

#include "api/middleware/auth.h"
#include "api/rest/server.h"
#include "api/rest/track2_address.h"
#include "api/track1/cache.h"
#include "api/track1/rate_limiter.h"
#include "api/track1/rpc_gateway.h"
#include "api/track1/server.h"
#include "api/track2/server.h"
#include "api/track3/server.h"
#include "api/track4/server.h"

namespace rest {
namespace {

constexpr const char* kDefaultRPCURL = "http://localhost:8545";

std::string rpcURL() {
  const char* url = std::getenv("RPC_URL");
  // An unset or empty RPC_URL falls back to the local default; any other value is passed on
  // unchecked.
  return url != nullptr && *url != '\0' ? url : kDefaultRPCURL;
}

// A Redis back end when REDIS_URL selects one that answers; the in-process one otherwise.
std::shared_ptr<track1::Cache> chooseCache() {
  // A failure from NewCache is dropped without logging, and the in-memory cache then holds entries
  // for this process only.
  auto cache = track1::NewCache();
  if (cache.ok()) return *cache;
  return track1::NewInMemoryCache();
}

// The limiter falls back the same way: with the in-memory one, request counts are kept in this
// process only.
std::shared_ptr<track1::RateLimiter> chooseRateLimiter(const track1::RateLimitConfig& config) {
  auto limiter = track1::NewRateLimiter(config);
  if (limiter.ok()) return *limiter;
  return track1::NewInMemoryRateLimiter(config);
}

// The returned lambda holds a copy of the shared_ptr, so each track server lives as long as any
// route bound to it.
template <class S>
platform::http::Handler boundTo(const std::shared_ptr<S>& server,
                                void (S::*handler)(platform::http::ResponseWriter&,
                                                   platform::http::Request&)) {
  return [server, handler](platform::http::ResponseWriter& w, platform::http::Request& r) {
    ((*server).*handler)(w, r);
  };
}

}  // namespace

// Called by BuildHandler after SetupRoutes; each call builds a new gateway, cache, limiter and set
// of track servers.
void Server::SetupTrackRoutes(platform::http::ServeMux& mux, middleware::AuthMiddleware& authMiddleware) {
  // Track 1: public, answered from the node through the cache and the global limiter.
  const track1::RateLimitConfig limits{.RequestsPerSecond = 10, .RequestsPerMinute = 100, .BurstSize = 20};
  // Every track-1 route shares this one gateway, and through it the same cache and limiter.
  auto gateway = track1::NewRPCGateway(rpcURL(), chooseCache(), chooseRateLimiter(limits));
  auto track1Server = track1::NewServer(gateway);
  using Track1 = track1::Server;
  mux.Handle("/api/v1/track1/blocks/latest", boundTo(track1Server, &Track1::HandleLatestBlocks));
  mux.Handle("/api/v1/track1/txs/latest", boundTo(track1Server, &Track1::HandleLatestTransactions));
  mux.Handle("/api/v1/track1/block/", boundTo(track1Server, &Track1::HandleBlockDetail));
  mux.Handle("/api/v1/track1/tx/", boundTo(track1Server, &Track1::HandleTransactionDetail));
  mux.Handle("/api/v1/track1/address/", boundTo(track1Server, &Track1::HandleAddressBalance));
  mux.Handle("/api/v1/track1/bridge/status", boundTo(track1Server, &Track1::HandleBridgeStatus));

  // Tracks 2 to 4: a valid token first, then the route's track.
  auto protect = [&authMiddleware](int64_t track, platform::http::Handler handler) {
    // Both wrappers are built now, at registration: RequireTrack(track) returns a wrapper that is
    // applied to the handler, and RequireAuth wraps the result, so it is the outer layer.
    return authMiddleware.RequireAuth(authMiddleware.RequireTrack(track)(std::move(handler)));
  };

  // Tracks 2 to 4 query the same database pool and chain id as the core routes; only track 1 goes
  // to the node.
  auto track2Server = track2::NewServer(db_, chainID_);
  using Track2 = track2::Server;
  mux.Handle("/api/v1/track2/search", protect(2, boundTo(track2Server, &Track2::HandleSearch)));
  // A lambda is used instead of boundTo because handleTrack2Address is a free function that takes
  // the server and picks the handler from the path; the lambda also holds the shared_ptr.
  mux.Handle("/api/v1/track2/address/",
             protect(2, [track2Server](platform::http::ResponseWriter& w, platform::http::Request& r) {
               handleTrack2Address(*track2Server, w, r);
             }));
  mux.Handle("/api/v1/track2/token/", protect(2, boundTo(track2Server, &Track2::HandleTokenInfo)));

  auto track3Server = track3::NewServer(db_, chainID_);
  using Track3 = track3::Server;
  mux.Handle("/api/v1/track3/analytics/flows", protect(3, boundTo(track3Server, &Track3::HandleFlows)));
  mux.Handle("/api/v1/track3/analytics/bridge", protect(3, boundTo(track3Server, &Track3::HandleBridge)));
  mux.Handle("/api/v1/track3/analytics/token-distribution/",
             protect(3, boundTo(track3Server, &Track3::HandleTokenDistribution)));
  mux.Handle("/api/v1/track3/analytics/address-risk/",
             protect(3, boundTo(track3Server, &Track3::HandleAddressRisk)));

  // Operator routes require track 4, the highest level passed to protect here.
  auto track4Server = track4::NewServer(db_, chainID_);
  using Track4 = track4::Server;
  mux.Handle("/api/v1/track4/operator/bridge/events",
             protect(4, boundTo(track4Server, &Track4::HandleBridgeEvents)));
  mux.Handle("/api/v1/track4/operator/validators",
             protect(4, boundTo(track4Server, &Track4::HandleValidators)));
  mux.Handle("/api/v1/track4/operator/contracts",
             protect(4, boundTo(track4Server, &Track4::HandleContracts)));
  mux.Handle("/api/v1/track4/operator/protocol-state",
             protect(4, boundTo(track4Server, &Track4::HandleProtocolState)));
}

}  // namespace rest
