/*
 * Reports bridge transfers of the last 24 hours: a count and a summed volume across all chains,
 * narrowed by optional chain and date filters, plus the outbound and inbound figures of one fixed
 * chain. bridgeTotalsStatement appends one condition and one positional parameter for each filter
 * present. GetBridgeStats runs that statement, then runs the per-chain query separately, and
 * WriteJson renders the result. The filters apply only to the totals: the per-chain query always
 * uses kReportedChain and the plain 24-hour window.
 */
#include "analytics/bridge_analytics.h"

#include <string_view>

namespace analytics {

using platform::Error;
using platform::Result;
using platform::pg::Statement;
using platform::pg::TimeParam;
using platform::text::DateTime;

namespace {

// An empty window sums to 0 rather than NULL, so it is reported as zero transfers.
constexpr std::string_view kBridgeTotalsBaseSQL =
    "\n\t\tSELECT \n\t\t\tCOUNT(*) as transfers_24h,\n\t\t\tCOALESCE(SUM(amount), 0) as volume_24h"
    "\n\t\tFROM analytics_bridge_history\n\t\tWHERE timestamp >= NOW() - INTERVAL '24 hours'\n\t";

// Transfers leaving and entering one chain in the window, as a single row.
constexpr std::string_view kBridgeChainSQL =
    "\n\t\tSELECT \n\t\t\tCOUNT(*) FILTER (WHERE chain_from = $1) as outbound,"
    "\n\t\t\tCOUNT(*) FILTER (WHERE chain_to = $1) as inbound,"
    "\n\t\t\tCOALESCE(SUM(amount) FILTER (WHERE chain_from = $1), 0) as volume_out,"
    "\n\t\t\tCOALESCE(SUM(amount) FILTER (WHERE chain_to = $1), 0) as volume_in"
    "\n\t\tFROM analytics_bridge_history"
    "\n\t\tWHERE (chain_from = $1 OR chain_to = $1) AND timestamp >= NOW() - INTERVAL '24 hours'\n\t";

// The chain whose per-chain figures are reported, whatever chain the server serves.
constexpr int64_t kReportedChain = 138;

}  // namespace

BridgeAnalytics NewBridgeAnalytics(std::shared_ptr<platform::pg::Pool> db) {
  return BridgeAnalytics(std::move(db));
}

Statement bridgeTotalsStatement(std::optional<int64_t> chainFrom, std::optional<int64_t> chainTo,
                                const std::optional<DateTime>& startDate,
                                const std::optional<DateTime>& endDate) {
  // The base text has no placeholders and no parameters, so the first filter present becomes $1.
  // With only chainTo and endDate set, the conditions are chain_to = $1 and timestamp <= $2.
  Statement st{std::string(kBridgeTotalsBaseSQL), {}};
  if (chainFrom) st.Add(" AND chain_from = $", *chainFrom);
  if (chainTo) st.Add(" AND chain_to = $", *chainTo);
  if (startDate) st.Add(" AND timestamp >= $", TimeParam(*startDate));
  if (endDate) st.Add(" AND timestamp <= $", TimeParam(*endDate));
  return st;
}

Result<BridgeStats> BridgeAnalytics::GetBridgeStats(const platform::ContextPtr& ctx,
                                                    std::optional<int64_t> chainFrom,
                                                    std::optional<int64_t> chainTo,
                                                    const std::optional<DateTime>& startDate,
                                                    const std::optional<DateTime>& endDate) const {
  const Statement st = bridgeTotalsStatement(chainFrom, chainTo, startDate, endDate);
  auto totals = db_->QueryRow(ctx, st.sql, st.params);
  // A failure of the totals query, or of reading its row, fails the whole call. Unlike the
  // per-chain part, nothing partial is returned.
  if (!totals.ok()) return Error::Wrapf("failed to get bridge stats: ", totals.error());
  BridgeStats stats;
  if (Error err = totals->At(0).Read(stats.Transfers24h, stats.Volume24h); !err.ok()) {
    return Error::Wrapf("failed to get bridge stats: ", err);
  }

  // The per-chain figures are an extra: when they cannot be read the totals still stand.
  auto chain = db_->QueryRow(ctx, kBridgeChainSQL, {kReportedChain});
  if (chain.ok()) {
    ChainStats cs;
    // A chain with no transfers in either direction is left out, so Chains is either empty or
    // holds kReportedChain alone.
    if (chain->At(0).Read(cs.Outbound, cs.Inbound, cs.VolumeOut, cs.VolumeIn).ok() &&
        cs.Outbound + cs.Inbound > 0) {
      stats.Chains[kReportedChain] = std::move(cs);
    }
  }
  // TopTokens is not filled here, so it is written as an empty array.
  return stats;
}

void WriteJson(platform::json::Writer& w, const BridgeStats& s) {
  // Chain ids are member names, written in the lexicographic order of their texts.
  std::map<std::string, const ChainStats*> chains;
  // The pointers refer into s.Chains and are used only inside this call, while it lives. For ids
  // 138 and 25, "138" is written before "25".
  for (const auto& [id, cs] : s.Chains) chains[std::to_string(id)] = &cs;

  w.BeginObject();
  w.Key("Transfers24h").Int(s.Transfers24h);
  w.Key("Volume24h").String(s.Volume24h);
  w.Key("Chains").BeginObject();
  for (const auto& [id, cs] : chains) {
    w.Key(id).BeginObject();
    w.Key("Outbound").Int(cs->Outbound);
    w.Key("Inbound").Int(cs->Inbound);
    w.Key("VolumeOut").String(cs->VolumeOut);
    w.Key("VolumeIn").String(cs->VolumeIn);
    w.EndObject();
  }
  w.EndObject();
  w.Key("TopTokens").BeginArray();
  for (const auto& t : s.TopTokens) {
    w.BeginObject();
    w.Key("Token").String(t.Token);
    w.Key("Symbol").String(t.Symbol);
    w.Key("Transfers").Int(t.Transfers);
    w.Key("Volume").String(t.Volume);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
}

}  // namespace analytics
