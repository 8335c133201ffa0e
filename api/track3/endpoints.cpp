/*
 * Parses query and path parameters for the track-3 analytics endpoints, hands them to the
 * analytics components built in NewServer, and writes each result under a "data" key. Bad or
 * missing parameters fall back to defaults or to no filter rather than failing; only a failure
 * from the analytics call produces an error reply, 404 for token distribution and 500 for the
 * rest.
 */
#include <optional>
#include <string>
#include <string_view>

#include "api/rest/errors.h"
#include "api/track3/server.h"
#include "platform/json/writer.h"
#include "platform/text/numparse.h"
#include "platform/text/timetext.h"
#include "platform/text/unicode_case.h"

namespace track3 {

using platform::http::Request;
using platform::http::ResponseWriter;
using platform::text::DateTime;

namespace {

constexpr std::string_view kTokenDistributionPrefix = "/api/v1/track3/analytics/token-distribution/";
constexpr std::string_view kAddressRiskPrefix = "/api/v1/track3/analytics/address-risk/";

// An integer parameter within [min, max], else the fallback.
int64_t boundedParam(const Request& r, std::string_view name, int64_t min, int64_t max, int64_t fallback) {
  // A parameter that is missing, not a number or out of range gets the fallback, so limit=500 on
  // flows gives 50, not 200.
  const auto v = platform::text::ParseInt64(r.Query(name));
  return v && *v >= min && *v <= max ? *v : fallback;
}

// A date bound; one that is missing or does not parse is no bound.
std::optional<DateTime> dateParam(const Request& r, std::string_view name) {
  auto t = platform::text::ParseRFC3339(r.Query(name));
  if (!t.ok()) return std::nullopt;
  return *t;
}

// The rest of the path after the prefix, lower-cased, as one value.
std::string pathValue(const Request& r, std::string_view prefix) {
  std::string_view rest = r.path;
  if (rest.starts_with(prefix)) rest.remove_prefix(prefix.size());
  return platform::text::ToLower(rest);
}

// {"data": record} as the reply.
template <class Record>
void writeData(ResponseWriter& w, const Record& record) {
  // The record is streamed into the writer by its analytics::WriteJson overload.
  platform::json::Writer out;
  out.BeginObject().Key("data");
  analytics::WriteJson(out, record);
  out.EndObject().Newline();
  platform::http::WriteJson(w, 200, out.str());
}

}  // namespace

std::shared_ptr<Server> NewServer(std::shared_ptr<platform::pg::Pool> db, int64_t chainID) {
  // Each analytics component gets the pool; all but the bridge analytics also get the chain ID.
  auto flows = analytics::NewFlowTracker(db, chainID);
  auto bridge = analytics::NewBridgeAnalytics(db);
  auto dist = analytics::NewTokenDistribution(db, chainID);
  auto risk = analytics::NewAddressRiskAnalyzer(db, chainID);
  return std::make_shared<Server>(std::move(db), std::move(flows), std::move(bridge), std::move(dist),
                                  std::move(risk), chainID);
}

void writeError(ResponseWriter& w, int statusCode, std::string_view code, std::string_view message) {
  rest::writeError(w, statusCode, code, message);
}

void Server::HandleFlows(ResponseWriter& w, Request& r) {
  // Sender, recipient and token go through as written, even when empty; the limit is 1 to 200 with
  // a default of 50.
  const auto flows = flowTracker_.GetFlows(r.ctx, r.Query("from"), r.Query("to"), r.Query("token"),
                                           dateParam(r, "start_date"), dateParam(r, "end_date"),
                                           boundedParam(r, "limit", 1, 200, 50));
  if (!flows.ok()) {
    writeError(w, 500, "database_error", flows.error().Message());
    return;
  }
  platform::json::Writer out;
  // Each flow is written straight into the open array, so no list of JSON values is built first.
  out.BeginObject().Key("data").BeginObject().Key("flows").BeginArray();
  for (const auto& f : *flows) analytics::WriteJson(out, f);
  out.EndArray().EndObject().EndObject().Newline();
  platform::http::WriteJson(w, 200, out.str());
}

void Server::HandleBridge(ResponseWriter& w, Request& r) {
  // A chain ID that is missing or not an integer is passed as an empty value rather than rejected.
  const auto stats = bridgeAnalytics_.GetBridgeStats(r.ctx, platform::text::ParseInt64(r.Query("chain_from")),
                                                     platform::text::ParseInt64(r.Query("chain_to")),
                                                     dateParam(r, "start_date"), dateParam(r, "end_date"));
  if (!stats.ok()) {
    writeError(w, 500, "database_error", stats.error().Message());
    return;
  }
  writeData(w, *stats);
}

void Server::HandleTokenDistribution(ResponseWriter& w, Request& r) {
  // Any failure of the distribution lookup is answered 404 with its message, unlike the other
  // analytics, which answer 500; top_n runs 1 to 1000 with a default of 100.
  const auto stats = tokenDist_.GetTokenDistribution(r.ctx, pathValue(r, kTokenDistributionPrefix),
                                                     boundedParam(r, "top_n", 1, 1000, 100));
  if (!stats.ok()) {
    writeError(w, 404, "not_found", stats.error().Message());
    return;
  }
  writeData(w, *stats);
}

void Server::HandleAddressRisk(ResponseWriter& w, Request& r) {
  const auto analysis = riskAnalyzer_.AnalyzeAddress(r.ctx, pathValue(r, kAddressRiskPrefix));
  if (!analysis.ok()) {
    writeError(w, 500, "database_error", analysis.error().Message());
    return;
  }
  writeData(w, *analysis);
}

}  // namespace track3
