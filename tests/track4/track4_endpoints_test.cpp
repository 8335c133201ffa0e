// Track-4 operator endpoints: whitelist, audit trail and documents, against a real database.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "api/track4/server.h"
#include "platform/text/unicode_case.h"
#include "tests/support/track_fixture.h"

namespace {

using trackstest::Database;
using trackstest::MakeRequest;
using trackstest::Recorder;

using Handler = void (track4::Server::*)(platform::http::ResponseWriter&, platform::http::Request&);

const std::string kOperator = "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed";

// One operator endpoint together with the audit event type and target resource it should record,
// and the data document it returns.
struct Endpoint {
  Handler handler;
  std::string path;
  std::string eventType;
  std::string target;
  std::string document;  // with T for the time
};

// Built once and shared. Tests index it directly, so [0] must stay the bridge events, [1] the
// validators and [2] the contracts. The chain_id of 77 in the protocol document is the id the
// server is built with.
const std::vector<Endpoint>& endpoints() {
  static const std::vector<Endpoint> all = {
      {&track4::Server::HandleBridgeEvents, "/api/v1/track4/operator/bridge/events", "bridge_events_read",
       "bridge/events",
       "{\"control_state\":{\"last_update\":T,\"maintenance_mode\":false,\"paused\":false},\"events\":[]}"},
      {&track4::Server::HandleValidators, "/api/v1/track4/operator/validators", "validators_read",
       "validators", "{\"active_validators\":0,\"total_validators\":0,\"validators\":[]}"},
      {&track4::Server::HandleContracts, "/api/v1/track4/operator/contracts", "contracts_read", "contracts",
       "{\"contracts\":[]}"},
      {&track4::Server::HandleProtocolState, "/api/v1/track4/operator/protocol-state", "protocol_state_read",
       "protocol/state",
       "{\"chain_id\":77,\"config\":{\"bridge_enabled\":true,\"max_transfer_amount\":"
       "\"1000000000000000000000000\"},\"last_updated\":T,\"protocol_version\":\"1.0.0\","
       "\"state\":{\"active_bridges\":2,\"total_bridged\":\"10000000000000000000000000\","
       "\"total_locked\":\"50000000000000000000000000\"}}"},
  };
  return all;
}

// The request as the authentication stage leaves it: the caller's address in the context.
platform::http::Request operatorRequest(const std::string& method, const std::string& path,
                                        const std::string& address, const std::string& ip) {
  auto r = MakeRequest(method, path);
  // An empty address leaves user_address unset, as for a request the authentication stage did not
  // identify.
  if (!address.empty()) {
    r.ctx = platform::Context::WithValue(r.ctx, "user_address", address);
  }
  r.remoteIP = ip;
  // remoteAddr takes host:port form with an IPv6 host in brackets, for example [::1]:51234, while
  // remoteIP stays bare.
  r.remoteAddr = (ip.find(':') != std::string::npos ? "[" + ip + "]" : ip) + ":51234";
  return r;
}

Recorder call(track4::Server& s, const Endpoint& e, platform::http::Request r) {
  Recorder w;
  (s.*e.handler)(w, r);
  return w;
}

// The body with its RFC 3339 whole-second UTC times replaced by T.
std::string withoutTimes(const std::string& body) {
  // Matches only quoted whole-second UTC times, and replaces the quotes as well, so a time with a
  // fraction or an offset would be left in place and fail the comparison.
  static const std::regex time("\"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\"");
  return std::regex_replace(body, time, "T");
}

TEST(Track4EndpointsTest, AdmittedRequestsAreRecordedBeforeTheReply) {
  Database db("t4 admitted");
  db.Exec(
      "INSERT INTO operator_ip_whitelist (operator_address, ip_address) VALUES "
      "('" +
      kOperator + "', '127.0.0.1'), ('" + kOperator + "', '::1')");
  auto server = track4::NewServer(db.pool, 77);
  int recorded = 0;
  for (const auto& e : endpoints()) {
    // The method, query string and body do not change the reply or the audit row.
    for (const std::string method : {"GET", "POST", "DELETE"}) {
      SCOPED_TRACE(e.path + " " + method);
      auto r = operatorRequest(method, e.path + "?ignored=1", kOperator, "127.0.0.1");
      r.body = "{\"ignored\":true}";
      r.header.Set("User-Agent", "probe/1.0");
      auto w = call(*server, e, std::move(r));
      EXPECT_EQ(w.status, 200);
      EXPECT_EQ(w.headers.Get("Content-Type"), "application/json");
      EXPECT_EQ(withoutTimes(w.body), "{\"data\":" + e.document + "}\n");
      ++recorded;
      // The count is checked right after each reply, so the event must already be written when the
      // handler returns.
      EXPECT_EQ(db.Value("SELECT COUNT(*) FROM operator_events"), std::to_string(recorded));
    }
    // The newest row records action "read", details "{}", the bare IP and the User-Agent.
    EXPECT_EQ(db.Value("SELECT event_type || '|' || chain_id || '|' || operator_address || '|' || "
                       "target_resource || '|' || action || '|' || details::text || '|' || "
                       "ip_address || '|' || user_agent FROM operator_events ORDER BY id DESC LIMIT 1"),
              e.eventType + "|77|" + kOperator + "|" + e.target + "|read|{}|127.0.0.1|probe/1.0");
  }

  // An IPv6 caller is compared by its bare address; no User-Agent is recorded as empty.
  auto w = call(*server, endpoints()[2], operatorRequest("GET", endpoints()[2].path, kOperator, "::1"));
  EXPECT_EQ(w.status, 200);
  // The recorded IP has no brackets or port, and the missing header is stored as an empty string.
  EXPECT_EQ(db.Value("SELECT ip_address || '|' || user_agent FROM operator_events ORDER BY id DESC LIMIT 1"),
            "::1|");
}

TEST(Track4EndpointsTest, RefusedRequestsLeaveNoAuditRow) {
  Database db("t4 refused");
  db.Exec(
      "INSERT INTO operator_ip_whitelist (operator_address, ip_address) VALUES "
      "('" +
      kOperator + "', '10.0.0.1'), ('" + platform::text::ToLower(kOperator) + "', '127.0.0.1')");
  auto server = track4::NewServer(db.pool, 77);
  const std::string forbidden =
      "{\"error\":{\"code\":\"forbidden\",\"message\":\"IP address not whitelisted\"}}\n";
  for (const auto& e : endpoints()) {
    SCOPED_TRACE(e.path);
    // Another address than the whitelisted one, or the operator in another letter case.
    const auto w = call(*server, e, operatorRequest("GET", e.path, kOperator, "127.0.0.1"));
    EXPECT_EQ(w.status, 403);
    EXPECT_EQ(w.body, forbidden);
  }

  // Without an operator address: 401 for the bridge events, the whitelist for the others.
  auto anonymous = call(*server, endpoints()[0], operatorRequest("GET", endpoints()[0].path, "", "10.0.0.1"));
  // Bridge events check for the address before the whitelist. The other three go straight to the
  // whitelist, where no row exists for an empty operator at 10.0.0.1.
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_EQ(anonymous.body,
            "{\"error\":{\"code\":\"unauthorized\",\"message\":\"Operator address required\"}}\n");
  for (size_t i = 1; i < endpoints().size(); ++i) {
    auto w = call(*server, endpoints()[i], operatorRequest("GET", endpoints()[i].path, "", "10.0.0.1"));
    EXPECT_EQ(w.status, 403);
  }
  // None of the refused requests left an audit row.
  EXPECT_EQ(db.Value("SELECT COUNT(*) FROM operator_events"), "0");

  // A whitelist row for the empty operator admits anonymous callers of those three.
  db.Exec("INSERT INTO operator_ip_whitelist (operator_address, ip_address) VALUES ('', '10.0.0.9')");
  auto w = call(*server, endpoints()[1], operatorRequest("GET", endpoints()[1].path, "", "10.0.0.9"));
  EXPECT_EQ(w.status, 200);
  // The audit row stores the empty operator, shown between brackets.
  EXPECT_EQ(db.Value("SELECT '[' || operator_address || ']' FROM operator_events"), "[]");
}

TEST(Track4EndpointsTest, FailedAuditStillAnswersAndIsLogged) {
  Database db("t4 audit");
  db.Exec(
      "INSERT INTO operator_ip_whitelist (operator_address, ip_address) VALUES "
      "('" +
      kOperator + "', '127.0.0.1')");
  // Renaming the column makes the audit insert fail while the read itself still works.
  db.Exec("ALTER TABLE operator_events RENAME COLUMN user_agent TO agent");
  auto server = track4::NewServer(db.pool, 77);
  // Capture must start before the call so that the failure log is caught.
  testing::internal::CaptureStderr();
  auto w = call(*server, endpoints()[2], operatorRequest("GET", endpoints()[2].path, kOperator, "127.0.0.1"));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "{\"data\":{\"contracts\":[]}}\n");
  EXPECT_EQ(db.Value("SELECT COUNT(*) FROM operator_events"), "0");
  // The log line starts with a date and time, then names the failed insert and the missing
  // user_agent column.
  EXPECT_THAT(log, testing::MatchesRegex("[0-9/]{10} [0-9:]{8} failed to log operator event: "
                                         "[^\n]*user_agent[^\n]*\n"));
}

