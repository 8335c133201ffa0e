/*
 * Track-2 error replies go through the shared REST writer, arguments passed unchanged.
 */
#include "api/rest/errors.h"
#include "api/track2/server.h"

namespace track2 {

void writeError(platform::http::ResponseWriter& w, int statusCode, std::string_view code,
                std::string_view message) {
  rest::writeError(w, statusCode, code, message);
}

}  // namespace track2
