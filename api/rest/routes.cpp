// The core route table.
#include "api/rest/server.h"

namespace rest {

void Server::SetupRoutes(platform::http::ServeMux& mux) {
  using platform::http::Request;
  using platform::http::ResponseWriter;
  // Adapts a member-function pointer to the mux's handler type; the lambda captures this, so the
  // Server must outlive the mux.
  auto bind = [this](void (Server::*handler)(ResponseWriter&, Request&)) {
    return [this, handler](ResponseWriter& w, Request& r) { (this->*handler)(w, r); };
  };
  mux.Handle("/api/v1/blocks", bind(&Server::handleListBlocks));
  mux.Handle("/api/v1/blocks/", bind(&Server::handleBlockDetail));
  // The bare path serves the list and the trailing-slash path serves one item;
  // handleTransactionDetail strips the prefix and reads the chain id and hash from the rest.
  mux.Handle("/api/v1/transactions", bind(&Server::handleListTransactions));
  mux.Handle("/api/v1/transactions/", bind(&Server::handleTransactionDetail));
  mux.Handle("/api/v1/addresses/", bind(&Server::handleAddressDetail));
  mux.Handle("/api/v1/search", bind(&Server::handleSearch));
  mux.Handle("/api/v2/stats", bind(&Server::handleStats));
  // BuildHandler looks this pattern up again to set apiRoot_, which AnswersAtOnce compares matched
  // routes against.
  mux.Handle("/api", bind(&Server::handleEtherscanAPI));
  mux.Handle("/health", bind(&Server::handleHealth));
  mux.Handle("/api/config/networks", bind(&Server::handleConfigNetworks));
  mux.Handle("/api/config/token-list", bind(&Server::handleConfigTokenList));
  mux.Handle("/api/v1/features", bind(&Server::handleFeatures));
  mux.Handle("/api/v1/auth/nonce", bind(&Server::handleAuthNonce));
  mux.Handle("/api/v1/auth/wallet", bind(&Server::handleAuthWallet));
}

}  // namespace rest
