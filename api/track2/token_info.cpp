// A token contract's activity over the last 24 hours.
#include <string>
#include <string_view>

#include "api/track2/server.h"
#include "platform/json/writer.h"
#include "platform/text/unicode_case.h"

namespace track2 {

namespace {

// Stripped from the path to leave the contract.
constexpr std::string_view kTokenPrefix = "/api/v1/track2/token/";

// Only transfers stamped within 24 hours of the database's NOW() count, for $1 contract and $2
// chain ID.
constexpr std::string_view kTokenActivitySQL =
    "\n\t\tSELECT \n\t\t\tCOUNT(DISTINCT from_address) + COUNT(DISTINCT to_address) as holders,"
    "\n\t\t\tCOUNT(*) as transfers_24h,\n\t\t\tSUM(value) as volume_24h\n\t\tFROM token_transfers"
    "\n\t\tWHERE token_contract = $1 AND chain_id = $2"
    "\n\t\t\tAND timestamp >= NOW() - INTERVAL '24 hours'\n\t";

}  // namespace

void Server::HandleTokenInfo(platform::http::ResponseWriter& w, platform::http::Request& r) {
  if (r.method != "GET") {
    writeError(w, 405, "method_not_allowed", "Method not allowed");
    return;
  }
  // Everything after the prefix is the contract, lower-cased; a path without the prefix is used
  // whole.
  std::string_view rest = r.path;
  if (rest.starts_with(kTokenPrefix)) rest.remove_prefix(kTokenPrefix.size());
  const std::string contract = platform::text::ToLower(rest);

  // No transfer in the window leaves the sum NULL, which reads as no such token.
  auto rows = db_->QueryRow(r.ctx, kTokenActivitySQL, {contract, chainID_});
  int64_t holders = 0;
  int64_t transfers = 0;
  std::string volume;
  // A query error and a row that does not read are both answered 404, never 500.
  if (!rows.ok() || !rows->At(0).Read(holders, transfers, volume).ok()) {
    writeError(w, 404, "not_found", "Token not found");
    return;
  }

  using platform::json::Object;
  // The volume is sent as the text read from the sum, while holders and transfers are sent as
  // integers.
  platform::http::WriteJson(
      w, 200,
      platform::json::Encode(Object{{"data", Object{{"contract", contract},
                                                    {"holders", holders},
                                                    {"transfers_24h", transfers},
                                                    {"volume_24h", std::move(volume)}}}}));
}

}  // namespace track2
