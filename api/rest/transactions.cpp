// Transaction endpoints: the filtered newest-first list and one transaction by hash.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/rest/db_deadline.h"
#include "api/rest/detail_reply.h"
#include "api/rest/paging.h"
#include "api/rest/path_pieces.h"
#include "api/rest/server.h"
#include "api/rest/validation.h"
#include "platform/json/writer.h"
#include "platform/pg/statement.h"
#include "platform/text/numparse.h"
#include "platform/text/timetext.h"

namespace rest {

using platform::http::Request;
using platform::http::ResponseWriter;

namespace {

// Twelve columns, in the order writeTransactionListEntry reads them; buildListStatement appends
// the filters, the order, LIMIT and OFFSET.
constexpr std::string_view kListTransactionsSQL =
    "SELECT t.chain_id, t.hash, t.block_number, t.transaction_index, t.from_address, "
    "t.to_address, t.value, t.gas_price, t.gas_used, t.status, t.created_at, t.timestamp_iso "
    "FROM transactions t WHERE t.chain_id = $1";
// Each fragment ends in "$" and Add is given the value. With the chain id already bound as $1,
// placeholders are numbered in Add order; with only the block filter, that gives block $2, LIMIT
// $3 and OFFSET $4.
constexpr std::string_view kBlockNumberFilter = " AND block_number = $";
constexpr std::string_view kFromAddressFilter = " AND from_address = $";
constexpr std::string_view kToAddressFilter = " AND to_address = $";
// Highest block first, then highest index within the block, so pages follow one fixed order over a
// given set of rows.
constexpr std::string_view kListTransactionsOrder = " ORDER BY block_number DESC, transaction_index DESC";

// Column order must match the Read call in writeTransactionDetail; the hash is bound as $2 only
// after isValidHash accepts it.
constexpr std::string_view kTransactionByHashSQL =
    "SELECT chain_id, hash, block_number, block_hash, transaction_index, from_address, "
    "to_address, value, gas_price, max_fee_per_gas, max_priority_fee_per_gas, gas_limit, "
    "gas_used, nonce, input_data, status, contract_address, cumulative_gas_used, "
    "effective_gas_price, created_at, timestamp_iso FROM transactions "
    "WHERE chain_id = $1 AND hash = $2";

// pathPieces strips this, leaving "<chain id>/<hash>".
constexpr std::string_view kTransactionsPrefix = "/api/v1/transactions/";

// The list statement for the filters present.
platform::pg::Statement buildListStatement(const Request& r, int64_t chainID, int64_t pageSize,
                                           int64_t offset) {
  platform::pg::Statement st;
  // Room for every filter, the order and the paging up front: the text is built in place.
  st.sql.reserve(kListTransactionsSQL.size() + kBlockNumberFilter.size() + kFromAddressFilter.size() +
                 kToAddressFilter.size() + kListTransactionsOrder.size() + 32);
  st.sql.assign(kListTransactionsSQL);
  // Six parameters: the chain id, up to three filters, the limit and the offset.
  st.params.reserve(6);
  st.params.emplace_back(chainID);
  // A block number that does not parse drops the filter silently.
  if (auto block = platform::text::ParseInt64(r.Query("block_number"))) {
    st.Add(kBlockNumberFilter, *block);
  }
  // The address is bound as given, with no format or case check here; an empty query value leaves
  // the filter out.
  if (auto from = r.Query("from_address"); !from.empty()) {
    st.Add(kFromAddressFilter, std::move(from));
  }
  if (auto to = r.Query("to_address"); !to.empty()) {
    st.Add(kToAddressFilter, std::move(to));
  }
  // The order must come after every filter and before LIMIT and OFFSET.
  st.sql.append(kListTransactionsOrder);
  // pageSize and offset come from readListPage, already validated, and the offset product has
  // already been checked for overflow.
  st.Add(" LIMIT $", pageSize);
  st.Add(" OFFSET $", offset);
  return st;
}

// Appends one list entry; false (and nothing appended) when the row cannot be read.
bool writeTransactionListEntry(platform::json::Writer& out, const platform::pg::Row& row) {
  int64_t chainID, blockNumber, txIndex;
  // These string_views point into the result set; writePagedRows encodes each entry while the rows
  // are still alive.
  std::string_view hash, from, value;
  std::optional<std::string_view> to, timestampISO;
  std::optional<int64_t> gasPrice, gasUsed, status;
  platform::text::DateTime createdAt;
  if (!row.Read(chainID, hash, blockNumber, txIndex, from, to, value, gasPrice, gasUsed, status, createdAt,
                timestampISO)
           .ok()) {
    // writePagedRows does not look at this result, so an unreadable row is simply left out and the
    // page has one entry fewer.
    return false;
  }
  // Keys go in alphabetical order, with optional ones at their sorted place when present; a new
  // field must keep that order.
  out.BeginObject()
      .Key("block_number")
      .Int(blockNumber)
      .Key("chain_id")
      .Int(chainID)
      .Key("created_at")
      .Time(createdAt)
      .Key("from_address")
      .String(from);
  // A NULL column leaves its key out rather than writing null.
  if (gasPrice) out.Key("gas_price").Int(*gasPrice);
  if (gasUsed) out.Key("gas_used").Int(*gasUsed);
  out.Key("hash").String(hash);
  if (status) out.Key("status").Int(*status);
  if (timestampISO) out.Key("timestamp_iso").String(*timestampISO);
  if (to) out.Key("to_address").String(*to);
  out.Key("transaction_index").Int(txIndex).Key("value").String(value).EndObject();
  return true;
}

// Reads the twenty-one detail columns into a {"data": transaction} reply (texts are read in
// place: they are written before the rows go).
platform::Error writeTransactionDetail(platform::json::Writer& out, const platform::pg::Row& row) {
  int64_t chainID, blockNumber, txIndex, cumulativeGasUsed;
  std::string_view hash, blockHash, from, value;
  std::optional<std::string_view> to, inputData, contractAddress, timestampISO;
  std::optional<int64_t> gasPrice, maxFee, maxPriorityFee, gasLimit, gasUsed, nonce, status,
      effectiveGasPrice;
  platform::text::DateTime createdAt;
  if (platform::Error err =
          row.Read(chainID, hash, blockNumber, blockHash, txIndex, from, to, value, gasPrice, maxFee,
                   maxPriorityFee, gasLimit, gasUsed, nonce, inputData, status, contractAddress,
                   cumulativeGasUsed, effectiveGasPrice, createdAt, timestampISO);
      !err.ok()) {
    // Nothing has been written to out yet, so on a read error the caller still has an untouched
    // writer.
    return err;
  }
  // As in the list, keys are alphabetical, and NULL columns other than gas_limit are left out.
  out.BeginObject()
      .Key("data")
      .BeginObject()
      .Key("block_hash")
      .String(blockHash)
      .Key("block_number")
      .Int(blockNumber)
      .Key("chain_id")
      .Int(chainID);
  if (contractAddress) out.Key("contract_address").String(*contractAddress);
  out.Key("created_at").Time(createdAt).Key("cumulative_gas_used").Int(cumulativeGasUsed);
  if (effectiveGasPrice) out.Key("effective_gas_price").Int(*effectiveGasPrice);
  out.Key("from_address")
      .String(from)
      .Key("gas_limit")
      .Int(gasLimit.value_or(0));  // always written, 0 for NULL
  if (gasPrice) out.Key("gas_price").Int(*gasPrice);
  if (gasUsed) out.Key("gas_used").Int(*gasUsed);
  out.Key("hash").String(hash);
  if (inputData) out.Key("input_data").String(*inputData);
  if (maxFee) out.Key("max_fee_per_gas").Int(*maxFee);
  if (maxPriorityFee) out.Key("max_priority_fee_per_gas").Int(*maxPriorityFee);
  if (nonce) out.Key("nonce").Int(*nonce);
  if (status) out.Key("status").Int(*status);
  if (timestampISO) out.Key("timestamp_iso").String(*timestampISO);
  if (to) out.Key("to_address").String(*to);
  // Closes the transaction object and then the {"data": ...} wrapper.
  out.Key("transaction_index").Int(txIndex).Key("value").String(value).EndObject().EndObject().Newline();
  return {};
}

}  // namespace

void Server::handleListTransactions(ResponseWriter& w, Request& r) {
  ListPage list;
  // On false, readListPage has already written the 405 or validation reply.
  if (!readListPage(w, r, list)) return;
  const auto st = buildListStatement(r, chainID_, list.pageSize, list.offset);
  const auto ctx = dbDeadline(kListDeadline);
  // writePagedRows calls writeTransactionListEntry once per row, in the statement's order, and
  // answers a failed query with 500.
  writePagedRows(w, db_->Query(ctx, st.sql, st.params), list, writeTransactionListEntry);
}

void Server::handleTransactionDetail(ResponseWriter& w, Request& r) {
  // For example, "/api/v1/transactions/1/0xab" gives the pieces "1" and "0xab", while
  // "/api/v1/transactions/1" gives one piece and is refused as an invalid path.
  const auto found = detailPathPieces(w, r.path, kTransactionsPrefix, "invalid transaction path", chainID_);
  if (!found) return;
  // A trailing slash yields an empty second piece, which still reaches here; pieces after the
  // second are ignored.
  handleGetTransactionByHash(w, r, std::string((*found)[1]));  // which refuses a malformed hash
}

void Server::handleGetTransactionByHash(ResponseWriter& w, Request&, const std::string& hash) {
  if (!isValidHash(hash)) {
    writeValidationError(w, ErrInvalidHash);
    return;
  }
  // chainID_ and hash bind to $1 and $2, in that order.
  serveDetail(w, *db_, kTransactionByHashSQL, {chainID_, hash},
              "Transaction not found: ", writeTransactionDetail);
}

}  // namespace rest
