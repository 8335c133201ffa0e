/*
 * Reads address-to-address token flows of the tracker's chain from analytics_flows. flowStatement
 * builds the query with the chain id as $1, one condition per filter present and a trailing LIMIT.
 * GetFlows runs that query and turns each readable row into a Flow, and WriteJson renders one flow
 * as a JSON object.
 */
#include "analytics/flow_tracker.h"

#include <string_view>

namespace analytics {

using platform::Error;
using platform::Result;
using platform::pg::Statement;
using platform::pg::TimeParam;
using platform::text::DateTime;

namespace {

constexpr std::string_view kFlowsBaseSQL =
    "\n\t\tSELECT from_address, to_address, token_contract, total_amount, transfer_count, "
    "first_seen, last_seen\n\t\tFROM analytics_flows\n\t\tWHERE chain_id = $1\n\t";

}  // namespace

FlowTracker NewFlowTracker(std::shared_ptr<platform::pg::Pool> db, int64_t chainID) {
  return FlowTracker(std::move(db), chainID);
}

Statement flowStatement(int64_t chainID, const std::string& from, const std::string& to,
                        const std::string& token, const std::optional<DateTime>& startDate,
                        const std::optional<DateTime>& endDate, int64_t limit) {
  // The chain id takes $1, so filters start at $2: with from and token set, the query has
  // from_address = $2, token_contract = $3 and LIMIT $4.
  Statement st{std::string(kFlowsBaseSQL), {chainID}};
  if (!from.empty()) st.Add(" AND from_address = $", from);
  if (!to.empty()) st.Add(" AND to_address = $", to);
  if (!token.empty()) st.Add(" AND token_contract = $", token);
  // Both dates test last_seen, so a flow counts when its latest transfer falls in the range,
  // whatever its first_seen.
  if (startDate) st.Add(" AND last_seen >= $", TimeParam(*startDate));
  if (endDate) st.Add(" AND last_seen <= $", TimeParam(*endDate));
  st.Add(" ORDER BY last_seen DESC LIMIT $", limit);
  return st;
}

Result<std::vector<Flow>> FlowTracker::GetFlows(const platform::ContextPtr& ctx, const std::string& from,
                                                const std::string& to, const std::string& token,
                                                const std::optional<DateTime>& startDate,
                                                const std::optional<DateTime>& endDate, int64_t limit) const {
  const Statement st = flowStatement(chainID_, from, to, token, startDate, endDate, limit);
  auto rows = db_->Query(ctx, st.sql, st.params);
  if (!rows.ok()) return Error::Wrapf("failed to query flows: ", rows.error());

  std::vector<Flow> flows;
  // An empty result is an empty list, not an error. Because unreadable rows are skipped, fewer
  // than limit flows may come back.
  for (int i = 0; i < rows->Size(); ++i) {
    Flow f;
    if (!rows->At(i).Read(f.From, f.To, f.Token, f.Amount, f.Count, f.FirstSeen, f.LastSeen).ok()) {
      continue;  // an unreadable row is left out
    }
    flows.push_back(std::move(f));
  }
  return flows;
}

void WriteJson(platform::json::Writer& w, const Flow& f) {
  w.BeginObject();
  w.Key("From").String(f.From);
  w.Key("To").String(f.To);
  w.Key("Token").String(f.Token);
  w.Key("Amount").String(f.Amount);
  w.Key("Count").Int(f.Count);
  w.Key("FirstSeen").Time(f.FirstSeen);
  w.Key("LastSeen").Time(f.LastSeen);
  w.EndObject();
}

}  // namespace analytics
