#pragma once
// Date-time texts as the server writes them with DateStyle=ISO.
#include <string_view>

#include "platform/text/timetext.h"

namespace platform::pg {

enum class DateTimeKind {
  Date,         // "2024-01-02": midnight UTC
  Timestamp,    // "2024-01-02 03:04:05.123456": that wall-clock time in UTC
  TimestampTz,  // "2024-01-02 03:04:05.5+01" (offset may carry minutes and seconds):
                // the instant, expressed in the local zone
};

// False when the text is not such a value (also "infinity" and out-of-range fields).
bool ParseDateTime(std::string_view text, DateTimeKind kind, text::DateTime& out);

}  // namespace platform::pg
