/*
 * Gathers what the track-3 handlers need: the pool, one instance of each analytics component and
 * the chain ID, all fixed at construction. NewServer builds the components from a single pool and
 * chain ID; each handler then calls only its own component.
 */
#pragma once
// Track-3 analytics endpoints: flows, bridge statistics, token distribution, address risk.
#include <cstdint>
#include <memory>
#include <string_view>

#include "analytics/address_risk.h"
#include "analytics/bridge_analytics.h"
#include "analytics/flow_tracker.h"
#include "analytics/token_distribution.h"
#include "platform/http/http.h"
#include "platform/pg/pg.h"

namespace track3 {

class Server {
 public:
  // The components are taken by value and moved in, so the server holds its own instances rather
  // than shared pointers to them.
  Server(std::shared_ptr<platform::pg::Pool> db, analytics::FlowTracker flowTracker,
         analytics::BridgeAnalytics bridgeAnalytics, analytics::TokenDistribution tokenDist,
         analytics::AddressRiskAnalyzer riskAnalyzer, int64_t chainID)
      : db_(std::move(db)),
        flowTracker_(std::move(flowTracker)),
        bridgeAnalytics_(std::move(bridgeAnalytics)),
        tokenDist_(std::move(tokenDist)),
        riskAnalyzer_(std::move(riskAnalyzer)),
        chainID_(chainID) {}

  // /api/v1/track3/analytics/flows?from=&to=&token=&start_date=&end_date=&limit=
  void HandleFlows(platform::http::ResponseWriter& w, platform::http::Request& r);
  // /api/v1/track3/analytics/bridge?chain_from=&chain_to=&start_date=&end_date=
  void HandleBridge(platform::http::ResponseWriter& w, platform::http::Request& r);
  // /api/v1/track3/analytics/token-distribution/{contract}?top_n=
  void HandleTokenDistribution(platform::http::ResponseWriter& w, platform::http::Request& r);
  // /api/v1/track3/analytics/address-risk/{address}
  void HandleAddressRisk(platform::http::ResponseWriter& w, platform::http::Request& r);

 private:
  std::shared_ptr<platform::pg::Pool> db_;
  // Each of these four components backs exactly one handler: flows, bridge, token distribution and
  // address risk in turn.
  analytics::FlowTracker flowTracker_;
  analytics::BridgeAnalytics bridgeAnalytics_;
  analytics::TokenDistribution tokenDist_;
  analytics::AddressRiskAnalyzer riskAnalyzer_;
  [[maybe_unused]] int64_t chainID_;
};

std::shared_ptr<Server> NewServer(std::shared_ptr<platform::pg::Pool> db, int64_t chainID);

// The error envelope {"error":{"code":...,"message":...}} with the given status.
void writeError(platform::http::ResponseWriter& w, int statusCode, std::string_view code,
                std::string_view message);

}  // namespace track3