// The database refuses bytes that are not UTF-8; a caller must not keep its request out of
// the trail with them.
TEST(Track4EndpointsTest, DamagedUserAgentIsRecordedWithReplacementCharacters) {
  Database db("t4 agent");
  db.Exec(
      "INSERT INTO operator_ip_whitelist (operator_address, ip_address) VALUES "
      "('" +
      kOperator + "', '127.0.0.1')");
  auto server = track4::NewServer(db.pool, 77);
  auto r = operatorRequest("GET", endpoints()[1].path, kOperator, "127.0.0.1");
  // The header mixes invalid bytes and truncated sequences with one valid multi-byte sequence.
  r.header.Set("User-Agent",
               "probe\xFF/\xC0\xAF"
               "1.0 \xED\xA0\x80 caf\xC3\xA9 \xE2\x82");
  testing::internal::CaptureStderr();
  auto w = call(*server, endpoints()[1], std::move(r));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(w.status, 200);
  // An empty log shows that the insert succeeded.
  EXPECT_EQ(log, "");
  // R is U+FFFD encoded as UTF-8.
  const std::string R = "\xEF\xBF\xBD";
  // Each rejected byte run becomes one or more R, while the valid sequence is stored unchanged.
  EXPECT_EQ(db.Value("SELECT event_type || '|' || user_agent FROM operator_events"),
            "validators_read|probe" + R + "/" + R + R + "1.0 " + R + R + R + " caf\xC3\xA9 " + R + R);
}

TEST(Track4EndpointsTest, UnreachableDatabaseRefusesEveryRequest) {
  auto server = track4::NewServer(trackstest::UnreachablePool(), 77);
  for (const auto& e : endpoints()) {
    auto w = call(*server, e, operatorRequest("GET", e.path, kOperator, "127.0.0.1"));
    // The whitelist lookup cannot succeed without a database, so each request is refused with 403
    // rather than answered with 500.
    EXPECT_EQ(w.status, 403);
  }
}

}  // namespace
