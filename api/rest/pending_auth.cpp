// Sign-in and feature handlers that are not served yet answer as an unknown path would.
#include "api/rest/server.h"

namespace rest {

using platform::http::Request;
using platform::http::ResponseWriter;

void Server::handleFeatures(ResponseWriter& w, Request&) { platform::http::Error(w, "404 page not found", 404); }
void Server::handleAuthNonce(ResponseWriter& w, Request&) { platform::http::Error(w, "404 page not found", 404); }
void Server::handleAuthWallet(ResponseWriter& w, Request&) { platform::http::Error(w, "404 page not found", 404); }

}  // namespace rest
