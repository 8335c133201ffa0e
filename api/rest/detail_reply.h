#pragma once
// The detail reply of the core's single-row lookups (one block, one transaction):
// {"data": {...}} or a plain-text 404.
#include <string>
#include <string_view>
#include <vector>

#include "api/rest/db_deadline.h"
#include "platform/http/http.h"
#include "platform/json/writer.h"
#include "platform/pg/pg.h"

namespace rest {

// Writes the {"data": ...} reply of one row; an error when the row cannot be read.
using DetailWriter = platform::Error (*)(platform::json::Writer& out, const platform::pg::Row& row);

// Runs the single-row statement under the detail deadline and answers its first row as
// writeDetail writes it, or the plain-text 404 `notFound` + the error's text when the
// statement or the reading of its row failed (no row, a NULL column, the database gone).
inline void serveDetail(platform::http::ResponseWriter& w, platform::pg::Pool& db, std::string_view sql,
                        const std::vector<platform::pg::Param>& params, std::string_view notFound,
                        DetailWriter writeDetail) {
  const auto ctx = dbDeadline(kDetailDeadline);
  auto rows = db.QueryRow(ctx, sql, params);
  platform::json::Writer out;
  platform::Error err = rows.ok() ? writeDetail(out, rows->At(0)) : rows.error();
  if (!err.ok()) {
    platform::http::Error(w, std::string(notFound) + err.Message(), 404);
    return;
  }
  platform::http::WriteJson(w, 0, out.str());
}

}  // namespace rest
