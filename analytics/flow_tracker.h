/*
 * Declares the flow record, FlowTracker and its constructor function. A tracker holds a shared
 * database pool and a chain id fixed at construction. GetFlows restricts its query to that chain
 * and, being const, changes no tracker state.
 */
#pragma once
// Address-to-address flows from analytics_flows, newest activity first.
#include <cstdint>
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

struct Flow {
  std::string From;
  std::string To;
  std::string Token;
  // The total_amount column, kept as the text that was read, with no numeric conversion here.
  std::string Amount;
  int64_t Count = 0;
  // FirstSeen and LastSeen come from first_seen and last_seen; the date filters of GetFlows test
  // LastSeen only.
  platform::text::DateTime FirstSeen;
  platform::text::DateTime LastSeen;
};

void WriteJson(platform::json::Writer& w, const Flow& f);

class FlowTracker {
 public:
  FlowTracker(std::shared_ptr<platform::pg::Pool> db, int64_t chainID)
      : db_(std::move(db)), chainID_(chainID) {}

  // Empty texts and absent dates filter nothing; at most `limit` flows.
  platform::Result<std::vector<Flow>> GetFlows(const platform::ContextPtr& ctx, const std::string& from,
                                               const std::string& to, const std::string& token,
                                               const std::optional<platform::text::DateTime>& startDate,
                                               const std::optional<platform::text::DateTime>& endDate,
                                               int64_t limit) const;

 private:
  // Shared ownership keeps the pool alive for at least as long as the tracker.
  std::shared_ptr<platform::pg::Pool> db_;
  int64_t chainID_;
};

FlowTracker NewFlowTracker(std::shared_ptr<platform::pg::Pool> db, int64_t chainID);

// The flow statement for the filters present, placeholders numbered in filter order.
platform::pg::Statement flowStatement(int64_t chainID, const std::string& from, const std::string& to,
                                      const std::string& token,
                                      const std::optional<platform::text::DateTime>& startDate,
                                      const std::optional<platform::text::DateTime>& endDate, int64_t limit);

}  // namespace analytics
