#pragma once
// A risk rating of one address from its counters in the addresses table.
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

struct RiskAnalysis {
  std::string Address;
  double RiskScore = 0;
  std::string RiskLevel;
  std::map<std::string, bool> Factors;
  std::vector<std::string> Flags;
};

void WriteJson(platform::json::Writer& w, const RiskAnalysis& a);

class AddressRiskAnalyzer {
 public:
  AddressRiskAnalyzer(std::shared_ptr<platform::pg::Pool> db, int64_t chainID)
      : db_(std::move(db)), chainID_(chainID) {}

  // An address without a readable row gets the lowest rating; an error means the counters
  // could not be fetched at all.
  platform::Result<RiskAnalysis> AnalyzeAddress(const platform::ContextPtr& ctx,
                                                const std::string& address) const;

 private:
  std::shared_ptr<platform::pg::Pool> db_;
  int64_t chainID_;
};

AddressRiskAnalyzer NewAddressRiskAnalyzer(std::shared_ptr<platform::pg::Pool> db, int64_t chainID);

// The rating for the given counters.
RiskAnalysis rateCounters(const std::string& address, int64_t sent, int64_t received);

}  // namespace analytics
