/*
 * Gives the holder count and total balance of one token on one chain from the token_distribution
 * view, together with its largest holders from token_balances. GetTokenDistribution first
 * refreshes the view, then reads the contract's row and the top holders, and WriteJson renders the
 * result. Percentages and distribution measures all carry one fixed text instead of computed
 * values.
 */
#include "analytics/token_distribution.h"

#include <string_view>

namespace analytics {

using platform::Error;
using platform::Result;

namespace {

constexpr std::string_view kRefreshDistributionSQL =
    "REFRESH MATERIALIZED VIEW CONCURRENTLY token_distribution";

constexpr std::string_view kDistributionSQL =
    "\n\t\tSELECT holder_count, total_balance\n\t\tFROM token_distribution"
    "\n\t\tWHERE token_contract = $1 AND chain_id = $2\n\t";

constexpr std::string_view kTopHoldersSQL =
    "\n\t\tSELECT address, balance\n\t\tFROM token_balances"
    "\n\t\tWHERE token_contract = $1 AND chain_id = $2 AND balance > 0"
    "\n\t\tORDER BY balance DESC\n\t\tLIMIT $3\n\t";

// The measures are not computed yet; every result carries this text for them.
constexpr std::string_view kUncomputed = "0.0";

}  // namespace

TokenDistribution NewTokenDistribution(std::shared_ptr<platform::pg::Pool> db, int64_t chainID) {
  return TokenDistribution(std::move(db), chainID);
}

Result<DistributionStats> TokenDistribution::GetTokenDistribution(const platform::ContextPtr& ctx,
                                                                  const std::string& contract,
                                                                  int64_t topN) const {
  // A failed refresh leaves the view as it was, which is still worth reading.
  (void)db_->Exec(ctx, kRefreshDistributionSQL);

  DistributionStats stats;
  stats.Contract = contract;
  auto dist = db_->QueryRow(ctx, kDistributionSQL, {contract, chainID_});
  // Unlike the holders list, a contract with no row in the view fails the call.
  if (!dist.ok()) return Error::Wrapf("failed to get distribution: ", dist.error());
  if (Error err = dist->At(0).Read(stats.Holders, stats.TotalSupply); !err.ok()) {
    return Error::Wrapf("failed to get distribution: ", err);
  }

  // Only positive balances are returned, largest first and at most topN; a row that cannot be read
  // is skipped.
  auto holders = db_->Query(ctx, kTopHoldersSQL, {contract, chainID_, topN});
  if (!holders.ok()) return Error::Wrapf("failed to get top holders: ", holders.error());
  for (int i = 0; i < holders->Size(); ++i) {
    HolderInfo h;
    if (!holders->At(i).Read(h.Address, h.Balance).ok()) continue;
    h.Percentage = kUncomputed;
    stats.TopHolders.push_back(std::move(h));
  }

  // In the JSON these keys come out in map order: gini_coefficient, top_10_percent, top_1_percent,
  // because '0' sorts before '_'.
  for (const char* measure : {"gini_coefficient", "top_10_percent", "top_1_percent"}) {
    stats.Distribution[measure] = kUncomputed;
  }
  return stats;
}

void WriteJson(platform::json::Writer& w, const DistributionStats& s) {
  w.BeginObject();
  w.Key("Contract").String(s.Contract);
  // Symbol is never set here, so it is written as an empty string.
  w.Key("Symbol").String(s.Symbol);
  w.Key("TotalSupply").String(s.TotalSupply);
  w.Key("Holders").Int(s.Holders);
  w.Key("Distribution").BeginObject();
  for (const auto& [name, value] : s.Distribution) w.Key(name).String(value);
  w.EndObject();
  w.Key("TopHolders").BeginArray();
  for (const auto& h : s.TopHolders) {
    w.BeginObject();
    w.Key("Address").String(h.Address);
    w.Key("Balance").String(h.Balance);
    w.Key("Percentage").String(h.Percentage);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
}

}  // namespace analytics
