// Core chain-data handlers that are not served yet answer as an unknown path would.
#include "api/rest/server.h"

namespace rest {
namespace {
// Status and body are fixed and nothing is read from the request, so every handler below replies
// the same whatever the method, query or path suffix.
void notYet(platform::http::ResponseWriter& w) { platform::http::Error(w, "404 page not found", 404); }
}  // namespace

using platform::http::Request;
using platform::http::ResponseWriter;

// SetupRoutes binds the bare list path to this one and the trailing-slash detail path to the next,
// so every block request gets this 404.
void Server::handleListBlocks(ResponseWriter& w, Request&) { notYet(w); }
void Server::handleBlockDetail(ResponseWriter& w, Request&) { notYet(w); }
void Server::handleGetBlockByNumber(ResponseWriter& w, Request&, int64_t) { notYet(w); }
void Server::handleGetBlockByHash(ResponseWriter& w, Request&, const std::string&) { notYet(w); }
void Server::handleListTransactions(ResponseWriter& w, Request&) { notYet(w); }
void Server::handleTransactionDetail(ResponseWriter& w, Request&) { notYet(w); }
void Server::handleGetTransactionByHash(ResponseWriter& w, Request&, const std::string&) { notYet(w); }
void Server::handleAddressDetail(ResponseWriter& w, Request&) { notYet(w); }
void Server::handleGetAddress(ResponseWriter& w, Request&, const std::string&) { notYet(w); }
void Server::handleSearch(ResponseWriter& w, Request&) { notYet(w); }
void Server::handleStats(ResponseWriter& w, Request&) { notYet(w); }
void Server::handleEtherscanAPI(ResponseWriter& w, Request&) { notYet(w); }
// This route, the token-list route and /api/v1/features are in kAnsweredAtOnce, so the server
// schedules them as needing neither the database nor the node.
void Server::handleConfigNetworks(ResponseWriter& w, Request&) { notYet(w); }
void Server::handleConfigTokenList(ResponseWriter& w, Request&) { notYet(w); }

}  // namespace rest
