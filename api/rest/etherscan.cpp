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

constexpr std::string_view kMaxBlockNumberSQL = "SELECT MAX(number) FROM blocks WHERE chain_id = $1";
constexpr std::string_view kEtherscanBlockSQL =
    "SELECT hash, parent_hash, timestamp, miner, transaction_count, gas_used, gas_limit "
    "FROM blocks WHERE chain_id = $1 AND number = $2";
constexpr std::string_view kBlockTransactionHashesSQL =
    "SELECT hash FROM transactions WHERE chain_id = $1 AND block_number = $2 "
    "ORDER BY transaction_index";

// "0x" and the value in lower-case hexadecimal without leading zeros; a negative value
// keeps its sign after the prefix ("0x-1b4").
std::string hexQuantity(int64_t v) {
  static constexpr char kDigits[] = "0123456789abcdef";
  uint64_t magnitude = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  char buf[20];
  int n = 0;
  do {
    buf[n++] = kDigits[magnitude & 0xf];
    magnitude >>= 4;
  } while (magnitude != 0);
  std::string out = v < 0 ? "0x-" : "0x";
  while (n > 0) out.push_back(buf[--n]);
  return out;
}

// One envelope: "status", "message", "result" in that order.
void writeEnvelope(ResponseWriter& w, int status, std::string_view ok, std::string_view message,
                   const std::optional<std::string>& resultText = std::nullopt) {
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

void writeFailure(ResponseWriter& w, std::string_view message) {
  writeEnvelope(w, 200, "0", message);
}

// A signed 64-bit integer in base 16: an optional sign, then hexadecimal digits of either
// case, nothing else.
std::optional<int64_t> parseHexInt64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  uint64_t magnitude = 0;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    if (magnitude > (UINT64_MAX >> 4)) return std::nullopt;
    magnitude = magnitude << 4 | static_cast<uint64_t>(digit);
  }
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (magnitude > limit) return std::nullopt;
  return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

// The block number a tag other than "latest" names: "0x" and a base-16 integer, or a
// base-10 integer.
std::optional<int64_t> parseTag(std::string_view tag) {
  if (tag.size() > 2 && tag.substr(0, 2) == "0x") return parseHexInt64(tag.substr(2));
  return platform::text::ParseInt64(tag);
}

}  // namespace

void Server::handleEtherscanAPI(ResponseWriter& w, Request& r) {
  if (r.method != "GET") {
    platform::http::Error(w, "Method not allowed", 405);
    return;
  }
  const std::string module = r.Query("module");
  const std::string action = r.Query("action");
  if (module.empty() || action.empty()) {
    writeEnvelope(w, 400, "0", "Params 'module' and 'action' are required parameters");
    return;
  }
  const auto ctx = dbDeadline(kListDeadline);
  if (module != "block") {
    writeFailure(w, "Invalid module");
    return;
  }

  if (action == "eth_block_number") {
    int64_t latest = 0;
    auto rows = db_->QueryRow(ctx, kMaxBlockNumberSQL, {chainID_});
    if (!rows.ok() || !rows->At(0).Read(latest).ok()) {
      writeEnvelope(w, 200, "0", "Error", std::string("0x0"));
      return;
    }
    writeEnvelope(w, 200, "1", "OK", hexQuantity(latest));
    return;
  }
  if (action != "eth_get_block_by_number") {
    writeFailure(w, "Invalid action");
    return;
  }

  // "boolean" is accepted but changes nothing: "transactions" always lists hashes.
  const std::string tag = r.Query("tag");
  int64_t number = 0;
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
  if (auto rows = db_->Query(ctx, kBlockTransactionHashesSQL, {chainID_, number}); rows.ok()) {
    txHashes.reserve(rows->Size());
    for (int i = 0; i < rows->Size(); ++i) {
      std::string txHash;
      if (rows->At(i).Read(txHash).ok()) txHashes.push_back(std::move(txHash));
    }
  }

  platform::json::Writer out;
  out.BeginObject().Key("status").String("1").Key("message").String("OK").Key("result")
      .BeginObject()
      .Key("gasLimit").String(hexQuantity(gasLimit))
      .Key("gasUsed").String(hexQuantity(gasUsed))
      .Key("hash").String(hash)
      .Key("miner").String(miner)
      .Key("number").String(hexQuantity(number))
      .Key("parentHash").String(parentHash)
      .Key("timestamp").String(hexQuantity(timestamp.unixSeconds))
      .Key("transactionCount").String(hexQuantity(txCount))
      .Key("transactions");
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
