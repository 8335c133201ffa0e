#include "api/middleware/security.h"

#include <string_view>
#include <utility>

namespace middleware {
namespace {

// Scripts may come from three public CDNs; the explorer front end talks to its own site
// and to the chain node on the private network (HTTP and WebSocket).
constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; "
    "script-src 'self' 'unsafe-inline' 'unsafe-eval' https://cdn.jsdelivr.net https://unpkg.com "
    "https://cdnjs.cloudflare.com; "
    "style-src 'self' 'unsafe-inline' https://cdnjs.cloudflare.com; "
    "font-src 'self' https://cdnjs.cloudflare.com; "
    "img-src 'self' data: https:; "
    "connect-src 'self' https://explorer.tarnwick.io http://10.20.0.10:8545 ws://10.20.0.10:8546;";

}  // namespace

platform::http::Handler SecurityMiddleware::AddSecurityHeaders(platform::http::Handler next) const {
  return [next = std::move(next)](platform::http::ResponseWriter& w, platform::http::Request& r) {
    auto& h = w.Header();
    h.Set("Content-Security-Policy", kContentSecurityPolicy);
    h.Set("X-Frame-Options", "DENY");
    h.Set("X-Content-Type-Options", "nosniff");
    h.Set("X-XSS-Protection", "1; mode=block");
    h.Set("Strict-Transport-Security", "max-age=31536000; includeSubDomains");
    h.Set("Referrer-Policy", "strict-origin-when-cross-origin");
    h.Set("Permissions-Policy", "geolocation=(), microphone=(), camera=()");
    next(w, r);
  };
}

}  // namespace middleware
