// The tiered route table: builds the track servers and registers their routes.
#include "api/middleware/auth.h"
#include "api/rest/server.h"

namespace rest {

void Server::SetupTrackRoutes(platform::http::ServeMux&, middleware::AuthMiddleware&) {
  // No track server is built yet.
}

}  // namespace rest
