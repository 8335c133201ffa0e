#pragma once
// List rows are read in place: text columns are viewed in the result set rather than
// copied, since each list entry is encoded straight away.
#include <optional>
#include <string_view>

#include "platform/pg/pg.h"

namespace rest {

// A required text column; false when it is NULL.
inline bool textInPlace(const platform::pg::Row& row, int col, std::string_view& out) {
  if (row.IsNull(col)) return false;
  out = row.RawText(col);
  return true;
}

// A nullable text column: nothing for NULL.
inline std::optional<std::string_view> nullableTextInPlace(const platform::pg::Row& row, int col) {
  if (row.IsNull(col)) return std::nullopt;
  return row.RawText(col);
}

}  // namespace rest
