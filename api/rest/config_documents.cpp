// The built-in network list and token list, written from memory unchanged.
#include <string_view>

#include "api/rest/config_documents.h"
#include "api/rest/server.h"

namespace rest {

using platform::http::Request;
using platform::http::ResponseWriter;

namespace {

// Non-GET requests get a plain-text 405 with an Allow header; for GET the headers are set before
// Write, and the cache header lets clients reuse the document for 3600 seconds, one hour.
void serveDocument(ResponseWriter& w, const Request& r, std::string_view document) {
  if (r.method != "GET") {
    w.Header().Set("Allow", "GET");
    platform::http::Error(w, "method not allowed", 405);
    return;
  }
  auto& h = w.Header();
  h.Set("Content-Type", "application/json");
  h.Set("Cache-Control", "public, max-age=3600");
  w.Write(document);
}

}  // namespace

void Server::handleConfigNetworks(ResponseWriter& w, Request& r) {
  serveDocument(w, r, dualChainNetworksJSON);
}

void Server::handleConfigTokenList(ResponseWriter& w, Request& r) {
  serveDocument(w, r, dualChainTokenListJSON);
}

}  // namespace rest
