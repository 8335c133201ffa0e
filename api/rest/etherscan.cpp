// The "module"/"action" endpoint in the style of the Etherscan API: module "block" with
// the latest block number and one block by number or tag.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/rest/db_deadline.h"
#include "api/rest/server.h"
#include "platform/json/writer.h"
#include "platform/text/numparse.h"

namespace rest {

using platform::http::Request;
using platform::http::ResponseWriter;

namespace {

// With no blocks for the chain, MAX yields one NULL row; reading it into an int64 fails, so the
// callers answer their error form.
constexpr std::string_view kMaxBlockNumberSQL = "SELECT MAX(number) FROM blocks WHERE chain_id = $1";
constexpr std::string_view kEtherscanBlockSQL =
    "SELECT hash, parent_hash, timestamp, miner, transaction_count, gas_used, gas_limit "
    "FROM blocks WHERE chain_id = $1 AND number = $2";
// Ordered by transaction_index, so the hashes appear in their order within the block.
constexpr std::string_view kBlockTransactionHashesSQL =
    "SELECT hash FROM transactions WHERE chain_id = $1 AND block_number = $2 "
    "ORDER BY transaction_index";

// One envelope: "status", "message", "result" in that order.
void writeEnvelope(ResponseWriter& w, int status, std::string_view ok, std::string_view message,
                   const std::optional<std::string>& resultText = std::nullopt) {
  // "status" and "message" are JSON strings; "result" is a string, or null when none is given.
  platform::json::Writer out;
  out.BeginObject().Key("status").String(ok).Key("message").String(message).Key("result");
  if (resultText) {
    out.String(*resultText);
  } else {
    out.Null();
  }
  out.EndObject().Newline();
  platform::http::WriteJson(w, status, out.str());
}

// The HTTP status stays 200; the failure shows only as status "0" in the body.
void writeFailure(ResponseWriter& w, std::string_view message) {
  writeEnvelope(w, 200, "0", message);
}

// The block number a tag other than "latest" names: "0x" and a base-16 integer, or a
// base-10 integer.
std::optional<int64_t> parseTag(std::string_view tag) {
  // Only a lowercase "0x" counts as hex, so "0x10" gives 16 while "0X10" goes to the base-10
  // parser; "16" also gives 16.
  if (tag.starts_with("0x")) {
    auto n = platform::text::ParseHexInt64(tag.substr(2));
    return n.ok() ? std::optional<int64_t>(*n) : std::nullopt;
  }
  return platform::text::ParseInt64(tag);
}

}  // namespace

// True only for GET with module "block" and a non-empty action, including actions
// handleEtherscanAPI later refuses without querying.
bool Server::etherscanReadsDatabase(const Request& r) {
  return r.method == "GET" && r.Query("module") == "block" && !r.Query("action").empty();
}

void Server::handleEtherscanAPI(ResponseWriter& w, Request& r) {
  if (r.method != "GET") {
    platform::http::Error(w, "Method not allowed", 405);
    return;
  }
  const std::string module = r.Query("module");
  const std::string action = r.Query("action");
  if (module.empty() || action.empty()) {
    // Missing parameters are the one case answered with HTTP 400 instead of 200.
    writeEnvelope(w, 400, "0", "Params 'module' and 'action' are required parameters");
    return;
  }
  // One deadline covers all the statements below together, up to three per request.
  const auto ctx = dbDeadline(kListDeadline);
  if (module != "block") {
    writeFailure(w, "Invalid module");
    return;
  }

  if (action == "eth_block_number") {
    int64_t latest = 0;
    auto rows = db_->QueryRow(ctx, kMaxBlockNumberSQL, {chainID_});
    if (!rows.ok() || !rows->At(0).Read(latest).ok()) {
      // On failure the result is the string "0x0" rather than null.
      writeEnvelope(w, 200, "0", "Error", std::string("0x0"));
      return;
    }
    writeEnvelope(w, 200, "1", "OK", platform::text::FormatHexInt64(latest));
    return;
  }
  if (action != "eth_get_block_by_number") {
    writeFailure(w, "Invalid action");
    return;
  }

  // "boolean" is accepted but changes nothing: "transactions" always lists hashes.
  const std::string tag = r.Query("tag");
  int64_t number = 0;
  // "latest" resolves through the MAX query; a failed statement or an empty table answers "Error".
  if (tag == "latest") {
    auto rows = db_->QueryRow(ctx, kMaxBlockNumberSQL, {chainID_});
    if (!rows.ok() || !rows->At(0).Read(number).ok()) {
      writeFailure(w, "Error");
      return;
    }
  } else if (auto parsed = parseTag(tag)) {
    number = *parsed;
  } else {
    writeFailure(w, "Invalid block number");
    return;
  }

  std::string hash, parentHash, miner;
  platform::text::DateTime timestamp;
  int64_t txCount, gasUsed, gasLimit;
  {
    // No row, a failed statement and an unreadable column all answer the same "Block not found".
    auto rows = db_->QueryRow(ctx, kEtherscanBlockSQL, {chainID_, number});
    if (!rows.ok()) {
      writeFailure(w, "Block not found");
      return;
    }
    if (!rows->At(0).Read(hash, parentHash, timestamp, miner, txCount, gasUsed, gasLimit).ok()) {
      writeFailure(w, "Block not found");
      return;
    }
  }
  // Absent (null) when the statement fails or the block has no transaction rows.
  std::vector<std::string> txHashes;
  // A failed statement leaves the list empty, and rows that fail to read are skipped, so the list
  // can be shorter than transactionCount.
  if (auto rows = db_->Query(ctx, kBlockTransactionHashesSQL, {chainID_, number}); rows.ok()) {
    txHashes.reserve(rows->Size());
    for (int i = 0; i < rows->Size(); ++i) {
      std::string txHash;
      if (rows->At(i).Read(txHash).ok()) txHashes.push_back(std::move(txHash));
    }
  }

  platform::json::Writer out;
  // Every numeric field is hex text; the timestamp is sent as Unix seconds in hex.
  out.BeginObject()
      .Key("status")
      .String("1")
      .Key("message")
      .String("OK")
      .Key("result")
      .BeginObject()
      .Key("gasLimit")
      .String(platform::text::FormatHexInt64(gasLimit))
      .Key("gasUsed")
      .String(platform::text::FormatHexInt64(gasUsed))
      .Key("hash")
      .String(hash)
      .Key("miner")
      .String(miner)
      .Key("number")
      .String(platform::text::FormatHexInt64(number))
      .Key("parentHash")
      .String(parentHash)
      .Key("timestamp")
      .String(platform::text::FormatHexInt64(timestamp.unixSeconds))
      .Key("transactionCount")
      .String(platform::text::FormatHexInt64(txCount))
      .Key("transactions");
  // An empty list is written as null, not [], so a block without transaction rows shows
  // "transactions": null.
  if (txHashes.empty()) {
    out.Null();
  } else {
    out.BeginArray();
    for (const auto& txHash : txHashes) out.String(txHash);
    out.EndArray();
  }
  out.EndObject().EndObject().Newline();
  platform::http::WriteJson(w, 200, out.str());
}

}  // namespace rest
