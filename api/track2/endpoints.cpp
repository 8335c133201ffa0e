// Per-address history: transactions and internal transactions page by page, and the
// address's token holdings.
#include <optional>
#include <string>
#include <string_view>

#include "api/rest/path_pieces.h"
#include "api/track2/server.h"
#include "platform/json/writer.h"
#include "platform/text/numparse.h"
#include "platform/text/unicode_case.h"

namespace track2 {

using platform::http::Request;
using platform::http::ResponseWriter;
using platform::json::Array;
using platform::json::Object;
using platform::json::Value;

namespace {

// Stripped from the path before it is split; the first piece is the address and the second must
// name the history kind.
constexpr std::string_view kAddressPrefix = "/api/v1/track2/address/";

// Parameters bind as $1 chain ID, $2 address, $3 limit, $4 offset, the order servePagedHistory
// passes them; the address may be on either side, newest block first.
constexpr std::string_view kAddressTransactionsSQL =
    "\n\t\tSELECT hash, from_address, to_address, value, block_number, timestamp, status"
    "\n\t\tFROM transactions\n\t\tWHERE chain_id = $1 AND (from_address = $2 OR to_address = $2)"
    "\n\t\tORDER BY block_number DESC, timestamp DESC\n\t\tLIMIT $3 OFFSET $4\n\t";
// The same filter as the page query without ordering or paging, so its total covers every page; it
// takes only $1 and $2.
constexpr std::string_view kCountAddressTransactionsSQL =
    "SELECT COUNT(*) FROM transactions WHERE chain_id = $1 AND (from_address = $2 OR to_address = $2)";

// Same parameter order as the transactions page query; rows carry the parent transaction hash and
// no status.
constexpr std::string_view kInternalTransactionsSQL =
    "\n\t\tSELECT transaction_hash, from_address, to_address, value, block_number, timestamp"
    "\n\t\tFROM internal_transactions"
    "\n\t\tWHERE chain_id = $1 AND (from_address = $2 OR to_address = $2)"
    "\n\t\tORDER BY block_number DESC, timestamp DESC\n\t\tLIMIT $3 OFFSET $4\n\t";
constexpr std::string_view kCountInternalTransactionsSQL =
    "SELECT COUNT(*) FROM internal_transactions WHERE chain_id = $1 AND (from_address = $2 OR "
    "to_address = $2)";

// Unlike the history queries, the address is $1 and the chain ID $2; zero balances are left out
// and the largest comes first.
constexpr std::string_view kAddressTokensSQL =
    "\n\t\tSELECT token_contract, balance, last_updated_timestamp\n\t\tFROM token_balances"
    "\n\t\tWHERE address = $1 AND chain_id = $2 AND balance > 0\n\t\tORDER BY balance DESC\n\t";

// A limit that is missing, below 1 or above kMaxLimit becomes kDefaultLimit, so asking for 500
// gives 20 rows, not 100.
constexpr int64_t kDefaultLimit = 20;
constexpr int64_t kMaxLimit = 100;

// The common opening of the address handlers: method, sub-path, then the lower-cased
// address; nothing when an error reply has been written.
std::optional<std::string> addressFromRequest(ResponseWriter& w, const Request& r, std::string_view subPath) {
  if (r.method != "GET") {
    writeError(w, 405, "method_not_allowed", "Method not allowed");
    return std::nullopt;
  }
  const auto parts = rest::pathPieces(r.path, kAddressPrefix);
  // A path with more pieces after the sub-path still passes; only the first two are checked.
  if (parts.size() < 2 || parts[1] != subPath) {
    writeError(w, 400, "bad_request", "Invalid path");
    return std::nullopt;
  }
  // The lower-cased address is what the queries bind and what transactionRow compares the sender
  // against.
  return platform::text::ToLower(parts[0]);
}

// Reads one row of kAddressTransactionsSQL in column order; a row that does not read yields
// nothing and servePagedHistory drops it.
std::optional<Object> transactionRow(const platform::pg::Row& row, const std::string& address) {
  std::string hash, from, value, status;
  std::optional<std::string> to;
  int64_t blockNumber = 0;
  Value timestamp;
  if (!row.Read(hash, from, to, value, blockNumber, timestamp, status).ok()) return std::nullopt;
  // The sender is lower-cased to match the already lower-cased address; a transfer to oneself
  // counts as sent.
  const bool sent = platform::text::ToLower(from) == address;
  return Object{{"block_number", blockNumber},
                {"direction", sent ? "sent" : "received"},
                {"from", std::move(from)},
                {"hash", std::move(hash)},
                {"status", std::move(status)},
                {"timestamp", std::move(timestamp)},
                // A contract creation has no recipient.
                {"to", to ? Value(std::move(*to)) : Value(nullptr)},
                {"value", std::move(value)}};
}

// The address is ignored; the parameter only makes the signature fit PagedHistory::readRow.
std::optional<Object> internalTransactionRow(const platform::pg::Row& row, const std::string&) {
  std::string hash, from, to, value;
  int64_t blockNumber = 0;
  Value timestamp;
  if (!row.Read(hash, from, to, value, blockNumber, timestamp).ok()) return std::nullopt;
  return Object{{"block_number", blockNumber},         {"from", std::move(from)},
                {"timestamp", std::move(timestamp)},   {"to", std::move(to)},
                {"transaction_hash", std::move(hash)}, {"value", std::move(value)}};
}

}  // namespace

// One history endpoint: the sub-path it answers, its page and count queries, and the reader that
// turns a page row into a JSON object or drops it.
struct Server::PagedHistory {
  std::string_view subPath;
  std::string_view pageSQL;
  std::string_view countSQL;
  std::optional<Object> (*readRow)(const platform::pg::Row&, const std::string& address);
};

std::shared_ptr<Server> NewServer(std::shared_ptr<platform::pg::Pool> db, int64_t chainID) {
  return std::make_shared<Server>(std::move(db), chainID);
}

void Server::HandleAddressTransactions(ResponseWriter& w, Request& r) {
  static const PagedHistory kind{"txs", kAddressTransactionsSQL, kCountAddressTransactionsSQL,
                                 transactionRow};
  servePagedHistory(w, r, kind);
}

void Server::HandleInternalTransactions(ResponseWriter& w, Request& r) {
  static const PagedHistory kind{"internal-txs", kInternalTransactionsSQL, kCountInternalTransactionsSQL,
                                 internalTransactionRow};
  servePagedHistory(w, r, kind);
}

// Validates the request, reads one page and then the total, and replies with the rows and
// pagination; any error reply ends the call.
void Server::servePagedHistory(ResponseWriter& w, Request& r, const PagedHistory& kind) {
  const auto address = addressFromRequest(w, r, kind.subPath);
  if (!address) return;

  // Unusable values fall back rather than fail; out-of-range ones count as the nearest bound.
  int64_t page = platform::text::SaturatingParseInt64(r.Query("page")).value_or(0);
  if (page < 1) page = 1;
  int64_t limit = platform::text::SaturatingParseInt64(r.Query("limit")).value_or(0);
  if (limit < 1 || limit > kMaxLimit) limit = kDefaultLimit;
  int64_t offset = 0;
  // For example page 3 with limit 20 gives offset 40; only a product beyond int64 range is
  // refused.
  if (__builtin_mul_overflow(page - 1, limit, &offset)) {
    writeError(w, 400, "bad_request", "Invalid page");
    return;
  }

  auto rows = db_->Query(r.ctx, kind.pageSQL, {chainID_, *address, limit, offset});
  if (!rows.ok()) {
    writeError(w, 500, "database_error", rows.error().Message());
    return;
  }
  Array data;
  for (int i = 0; i < rows->Size(); ++i) {
    // Rows that fail to read are skipped, so a page can hold fewer than limit entries even before
    // the last page.
    if (auto obj = kind.readRow(rows->At(i), *address)) data.emplace_back(std::move(*obj));
  }

  // The total is a courtesy: when it cannot be counted the page is still served.
  int64_t total = 0;
  if (auto count = db_->QueryRow(r.ctx, kind.countSQL, {chainID_, *address}); count.ok()) {
    if (!count->At(0).Read(total).ok()) total = 0;
  }
  // Ceiling of total over limit: 45 rows at limit 20 give 2 + 1 = 3 pages, and a total of 0 gives
  // 0 pages.
  const int64_t totalPages = total / limit + (total % limit != 0 ? 1 : 0);

  platform::http::WriteJson(
      w, 200,
      platform::json::Encode(
          Object{{"data", std::move(data)},
                 {"pagination",
                  Object{{"limit", limit}, {"page", page}, {"total", total}, {"total_pages", totalPages}}}}));
}

void Server::HandleAddressTokens(ResponseWriter& w, Request& r) {
  const auto address = addressFromRequest(w, r, "tokens");
  if (!address) return;

  auto rows = db_->Query(r.ctx, kAddressTokensSQL, {*address, chainID_});
  if (!rows.ok()) {
    writeError(w, 500, "database_error", rows.error().Message());
    return;
  }
  Array tokens;
  for (int i = 0; i < rows->Size(); ++i) {
    std::string contract, balance;
    Value lastUpdated;
    if (!rows->At(i).Read(contract, balance, lastUpdated).ok()) continue;
    // balance_formatted repeats the raw balance string unchanged.
    tokens.emplace_back(Object{{"balance", balance},
                               {"balance_formatted", balance},
                               {"contract", std::move(contract)},
                               {"last_updated", std::move(lastUpdated)}});
  }
  // total_tokens counts the rows that read, not every row the query returned.
  const auto count = static_cast<int64_t>(tokens.size());
  platform::http::WriteJson(
      w, 200,
      platform::json::Encode(Object{
          {"data", Object{{"address", *address}, {"tokens", std::move(tokens)}, {"total_tokens", count}}}}));
}

}  // namespace track2
