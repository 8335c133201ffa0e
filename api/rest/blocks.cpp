// Block endpoints: the newest-first block list and one block by number or by hash.
#include <optional>
#include <string>
#include <string_view>

#include "api/rest/db_deadline.h"
#include "api/rest/detail_reply.h"
#include "api/rest/paging.h"
#include "api/rest/path_pieces.h"
#include "api/rest/server.h"
#include "api/rest/validation.h"
#include "platform/json/writer.h"
#include "platform/text/timetext.h"

namespace rest {

using platform::http::Request;
using platform::http::ResponseWriter;

namespace {

// Newest first: $2 is the page size and $3 the offset from readListPage, so page 2 of size 25
// skips the 25 highest numbers.
constexpr std::string_view kListBlocksSQL =
    "SELECT chain_id, number, hash, timestamp, timestamp_iso, miner, transaction_count, "
    "gas_used, gas_limit FROM blocks WHERE chain_id = $1 ORDER BY number DESC LIMIT $2 OFFSET $3";

// The twelve columns must stay in the order writeBlockDetail passes its variables to Read, which
// binds them by position.
constexpr std::string_view kBlockByNumberSQL =
    "SELECT chain_id, number, hash, parent_hash, timestamp, timestamp_iso, miner, "
    "transaction_count, gas_used, gas_limit, size, logs_bloom FROM blocks "
    "WHERE chain_id = $1 AND number = $2";

// Same columns as by number, so writeBlockDetail serves both lookups unchanged.
constexpr std::string_view kBlockByHashSQL =
    "SELECT chain_id, number, hash, parent_hash, timestamp, timestamp_iso, miner, "
    "transaction_count, gas_used, gas_limit, size, logs_bloom FROM blocks "
    "WHERE chain_id = $1 AND hash = $2";

constexpr std::string_view kBlocksPrefix = "/api/v1/blocks/";

// Appends one list entry; false (and nothing appended) when the row cannot be read.
bool writeBlockListEntry(platform::json::Writer& out, const platform::pg::Row& row) {
  // Nine variables for the nine columns of kListBlocksSQL, bound by position; adding a column
  // means adding it here in the same place.
  int64_t chainID, number, txCount, gasUsed, gasLimit;
  std::string_view hash, miner;
  std::optional<std::string_view> timestampISO;
  platform::text::DateTime timestamp;
  // timestamp_iso may be NULL and is read as an optional; a failed Read of any column makes the
  // whole entry be skipped.
  if (!row.Read(chainID, number, hash, timestamp, timestampISO, miner, txCount, gasUsed, gasLimit).ok()) {
    return false;
  }
  // Keys are written in alphabetical order, not in the column order of the query.
  out.BeginObject()
      .Key("chain_id")
      .Int(chainID)
      .Key("gas_limit")
      .Int(gasLimit)
      .Key("gas_used")
      .Int(gasUsed)
      .Key("hash")
      .String(hash)
      .Key("miner")
      .String(miner)
      .Key("number")
      .Int(number)
      .Key("timestamp")
      .Time(timestamp);
  // A NULL timestamp_iso drops the key instead of writing null.
  if (timestampISO) out.Key("timestamp_iso").String(*timestampISO);
  out.Key("transaction_count").Int(txCount).EndObject();
  return true;
}

// Reads the twelve detail columns into a {"data": block} reply (texts are read in place:
// they are written before the rows go).
platform::Error writeBlockDetail(platform::json::Writer& out, const platform::pg::Row& row) {
  int64_t chainID, number, txCount, gasUsed, gasLimit, size;
  std::string_view hash, parentHash, miner;
  std::optional<std::string_view> timestampISO, logsBloom;
  platform::text::DateTime timestamp;
  if (platform::Error err = row.Read(chainID, number, hash, parentHash, timestamp, timestampISO, miner,
                                     txCount, gasUsed, gasLimit, size, logsBloom);
      !err.ok()) {
    return err;
  }
  out.BeginObject()
      .Key("data")
      .BeginObject()
      .Key("chain_id")
      .Int(chainID)
      .Key("gas_limit")
      .Int(gasLimit)
      .Key("gas_used")
      .Int(gasUsed)
      .Key("hash")
      .String(hash);
  // A NULL logs_bloom likewise omits the key.
  if (logsBloom) out.Key("logs_bloom").String(*logsBloom);
  out.Key("miner")
      .String(miner)
      .Key("number")
      .Int(number)
      .Key("parent_hash")
      .String(parentHash)
      .Key("size")
      .Int(size)
      .Key("timestamp")
      .Time(timestamp);
  if (timestampISO) out.Key("timestamp_iso").String(*timestampISO);
  out.Key("transaction_count").Int(txCount).EndObject().EndObject().Newline();
  return {};
}

}  // namespace

// readListPage writes its own error reply when it returns false, so the handler only has to stop.
void Server::handleListBlocks(ResponseWriter& w, Request& r) {
  ListPage list;
  if (!readListPage(w, r, list)) return;
  // The 10-second list deadline runs on a background context, so the query outlives a client that
  // disconnects.
  const auto ctx = dbDeadline(kListDeadline);
  writePagedRows(w, db_->Query(ctx, kListBlocksSQL, {chainID_, list.pageSize, list.offset}), list,
                 writeBlockListEntry);
}

void Server::handleBlockDetail(ResponseWriter& w, Request& r) {
  // detailPathPieces answers bad paths itself; only exactly three pieces with "hash" as the second
  // go to the hash lookup, and "hash" with any other count falls through to validateBlockNumber,
  // which refuses it.
  const auto found = detailPathPieces(w, r.path, kBlocksPrefix, "invalid block path", chainID_);
  if (!found) return;
  const auto& pieces = *found;
  if (pieces[1] == "hash" && pieces.size() == 3) {
    handleGetBlockByHash(w, r, std::string(pieces[2]));  // which refuses a malformed hash
    return;
  }
  auto number = validateBlockNumber(pieces[1]);
  if (!number.ok()) {
    writeValidationError(w, number.error());
    return;
  }
  handleGetBlockByNumber(w, r, *number);
}

void Server::handleGetBlockByNumber(ResponseWriter& w, Request&, int64_t blockNumber) {
  // Guards direct callers too; handleBlockDetail's validation is not the only way in.
  if (blockNumber < 0) {
    writeValidationError(w, ErrInvalidBlockNumber);
    return;
  }
  // A missing row or an unreadable column gives a plain-text 404 of "Block not found: " plus the
  // error text, under the 5-second detail deadline.
  serveDetail(w, *db_, kBlockByNumberSQL, {chainID_, blockNumber}, "Block not found: ", writeBlockDetail);
}

void Server::handleGetBlockByHash(ResponseWriter& w, Request&, const std::string& hash) {
  if (!isValidHash(hash)) {
    writeValidationError(w, ErrInvalidHash);
    return;
  }
  serveDetail(w, *db_, kBlockByHashSQL, {chainID_, hash}, "Block not found: ", writeBlockDetail);
}

}  // namespace rest
