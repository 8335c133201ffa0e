#pragma once
// A statement built from the filters a caller gives, with its positional parameters.
#include <string>
#include <vector>

#include "platform/pg/pg.h"
#include "platform/text/timetext.h"

namespace analytics {

struct Statement {
  std::string sql;
  std::vector<platform::pg::Param> params;
};

// A date-time parameter: the instant as RFC 3339 text in UTC, so that it means the same
// instant whether the column keeps a zone or holds UTC wall-clock times.
inline platform::pg::Param timeParam(const platform::text::DateTime& t) {
  return platform::pg::Param(
      platform::text::FormatRFC3339Nano(platform::text::DateTime{t.unixSeconds, t.nanos, 0}));
}

}  // namespace analytics
