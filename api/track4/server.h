#pragma once
// Track-4 operator endpoints: each request must come from an address whitelisted for the
// operator, and each admitted request is recorded before it is answered.
#include <cstdint>
#include <memory>
#include <string_view>

#include "auth/roles.h"
#include "platform/http/http.h"
#include "platform/pg/pg.h"

namespace track4 {

class Server {
 public:
  Server(std::shared_ptr<platform::pg::Pool> db, std::shared_ptr<auth::RoleManager> roleMgr, int64_t chainID)
      : db_(std::move(db)), roleMgr_(std::move(roleMgr)), chainID_(chainID) {}

  void HandleBridgeEvents(platform::http::ResponseWriter& w, platform::http::Request& r);
  void HandleValidators(platform::http::ResponseWriter& w, platform::http::Request& r);
  void HandleContracts(platform::http::ResponseWriter& w, platform::http::Request& r);
  void HandleProtocolState(platform::http::ResponseWriter& w, platform::http::Request& r);

 private:
  struct Endpoint;
  void serve(platform::http::ResponseWriter& w, platform::http::Request& r, const Endpoint& e);

  std::shared_ptr<platform::pg::Pool> db_;
  std::shared_ptr<auth::RoleManager> roleMgr_;
  int64_t chainID_;
};

std::shared_ptr<Server> NewServer(std::shared_ptr<platform::pg::Pool> db, int64_t chainID);

// The error envelope {"error":{"code":...,"message":...}} with the given status.
void writeError(platform::http::ResponseWriter& w, int statusCode, std::string_view code,
                std::string_view message);

}  // namespace track4
