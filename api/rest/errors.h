#pragma once
// The JSON error envelope in its typed form: {"error":{"code":...,"message":...}}.
#include <string>
#include <string_view>

#include "platform/http/http.h"

namespace rest {

struct ErrorDetail {
  std::string Code;     // "code"
  std::string Message;  // "message"
  std::string Details;  // "details", left out when empty
};

struct ErrorResponse {
  ErrorDetail Error;  // "error"
};

// The envelope as one JSON document followed by a newline.
std::string encodeErrorResponse(const ErrorResponse& resp);

// Writes the envelope with "Content-Type: application/json" and the given status.
// A failure to write the body is ignored (the client may have gone away).
void writeError(platform::http::ResponseWriter& w, int statusCode, std::string_view code,
                std::string_view message);

}  // namespace rest
