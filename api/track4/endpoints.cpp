/*
 * Answers the track-4 operator reads through one path: each handler passes a static Endpoint to
 * serve, which requires an operator address where the endpoint demands one, checks the address and
 * connection IP against the role manager's whitelist, writes an audit event and then replies with
 * the endpoint's document under "data". The documents are built in code from constant values, the
 * chain ID and the current time; none of them reads the database.
 */
#include <ctime>
#include <string>
#include <string_view>

#include "api/middleware/auth.h"
#include "api/rest/errors.h"
#include "api/track4/server.h"
#include "platform/json/writer.h"
#include "platform/log.h"
#include "platform/text/timetext.h"

namespace track4 {

using platform::http::Request;
using platform::http::ResponseWriter;
using platform::json::Array;
using platform::json::Object;
using platform::json::Value;

// One operator read: the audit event and resource it records, and the builder of the JSON document
// it replies with.
struct Server::Endpoint {
  std::string_view eventType;
  std::string_view targetResource;
  bool requiresOperator;  // refuses an anonymous caller before the whitelist check
  Object (*document)(int64_t chainID);
};

namespace {

// The current time as RFC 3339 in UTC, stamped into documents on each request.
std::string nowText() {
  return platform::text::FormatRFC3339UTC(std::time(nullptr));
}

Object bridgeEventsDocument(int64_t) {
  return Object{
      {"control_state", Object{{"last_update", nowText()}, {"maintenance_mode", false}, {"paused", false}}},
      {"events", Array{}}};
}

Object validatorsDocument(int64_t) {
  return Object{{"active_validators", 0}, {"total_validators", 0}, {"validators", Array{}}};
}

Object contractsDocument(int64_t) {
  return Object{{"contracts", Array{}}};
}

// Large amounts are JSON strings rather than numbers; every value here except the chain ID and the
// time is fixed.
Object protocolStateDocument(int64_t chainID) {
  return Object{
      {"chain_id", chainID},
      {"config", Object{{"bridge_enabled", true}, {"max_transfer_amount", "1000000000000000000000000"}}},
      {"last_updated", nowText()},
      {"protocol_version", "1.0.0"},
      {"state", Object{{"active_bridges", 2},
                       {"total_bridged", "10000000000000000000000000"},
                       {"total_locked", "50000000000000000000000000"}}}};
}

}  // namespace

// The role manager is built on the server's pool.
std::shared_ptr<Server> NewServer(std::shared_ptr<platform::pg::Pool> db, int64_t chainID) {
  auto roleMgr = auth::NewRoleManager(db);
  return std::make_shared<Server>(std::move(db), std::move(roleMgr), chainID);
}

void writeError(ResponseWriter& w, int statusCode, std::string_view code, std::string_view message) {
  rest::writeError(w, statusCode, code, message);
}

void Server::HandleBridgeEvents(ResponseWriter& w, Request& r) {
  static const Endpoint e{"bridge_events_read", "bridge/events", true, bridgeEventsDocument};
  serve(w, r, e);
}

void Server::HandleValidators(ResponseWriter& w, Request& r) {
  static const Endpoint e{"validators_read", "validators", false, validatorsDocument};
  serve(w, r, e);
}

void Server::HandleContracts(ResponseWriter& w, Request& r) {
  static const Endpoint e{"contracts_read", "contracts", false, contractsDocument};
  serve(w, r, e);
}

void Server::HandleProtocolState(ResponseWriter& w, Request& r) {
  static const Endpoint e{"protocol_state_read", "protocol/state", false, protocolStateDocument};
  serve(w, r, e);
}

void Server::serve(ResponseWriter& w, Request& r, const Endpoint& e) {
  // An empty address means the caller is anonymous.
  const std::string operatorAddr = middleware::UserAddress(r);
  if (e.requiresOperator && operatorAddr.empty()) {
    writeError(w, 401, "unauthorized", "Operator address required");
    return;
  }
  // The connection's own address; forwarded-for headers are not trusted.
  const std::string& ipAddr = r.remoteIP;
  // Endpoints that allow anonymous callers still run this check, with an empty operator address;
  // an error from the check is refused like a negative answer.
  const auto allowed = roleMgr_->IsIPWhitelisted(r.ctx, operatorAddr, ipAddr);
  if (!allowed.ok() || !*allowed) {
    writeError(w, 403, "forbidden", "IP address not whitelisted");
    return;
  }
  // The audit row is written before the reply; a failure to store it does not deny service.
  if (platform::Error err = roleMgr_->LogOperatorEvent(
          r.ctx, std::string(e.eventType), chainID_, operatorAddr, std::string(e.targetResource), "read",
          Object{}, ipAddr, std::string(r.header.Get("User-Agent")));
      !err.ok()) {
    // The role service already names the failure; its cause completes the line.
    const platform::Error cause = err.Cause().ok() ? err : err.Cause();
    platform::log::Println("failed to log operator event: " + cause.Message());
  }
  platform::http::WriteJson(w, 200, platform::json::Encode(Object{{"data", e.document(chainID_)}}));
}

}  // namespace track4
