#pragma once
// Security headers set on every response.
#include "platform/http/http.h"

namespace middleware {

class SecurityMiddleware {
 public:
  platform::http::Handler AddSecurityHeaders(platform::http::Handler next) const;
};

}  // namespace middleware
