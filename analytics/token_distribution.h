#pragma once
// Holder figures of one token from the token_distribution view, with its largest holders.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/context.h"
#include "platform/json/writer.h"
#include "platform/pg/pg.h"
#include "platform/result.h"

namespace analytics {

struct HolderInfo {
  std::string Address;
  std::string Balance;
  std::string Percentage;
};

struct DistributionStats {
  std::string Contract;
  std::string Symbol;
  std::string TotalSupply;
  int64_t Holders = 0;
  std::map<std::string, std::string> Distribution;
  std::vector<HolderInfo> TopHolders;
};

void WriteJson(platform::json::Writer& w, const DistributionStats& s);

class TokenDistribution {
 public:
  TokenDistribution(std::shared_ptr<platform::pg::Pool> db, int64_t chainID)
      : db_(std::move(db)), chainID_(chainID) {}

  // Refreshes the view, then reads the contract's row and its `topN` largest holders.
  platform::Result<DistributionStats> GetTokenDistribution(const platform::ContextPtr& ctx,
                                                           const std::string& contract, int64_t topN) const;

 private:
  std::shared_ptr<platform::pg::Pool> db_;
  int64_t chainID_;
};

TokenDistribution NewTokenDistribution(std::shared_ptr<platform::pg::Pool> db, int64_t chainID);

}  // namespace analytics
