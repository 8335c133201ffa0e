/*
 * Builds the {"error":{...}} envelope with a JSON writer, omitting "details" when empty, and
 * writeError always sends it with an empty details field, setting the content type before the
 * status.
 */
#include "api/rest/errors.h"

#include "platform/json/writer.h"

namespace rest {

std::string encodeErrorResponse(const ErrorResponse& resp) {
  platform::json::Writer out;
  out.BeginObject().Key("error").BeginObject();
  out.Key("code").String(resp.Error.Code);
  out.Key("message").String(resp.Error.Message);
  if (!resp.Error.Details.empty()) out.Key("details").String(resp.Error.Details);
  out.EndObject().EndObject().Newline();
  return out.Take();
}

void writeError(platform::http::ResponseWriter& w, int statusCode, std::string_view code,
                std::string_view message) {
  const std::string body =
      encodeErrorResponse(ErrorResponse{ErrorDetail{std::string(code), std::string(message), {}}});
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(statusCode);
  w.Write(body);
}

}  // namespace rest
