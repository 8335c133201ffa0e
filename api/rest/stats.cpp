// Chain statistics: three totals of the configured chain, zero for any that cannot be read.
#include <string_view>

#include "api/rest/db_deadline.h"
#include "api/rest/server.h"
#include "platform/json/writer.h"

namespace rest {

using platform::http::Request;
using platform::http::ResponseWriter;

namespace {

constexpr std::string_view kTotalBlocksSQL = "SELECT COUNT(*) FROM blocks WHERE chain_id = $1";
constexpr std::string_view kTotalTransactionsSQL = "SELECT COUNT(*) FROM transactions WHERE chain_id = $1";
constexpr std::string_view kTotalAddressesSQL =
    "SELECT COUNT(DISTINCT from_address) + COUNT(DISTINCT to_address) FROM transactions "
    "WHERE chain_id = $1";

}  // namespace

int64_t Server::countOrZero(const platform::ContextPtr& ctx, std::string_view sql) {
  int64_t total = 0;
  auto rows = db_->QueryRow(ctx, sql, {chainID_});
  if (!rows.ok() || !rows->At(0).Read(total).ok()) return 0;
  return total;
}

void Server::handleStats(ResponseWriter& w, Request& r) {
  if (r.method != "GET") {
    platform::http::Error(w, "Method not allowed", 405);
    return;
  }
  // One deadline for all three; a failed count does not stop the next one.
  const auto ctx = dbDeadline(kListDeadline);
  const int64_t blocks = countOrZero(ctx, kTotalBlocksSQL);
  const int64_t transactions = countOrZero(ctx, kTotalTransactionsSQL);
  const int64_t addresses = countOrZero(ctx, kTotalAddressesSQL);

  platform::json::Writer out;
  out.BeginObject()
      .Key("total_addresses")
      .Int(addresses)
      .Key("total_blocks")
      .Int(blocks)
      .Key("total_transactions")
      .Int(transactions)
      .EndObject()
      .Newline();
  platform::http::WriteJson(w, 200, out.str());
}

}  // namespace rest
