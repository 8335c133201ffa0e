#pragma once
// Bridge transfer totals over the last 24 hours, with the figures of chain 138.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/context.h"
#include "platform/json/writer.h"
#include "platform/pg/pg.h"
#include "platform/pg/statement.h"
#include "platform/result.h"
#include "platform/text/timetext.h"

namespace analytics {

struct ChainStats {
  int64_t Outbound = 0;
  int64_t Inbound = 0;
  std::string VolumeOut;
  std::string VolumeIn;
};

struct TokenStats {
  std::string Token;
  std::string Symbol;
  int64_t Transfers = 0;
  std::string Volume;
};

struct BridgeStats {
  int64_t Transfers24h = 0;
  std::string Volume24h;
  std::map<int64_t, ChainStats> Chains;
  std::vector<TokenStats> TopTokens;
};

void WriteJson(platform::json::Writer& w, const BridgeStats& s);

class BridgeAnalytics {
 public:
  explicit BridgeAnalytics(std::shared_ptr<platform::pg::Pool> db) : db_(std::move(db)) {}

  // Absent values filter nothing; the dates can only narrow the 24-hour window.
  platform::Result<BridgeStats> GetBridgeStats(const platform::ContextPtr& ctx,
                                               std::optional<int64_t> chainFrom,
                                               std::optional<int64_t> chainTo,
                                               const std::optional<platform::text::DateTime>& startDate,
                                               const std::optional<platform::text::DateTime>& endDate) const;

 private:
  std::shared_ptr<platform::pg::Pool> db_;
};

BridgeAnalytics NewBridgeAnalytics(std::shared_ptr<platform::pg::Pool> db);

// The totals statement for the filters present, placeholders numbered in filter order.
platform::pg::Statement bridgeTotalsStatement(std::optional<int64_t> chainFrom,
                                              std::optional<int64_t> chainTo,
                                              const std::optional<platform::text::DateTime>& startDate,
                                              const std::optional<platform::text::DateTime>& endDate);

}  // namespace analytics
