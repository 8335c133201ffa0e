#pragma once
// A statement built from the filters a caller gives: fixed SQL fragments, with every value
// travelling as a positional parameter numbered in the order the filters are added.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/pg/pg.h"
#include "platform/text/timetext.h"

namespace platform::pg {

struct Statement {
  std::string sql;
  std::vector<Param> params;

  // Appends a fragment that ends in "$" and the number the value takes:
  // Add(" AND to_address = $", to) appends " AND to_address = $2" when `to` is the second.
  void Add(std::string_view fragment, Param value) {
    params.push_back(std::move(value));
    sql.append(fragment).append(std::to_string(params.size()));
  }
};

// A date-time parameter: the instant as RFC 3339 text in UTC, so that it means the same
// instant whether the column keeps a zone or holds UTC wall-clock times.
inline Param TimeParam(const text::DateTime& t) {
  return Param(text::FormatRFC3339Nano(text::DateTime{t.unixSeconds, t.nanos, 0}));
}

}  // namespace platform::pg
