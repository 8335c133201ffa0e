#include "api/middleware/auth.h"

namespace middleware {

platform::http::Handler AuthMiddleware::OptionalAuth(platform::http::Handler next) {
  // Identity is not established yet: every request passes through unchanged.
  return next;
}

}  // namespace middleware
