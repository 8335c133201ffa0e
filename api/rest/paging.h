#pragma once
// The paged list reply of the core lists:
// {"data":[...],"meta":{"pagination":{"page":n,"page_size":n}}}
#include <cstdint>

#include "platform/json.h"

namespace rest {

// offset = (page - 1) * pageSize; false when it does not fit in a signed 64-bit integer.
inline bool pageOffset(int64_t page, int64_t pageSize, int64_t& offset) {
  return !__builtin_mul_overflow(page - 1, pageSize, &offset);
}

inline void beginPagedReply(platform::json::Writer& out) {
  out.BeginObject().Key("data").BeginArray();
}

inline void endPagedReply(platform::json::Writer& out, int64_t page, int64_t pageSize) {
  out.EndArray()
      .Key("meta").BeginObject()
      .Key("pagination").BeginObject()
      .Key("page").Int(page)
      .Key("page_size").Int(pageSize)
      .EndObject()
      .EndObject()
      .EndObject()
      .Newline();
}

}  // namespace rest
