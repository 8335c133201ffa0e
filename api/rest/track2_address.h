#pragma once
// Dispatch of "/api/v1/track2/address/{address}/{sub-path}" to the track-2 handlers.
#include "api/track2/server.h"
#include "platform/http/http.h"

namespace rest {

// Calls the track-2 handler named by the second path segment ("txs", "tokens",
// "internal-txs"); any other path is answered 404.
void handleTrack2Address(track2::Server& server, platform::http::ResponseWriter& w,
                         platform::http::Request& r);

}  // namespace rest
