#include "api/track2/server.h"
#include "platform/json.h"

namespace track2 {

void writeError(platform::http::ResponseWriter& w, int statusCode, std::string_view code,
                std::string_view message) {
  using platform::json::Object;
  platform::http::WriteJson(
      w, statusCode,
      platform::json::Encode(Object{{"error", Object{{"code", code}, {"message", message}}}}));
}

}  // namespace track2
