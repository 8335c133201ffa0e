/*
 * Rates one address on one chain from its sent and received transaction counters in the addresses
 * table. AnalyzeAddress fetches the row for the analyzer's chain id. When the row is absent or
 * unreadable it falls back to the lowest rating; otherwise rateCounters sets factors, flags and a
 * clamped score from the counters. WriteJson renders a result as one JSON object.
 */
#include "analytics/address_risk.h"

#include <string_view>

namespace analytics {

using platform::Error;
using platform::Result;

namespace {

constexpr std::string_view kAddressCountersSQL =
    "\n\t\tSELECT \n\t\t\ttx_count_sent,\n\t\t\ttx_count_received,\n\t\t\ttotal_sent_wei,"
    "\n\t\t\ttotal_received_wei\n\t\tFROM addresses\n\t\tWHERE address = $1 AND chain_id = $2\n\t";

// Score 0, level "low", no factors and no flags: the result used whenever there is no evidence.
RiskAnalysis lowestRating(const std::string& address) {
  return RiskAnalysis{address, 0, "low", {}, {}};
}

}  // namespace

AddressRiskAnalyzer NewAddressRiskAnalyzer(std::shared_ptr<platform::pg::Pool> db, int64_t chainID) {
  return AddressRiskAnalyzer(std::move(db), chainID);
}

RiskAnalysis rateCounters(const std::string& address, int64_t sent, int64_t received) {
  RiskAnalysis a = lowestRating(address);
  double riskScore = 0;
  // Summed in 128 bits so that counters near the integer limits cannot wrap.
  if (static_cast<__int128>(sent) + received > 100) {
    a.Factors["high_volume"] = true;
    riskScore -= 0.1;
  }
  if (sent > 1000 && received == 0) {
    a.Factors["suspicious_activity"] = true;
    a.Flags.push_back("high_outbound_only");
    riskScore += 0.3;
  }
  // Example: sent 1500 and received 0 give high_volume (−0.1) and suspicious_activity (+0.3), for
  // a score of 0.2. high_volume alone gives −0.1, which is clamped here to 0.
  if (riskScore < 0) riskScore = 0;
  if (riskScore > 1) riskScore = 1;
  a.RiskScore = riskScore;
  a.RiskLevel = riskScore > 0.7 ? "high" : riskScore > 0.4 ? "medium" : "low";
  return a;
}

Result<RiskAnalysis> AddressRiskAnalyzer::AnalyzeAddress(const platform::ContextPtr& ctx,
                                                         const std::string& address) const {
  auto rows = db_->QueryRow(ctx, kAddressCountersSQL, {address, chainID_});
  if (!rows.ok()) {
    // A missing row is not a failure: an address with no counters gets the lowest rating, while
    // any other database error fails the call.
    if (rows.error().kind() == platform::ErrorKind::NotFound) return lowestRating(address);
    return Error::Wrapf("failed to analyze address: ", rows.error());
  }
  int64_t sent = 0;
  int64_t received = 0;
  std::string totalSent;
  std::string totalReceived;
  // Counters that are missing or unreadable give no evidence of risk.
  if (!rows->At(0).Read(sent, received, totalSent, totalReceived).ok()) {
    return lowestRating(address);
  }
  return rateCounters(address, sent, received);
}

void WriteJson(platform::json::Writer& w, const RiskAnalysis& a) {
  w.BeginObject();
  w.Key("Address").String(a.Address);
  w.Key("RiskScore").Double(a.RiskScore);
  w.Key("RiskLevel").String(a.RiskLevel);
  w.Key("Factors").BeginObject();
  for (const auto& [name, on] : a.Factors) w.Key(name).Bool(on);
  w.EndObject();
  w.Key("Flags").BeginArray();
  for (const auto& f : a.Flags) w.String(f);
  w.EndArray();
  w.EndObject();
}

}  // namespace analytics
