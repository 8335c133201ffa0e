#pragma once
// The paged list reply of the core lists:
// {"data":[...],"meta":{"pagination":{"page":n,"page_size":n}}}
#include <cstdint>

#include "api/rest/validation.h"
#include "platform/http/http.h"
#include "platform/json/writer.h"
#include "platform/pg/pg.h"

namespace rest {

// offset = (page - 1) * pageSize; false when it does not fit in a signed 64-bit integer.
inline bool pageOffset(int64_t page, int64_t pageSize, int64_t& offset) {
  return !__builtin_mul_overflow(page - 1, pageSize, &offset);
}

struct ListPage {
  int64_t page = 0;
  int64_t pageSize = 0;
  int64_t offset = 0;
};

// The common start of the two core lists: the GET-only method check, then page and page
// size validated and turned into an offset. Writes the error reply and returns false when
// the request is refused.
inline bool readListPage(platform::http::ResponseWriter& w, const platform::http::Request& r, ListPage& out) {
  if (r.method != "GET") {
    platform::http::Error(w, "Method not allowed", 405);
    return false;
  }
  auto pagination = validatePagination(r.Query("page"), r.Query("page_size"));
  if (!pagination.ok()) {
    writeValidationError(w, pagination.error());
    return false;
  }
  out.page = pagination->page;
  out.pageSize = pagination->pageSize;
  if (!pageOffset(out.page, out.pageSize, out.offset)) {
    writeValidationError(w, platform::Error::New("invalid page number"));
    return false;
  }
  return true;
}

// Answers a list statement's outcome: 500 "Database error: ..." when it failed, else the
// paged reply with one entry per row that writeEntry could read (it appends nothing and
// returns false for a row it cannot read).
template <class WriteEntry>
void writePagedRows(platform::http::ResponseWriter& w, const platform::Result<platform::pg::Rows>& rows,
                    const ListPage& list, WriteEntry writeEntry) {
  if (!rows.ok()) {
    platform::http::Error(w, "Database error: " + rows.error().Message(), 500);
    return;
  }
  platform::json::Writer out;
  out.BeginObject().Key("data").BeginArray();
  for (int i = 0; i < rows->Size(); ++i) writeEntry(out, rows->At(i));
  out.EndArray()
      .Key("meta")
      .BeginObject()
      .Key("pagination")
      .BeginObject()
      .Key("page")
      .Int(list.page)
      .Key("page_size")
      .Int(list.pageSize)
      .EndObject()
      .EndObject()
      .EndObject()
      .Newline();
  platform::http::WriteJson(w, 0, out.str());
}

}  // namespace rest
