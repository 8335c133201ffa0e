#pragma once
// The core server object: the database pool, the chain id and the sign-in service, with
// the core handlers, the route tables and the middleware stages.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "auth/wallet_auth.h"
#include "platform/error.h"
#include "platform/http/http.h"
#include "platform/http/router.h"
#include "platform/pg/pg.h"

namespace middleware {
class AuthMiddleware;
}

namespace rest {

class Server {
 public:
  Server(std::shared_ptr<platform::pg::Pool> db, int64_t chainID,
         std::shared_ptr<auth::WalletAuth> walletAuth, std::string jwtSecret);

  // Registers the routes, writes the start-up lines and serves on ":" + port with at most
  // `maxConnections` client connections at once, removing expired sign-in nonces in the
  // background meanwhile. Returns only when the listener fails.
  platform::Error Start(int64_t port, std::size_t maxConnections);
  // Builds the router and the middleware chain around it (what Start serves).
  platform::http::Handler BuildHandler();
  // After BuildHandler: whether the request is answered without the database or the node
  // (documents, the feature list, the API root's refusals, CORS preflights, 404s), so that
  // it never waits behind requests that use them.
  bool AnswersAtOnce(const platform::http::Request& r) const;

  void SetupRoutes(platform::http::ServeMux& mux);
  void SetupTrackRoutes(platform::http::ServeMux& mux, middleware::AuthMiddleware& authMiddleware);

  int64_t chainID() const { return chainID_; }

  // Whether an /api request asks for something from the database (else it is refused
  // without it).
  static bool etherscanReadsDatabase(const platform::http::Request& r);

  // Middleware stages.
  platform::http::Handler addMiddleware(platform::http::Handler next);
  platform::http::Handler loggingMiddleware(platform::http::Handler next);
  platform::http::Handler compressionMiddleware(platform::http::Handler next);

  // Core handlers.
  void handleHealth(platform::http::ResponseWriter& w, platform::http::Request& r);
  void handleListBlocks(platform::http::ResponseWriter& w, platform::http::Request& r);
  void handleBlockDetail(platform::http::ResponseWriter& w, platform::http::Request& r);
  void handleGetBlockByNumber(platform::http::ResponseWriter& w, platform::http::Request& r,
                              int64_t blockNumber);
  void handleGetBlockByHash(platform::http::ResponseWriter& w, platform::http::Request& r,
                            const std::string& hash);
  void handleListTransactions(platform::http::ResponseWriter& w, platform::http::Request& r);
  void handleTransactionDetail(platform::http::ResponseWriter& w, platform::http::Request& r);
  void handleGetTransactionByHash(platform::http::ResponseWriter& w, platform::http::Request& r,
                                  const std::string& hash);
  void handleAddressDetail(platform::http::ResponseWriter& w, platform::http::Request& r);
  void handleGetAddress(platform::http::ResponseWriter& w, platform::http::Request& r,
                        const std::string& address);
  void handleSearch(platform::http::ResponseWriter& w, platform::http::Request& r);
  void handleStats(platform::http::ResponseWriter& w, platform::http::Request& r);
  void handleEtherscanAPI(platform::http::ResponseWriter& w, platform::http::Request& r);
  void handleConfigNetworks(platform::http::ResponseWriter& w, platform::http::Request& r);
  void handleConfigTokenList(platform::http::ResponseWriter& w, platform::http::Request& r);

  // Sign-in and feature handlers.
  void handleFeatures(platform::http::ResponseWriter& w, platform::http::Request& r);
  void handleAuthNonce(platform::http::ResponseWriter& w, platform::http::Request& r);
  void handleAuthWallet(platform::http::ResponseWriter& w, platform::http::Request& r);

 private:
  // The first column of the first row of a one-parameter ($1 = chain id) count; 0 when
  // the statement fails.
  int64_t countOrZero(const platform::ContextPtr& ctx, std::string_view sql);

  std::shared_ptr<platform::pg::Pool> db_;
  int64_t chainID_;
  std::shared_ptr<auth::WalletAuth> walletAuth_;
  std::string jwtSecret_;
  // Built by BuildHandler; lives as long as the server since the protected routes use it.
  std::shared_ptr<middleware::AuthMiddleware> authMiddleware_;
  std::shared_ptr<platform::http::ServeMux> mux_;
  // The routes that answer from what the server holds, and the API root's.
  std::vector<const platform::http::Handler*> answeringAtOnce_;
  const platform::http::Handler* apiRoot_ = nullptr;
};

// The client connections a process may hold with `openFileLimit` descriptors: each takes
// one, after the database pool (`dbMaxConnections`), the two Redis pools, the node client
// and the process's own descriptors have theirs.
std::size_t ConnectionCap(std::size_t openFileLimit, int64_t dbMaxConnections);

// Reads JWT_SECRET (a random secret with a warning line when unset) and builds the server
// with its sign-in service.
std::shared_ptr<Server> NewServer(std::shared_ptr<platform::pg::Pool> db, int64_t chainID);

}  // namespace rest
