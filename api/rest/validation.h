#pragma once
// Input checks of the core endpoints and the validation form of the error envelope.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/http/http.h"
#include "platform/result.h"

namespace rest {

// Shared error values: their texts are the messages of the validation replies.
inline const platform::Error ErrInvalidAddress = platform::Error::New("invalid address format");
inline const platform::Error ErrInvalidHash = platform::Error::New("invalid hash format");
inline const platform::Error ErrInvalidBlockNumber = platform::Error::New("invalid block number");

// "0x" and 64 hexadecimal digits (either case).
bool isValidHash(std::string_view hash);
// "0x" and 40 hexadecimal digits (either case; no checksum test).
bool isValidAddress(std::string_view address);

// A non-negative decimal block number, else ErrInvalidBlockNumber.
platform::Result<int64_t> validateBlockNumber(std::string_view blockStr);

// Nothing when chainIDStr is a decimal integer equal to expectedChainID.
platform::Error validateChainID(std::string_view chainIDStr, int64_t expectedChainID);

struct Pagination {
  int64_t page = 0;
  int64_t pageSize = 0;
};
// Page (default 1, at least 1) and page size (default 20, at least 1, at most 100).
platform::Result<Pagination> validatePagination(std::string_view pageStr, std::string_view pageSizeStr);

struct SearchQuery {
  std::string searchType;  // "block", "address" or "transaction"
  std::string value;       // the query without surrounding white space
};
platform::Result<SearchQuery> validateSearchQuery(std::string_view query);

// Removes leading and trailing Unicode white space.
std::string_view trimSpace(std::string_view s);

// {"error":{"code":"VALIDATION_ERROR","message":...}} and a newline.
std::string validationErrorBody(std::string_view message);
// Writes the validation envelope with status 400 and the error's text as the message.
void writeValidationError(platform::http::ResponseWriter& w, const platform::Error& err);

}  // namespace rest
