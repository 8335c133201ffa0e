// Search by block number, transaction hash or address, chosen by the form of the text.
#include <optional>
#include <string>
#include <string_view>

#include "api/track2/server.h"
#include "platform/json/writer.h"
#include "platform/text/numparse.h"
#include "platform/text/unicode_case.h"

namespace track2 {

using platform::json::Object;

namespace {

constexpr std::string_view kBlockHashSQL = "SELECT hash FROM blocks WHERE chain_id = $1 AND number = $2";
constexpr std::string_view kTransactionHashSQL =
    "SELECT hash FROM transactions WHERE chain_id = $1 AND hash = $2";
constexpr std::string_view kAddressBalanceSQL =
    "SELECT COALESCE(SUM(balance), '0') FROM token_balances WHERE address = $1 AND chain_id = $2";

}  // namespace

void Server::HandleSearch(platform::http::ResponseWriter& w, platform::http::Request& r) {
  if (r.method != "GET") {
    writeError(w, 405, "method_not_allowed", "Method not allowed");
    return;
  }
  const std::string q = r.Query("q");
  if (q.empty()) {
    writeError(w, 400, "bad_request", "Query parameter 'q' is required");
    return;
  }
  // Only a lower-case "0x" is stripped before lower-casing; the bare digits decide the kind, and
  // "0x" is put back for the hash and address lookups.
  std::string_view bare = q;
  if (bare.starts_with("0x")) bare.remove_prefix(2);
  const std::string text = platform::text::ToLower(bare);

  // The first single-column text of a lookup, or nothing when it misses or fails.
  auto lookup = [&](std::string_view sql,
                    std::vector<platform::pg::Param> params) -> std::optional<std::string> {
    auto rows = db_->QueryRow(r.ctx, sql, params);
    std::string value;
    if (!rows.ok() || !rows->At(0).Read(value).ok()) return std::nullopt;
    return value;
  };

  std::string type;
  Object result;
  // Text that parses as an integer is searched as a block number before any hash or address check.
  if (const auto number = platform::text::ParseInt64(text)) {
    const auto hash = lookup(kBlockHashSQL, {chainID_, *number});
    if (!hash) {
      writeError(w, 404, "not_found", "No results found");
      return;
    }
    type = "block";
    result = Object{{"hash", *hash}, {"number", *number}};
  } else if (text.size() == 64 || text.size() == 40) {
    const std::string full = "0x" + text;
    if (const auto hash = lookup(kTransactionHashSQL, {chainID_, full})) {
      type = "transaction";
      result = Object{{"hash", *hash}};
    } else if (const auto balance = lookup(kAddressBalanceSQL, {full, chainID_})) {
      type = "address";
      result = Object{{"address", full}, {"balance", *balance}};
    } else {
      writeError(w, 404, "not_found", "No results found");
      return;
    }
  } else {
    // Any other text, such as digits of the wrong length, gets the same 404 as a miss.
    writeError(w, 404, "not_found", "No results found");
    return;
  }

  platform::http::WriteJson(
      w, 200,
      platform::json::Encode(Object{{"data", Object{{"result", std::move(result)}, {"type", type}}}}));
}

}  // namespace track2
