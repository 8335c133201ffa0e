// The address summary and the search that hands a query to the matching detail handler.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/rest/db_deadline.h"
#include "api/rest/path_pieces.h"
#include "api/rest/server.h"
#include "api/rest/validation.h"
#include "platform/json/writer.h"

namespace rest {

using platform::http::Request;
using platform::http::ResponseWriter;

namespace {

constexpr std::string_view kAddressTxCountSQL =
    "SELECT COUNT(*) FROM transactions WHERE chain_id = $1 AND (from_address = $2 OR to_address = $2)";
constexpr std::string_view kAddressTokenCountSQL =
    "SELECT COUNT(DISTINCT token_address) FROM token_transfers WHERE chain_id = $1 AND "
    "(from_address = $2 OR to_address = $2)";
constexpr std::string_view kAddressLabelSQL =
    "SELECT label FROM address_labels WHERE chain_id = $1 AND address = $2 AND "
    "label_type = 'public' LIMIT 1";
constexpr std::string_view kAddressTagsSQL =
    "SELECT tag FROM address_tags WHERE chain_id = $1 AND address = $2";
constexpr std::string_view kAddressIsContractSQL =
    "SELECT EXISTS(SELECT 1 FROM contracts WHERE chain_id = $1 AND address = $2)";

constexpr std::string_view kAddressesPrefix = "/api/v1/addresses/";

}  // namespace

void Server::handleAddressDetail(ResponseWriter& w, Request& r) {
  // When no pieces come back, this handler writes nothing further; pieces[1] is the address to
  // check.
  const auto found = detailPathPieces(w, r.path, kAddressesPrefix, "invalid address path", chainID_);
  if (!found) return;
  const auto& pieces = *found;
  if (!isValidAddress(pieces[1])) {
    writeValidationError(w, ErrInvalidAddress);
    return;
  }
  // The summary takes the path's address alone; the request's own query plays no part.
  handleGetAddress(w, r, std::string(pieces[1]));
}

// This handler is reached both from the detail path and from the search, so it checks the method
// itself.
void Server::handleGetAddress(ResponseWriter& w, Request& r, const std::string& address) {
  if (r.method != "GET") {
    platform::http::Error(w, "Method not allowed", 405);
    return;
  }
  // One deadline context serves all five statements, and all five take the same parameters: $1 is
  // the chain id, $2 the address.
  const auto ctx = dbDeadline(kListDeadline);
  const std::vector<platform::pg::Param> params{chainID_, address};

  // Only the transaction count can fail the request; the other facts fall back to
  // "nothing known" when their statement fails.
  int64_t txCount = 0;
  {
    auto rows = db_->QueryRow(ctx, kAddressTxCountSQL, params);
    // Either a failed query or an unreadable count ends with a 500 that includes the database
    // message.
    platform::Error err = rows.ok() ? rows->At(0).Read(txCount) : rows.error();
    if (!err.ok()) {
      platform::http::Error(w, "Database error: " + err.Message(), 500);
      return;
    }
  }
  int64_t tokenCount = 0;
  if (auto rows = db_->QueryRow(ctx, kAddressTokenCountSQL, params); rows.ok()) {
    // A failed read restores 0, whatever Read may have left in tokenCount.
    if (!rows->At(0).Read(tokenCount).ok()) tokenCount = 0;
  }
  std::optional<std::string> label;
  if (auto rows = db_->QueryRow(ctx, kAddressLabelSQL, params); rows.ok()) {
    // No matching row makes the query fail and leaves label empty, and the "label" key is then
    // omitted rather than written as null.
    if (!rows->At(0).Read(label).ok()) label.reset();
  }
  std::vector<std::string> tags;
  if (auto rows = db_->Query(ctx, kAddressTagsSQL, params); rows.ok()) {
    tags.reserve(rows->Size());
    for (int i = 0; i < rows->Size(); ++i) {
      std::string tag;
      // Unreadable tags are dropped one by one; the rest are kept.
      if (rows->At(i).Read(tag).ok()) tags.push_back(std::move(tag));
    }
  }
  bool isContract = false;
  // EXISTS yields one row either way, true or false.
  if (auto rows = db_->QueryRow(ctx, kAddressIsContractSQL, params); rows.ok()) {
    if (!rows->At(0).Read(isContract).ok()) isContract = false;
  }

  platform::json::Writer out;
  // Keys are written in alphabetical order; balance is always the text "0" here.
  out.BeginObject()
      .Key("data")
      .BeginObject()
      .Key("address")
      .String(address)
      .Key("balance")
      .String("0")
      .Key("chain_id")
      .Int(chainID_)
      .Key("is_contract")
      .Bool(isContract);
  if (label) out.Key("label").String(*label);
  out.Key("tags").BeginArray();
  for (const auto& tag : tags) out.String(tag);
  out.EndArray()
      .Key("token_count")
      .Int(tokenCount)
      .Key("transaction_count")
      .Int(txCount)
      .EndObject()
      .EndObject()
      .Newline();
  platform::http::WriteJson(w, 0, out.str());
}

void Server::handleSearch(ResponseWriter& w, Request& r) {
  if (r.method != "GET") {
    platform::http::Error(w, "Method not allowed", 405);
    return;
  }
  const std::string q = r.Query("q");
  if (q.empty()) {
    writeValidationError(w, platform::Error::New("search query required"));
    return;
  }
  auto query = validateSearchQuery(q);
  if (!query.ok()) {
    writeValidationError(w, query.error());
    return;
  }
  // validateSearchQuery gives the kind and the value to look up; a block kind still goes through
  // validateBlockNumber before the block handler.
  const auto& [searchType, value] = *query;
  if (searchType == "block") {
    auto number = validateBlockNumber(value);
    if (!number.ok()) {
      writeValidationError(w, number.error());
      return;
    }
    handleGetBlockByNumber(w, r, *number);
  } else if (searchType == "address") {
    // handleGetAddress repeats the method check, which passes here because the method was already
    // GET.
    handleGetAddress(w, r, value);
  } else {
    handleGetTransactionByHash(w, r, value);
  }
}

}  // namespace rest
