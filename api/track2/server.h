#pragma once
// Track-2 endpoints: address history, token holdings, token activity and search.
#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/http/http.h"
#include "platform/pg/pg.h"

namespace track2 {

class Server {
 public:
  Server(std::shared_ptr<platform::pg::Pool> db, int64_t chainID) : db_(std::move(db)), chainID_(chainID) {}

  // GET /api/v1/track2/address/{address}/txs?page=&limit=
  void HandleAddressTransactions(platform::http::ResponseWriter& w, platform::http::Request& r);
  // GET /api/v1/track2/address/{address}/internal-txs?page=&limit=
  void HandleInternalTransactions(platform::http::ResponseWriter& w, platform::http::Request& r);
  // GET /api/v1/track2/address/{address}/tokens
  void HandleAddressTokens(platform::http::ResponseWriter& w, platform::http::Request& r);
  // GET /api/v1/track2/token/{contract}
  void HandleTokenInfo(platform::http::ResponseWriter& w, platform::http::Request& r);
  // GET /api/v1/track2/search?q=
  void HandleSearch(platform::http::ResponseWriter& w, platform::http::Request& r);

 private:
  struct PagedHistory;
  void servePagedHistory(platform::http::ResponseWriter& w, platform::http::Request& r,
                         const PagedHistory& kind);

  std::shared_ptr<platform::pg::Pool> db_;
  int64_t chainID_;
};

std::shared_ptr<Server> NewServer(std::shared_ptr<platform::pg::Pool> db, int64_t chainID);

// The error envelope {"error":{"code":...,"message":...}} with the given status.
void writeError(platform::http::ResponseWriter& w, int statusCode, std::string_view code,
                std::string_view message);

}  // namespace track2
