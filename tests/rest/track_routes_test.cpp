// The track route table through the whole handler chain, with tokens from a real sign-in.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "api/rest/server.h"
#include "platform/http/server.h"
#include "platform/http/wire.h"
#include "tests/support/http_client.h"
#include "tests/support/test_signer.h"
#include "tests/support/track_fixture.h"

namespace {

using testsupport::HttpRequest;
using testsupport::HttpResponse;

// A whole explorer server (core and track routes behind the middleware chain) on a
// loopback port, with one signed-in wallet per track.
class TrackRoutesTest : public testing::Test {
 protected:
  // The environment is set before the server is built. Port 0 lets the system choose, and
  // BoundPort is read only after Listen succeeds.
  static void SetUpTestSuite() {
    db_ = new trackstest::Database("track routes");
    setenv("JWT_SECRET", "track-routes-test-secret-of-some-length-0123456789", 1);
    setenv("RPC_URL", "http://127.0.0.1:1", 1);  // track 1 is not exercised against a node
    unsetenv("REDIS_URL");
    rest_ = rest::NewServer(db_->pool, 138);
    http_ = new platform::http::Server("127.0.0.1:0", rest_->BuildHandler());
    ASSERT_TRUE(http_->Listen().ok());
    // Serve blocks on its own thread until TearDownTestSuite calls Close, and it must then return
    // ServerClosed.
    serving_ = new std::thread([] { EXPECT_EQ(http_->Serve().kind(), platform::ErrorKind::ServerClosed); });
    port_ = http_->BoundPort();

    for (int track = 1; track <= 4; ++track) {
      signers_[track] = std::make_unique<authtest::TestSigner>(static_cast<uint8_t>(track));
      // Tracks 2 to 4 get an approved operator role before signing in. Track 1 signs in with no
      // role.
      if (track > 1) {
        db_->Exec("INSERT INTO operator_roles (address, track_level, approved) VALUES ('" +
                  signers_[track]->address() + "', " + std::to_string(track) + ", true)");
      }
      tokens_[track] = signIn(*signers_[track]);
    }
  }

  static void TearDownTestSuite() {
    http_->Close();
    serving_->join();
    delete serving_;
    delete http_;
    rest_.reset();
    delete db_;
  }

  // Returns the first string value of the member `name`, or "" if there is none. The pattern stops
  // at the first quote, so escaped quotes are not handled.
  static std::string field(const std::string& body, const std::string& name) {
    std::smatch m;
    const std::regex re("\"" + name + "\":\"([^\"]*)\"");
    return std::regex_search(body, m, re) ? m[1].str() : "";
  }

  // Sign-in takes a nonce for the address, signs the fixed message that ends with it, and trades
  // address, signature and nonce for a token.
  static std::string signIn(const authtest::TestSigner& signer) {
    const std::string address = signer.address();
    auto nonce = HttpRequest(port_, "POST", "/api/v1/auth/nonce", {{"Content-Type", "application/json"}},
                             "{\"address\":\"" + address + "\"}");
    EXPECT_EQ(nonce.status, 200) << nonce.body;
    const std::string n = field(nonce.body, "nonce");
    const std::string signature =
        signer.SignPersonal("Sign this message to authenticate with Tarnwick Explorer.\n\nNonce: " + n);
    auto wallet = HttpRequest(
        port_, "POST", "/api/v1/auth/wallet", {{"Content-Type", "application/json"}},
        "{\"address\":\"" + address + "\",\"signature\":\"" + signature + "\",\"nonce\":\"" + n + "\"}");
    EXPECT_EQ(wallet.status, 200) << wallet.body;
    return field(wallet.body, "token");
  }

  static HttpResponse get(const std::string& target, int track, const std::string& method = "GET") {
    std::vector<std::pair<std::string, std::string>> headers;
    // Track 0 sends no Authorization header, which makes the request anonymous.
    if (track > 0) headers.emplace_back("Authorization", "Bearer " + tokens_[track]);
    return HttpRequest(port_, method, target, headers);
  }

  static inline trackstest::Database* db_ = nullptr;
  static inline std::shared_ptr<rest::Server> rest_;
  static inline platform::http::Server* http_ = nullptr;
  static inline std::thread* serving_ = nullptr;
  static inline int port_ = 0;
  static inline std::map<int, std::unique_ptr<authtest::TestSigner>> signers_;
  static inline std::map<int, std::string> tokens_;
};

const std::string kAddr = "0x" + std::string(40, 'a');

struct Route {
  std::string target;
  int track;
  int status;          // with a token of the route's track
  std::string prefix;  // of that reply's body
};

const std::vector<Route>& routes() {
  static const std::vector<Route> all = {
      {"/api/v1/track2/search?q=0x" + std::string(40, 'f'), 2, 200, "{\"data\":{\"result\":{\"address\""},
      {"/api/v1/track2/address/" + kAddr + "/txs", 2, 200, "{\"data\":[],\"pagination\""},
      {"/api/v1/track2/address/" + kAddr + "/internal-txs", 2, 200, "{\"data\":[],\"pagination\""},
      {"/api/v1/track2/address/" + kAddr + "/tokens", 2, 200, "{\"data\":{\"address\""},
      {"/api/v1/track2/token/0xabc", 2, 404,
       "{\"error\":{\"code\":\"not_found\",\"message\":\"Token not found\"}}"},
      {"/api/v1/track3/analytics/flows?limit=20", 3, 200, "{\"data\":{\"flows\":[]}}"},
      {"/api/v1/track3/analytics/bridge", 3, 200, "{\"data\":{\"Transfers24h\":0,"},
      {"/api/v1/track3/analytics/token-distribution/0xabc", 3, 404, "{\"error\":{\"code\":\"not_found\""},
      {"/api/v1/track3/analytics/address-risk/0xabc", 3, 200, "{\"data\":{\"Address\":\"0xabc\""},
      {"/api/v1/track4/operator/bridge/events", 4, 200, "{\"data\":{\"control_state\""},
      {"/api/v1/track4/operator/validators", 4, 200, "{\"data\":{\"active_validators\":0"},
      {"/api/v1/track4/operator/contracts", 4, 200, "{\"data\":{\"contracts\":[]}}"},
      {"/api/v1/track4/operator/protocol-state", 4, 200, "{\"data\":{\"chain_id\":138,"},
  };
  return all;
}

// The whitelist row lets the track-4 wallet's requests from loopback through.
TEST_F(TrackRoutesTest, EveryRouteRequiresItsTrack) {
  // The operator's own loopback address, without a port, is what the whitelist compares.
  db_->Exec("INSERT INTO operator_ip_whitelist (operator_address, ip_address) VALUES ('" +
            signers_[4]->address() + "', '127.0.0.1')");
  for (const auto& route : routes()) {
    SCOPED_TRACE(route.target);
    auto anonymous = get(route.target, 0);
    EXPECT_EQ(anonymous.status, 401);
    EXPECT_EQ(anonymous.body,
              "{\"error\":{\"code\":\"unauthorized\",\"message\":\"Authentication required\"}}");
    // The frame's headers are on the refusal too.
    EXPECT_FALSE(anonymous.Header("Access-Control-Allow-Origin").empty());

    // A token from any lower track gets 403, and the reply names the track required.
    for (int below = 1; below < route.track; ++below) {
      auto refused = get(route.target, below);
      EXPECT_EQ(refused.status, 403);
      EXPECT_EQ(refused.body,
                "{\"error\":{\"code\":\"forbidden\",\"message\":\"Insufficient permissions\","
                "\"required_track\":" +
                    std::to_string(route.track) + "}}");
    }
    for (int track = route.track; track <= 4; ++track) {
      // A track-4 token on a track-4 route sends POST instead of GET and still gets the route's
      // usual reply.
      if (route.track == 4 && track == 4) {
        auto admitted = get(route.target, track, "POST");
        EXPECT_EQ(admitted.status, route.status);
        EXPECT_TRUE(admitted.body.starts_with(route.prefix)) << admitted.body;
        continue;
      }
      auto served = get(route.target, track);
      EXPECT_EQ(served.status, route.status);
      EXPECT_TRUE(served.body.starts_with(route.prefix)) << served.body;
      EXPECT_EQ(served.Header("Content-Type"), "application/json");
    }
  }
  // Exactly four events are logged, all from loopback. They match the four track-4 routes, each
  // admitted once.
  EXPECT_EQ(db_->Value("SELECT COUNT(*) || ' ' || MIN(ip_address) || ' ' || MAX(ip_address) "
                       "FROM operator_events"),
            "4 127.0.0.1 127.0.0.1");
}

TEST_F(TrackRoutesTest, DispatcherAndFrameAroundTrackRoutes) {
  // Route matching is case-sensitive. This 404 body ends with a newline, unlike the 401 and 403
  // bodies above.
  auto upper = get("/api/v1/track2/address/" + kAddr + "/TXS", 2);
  EXPECT_EQ(upper.status, 404);
  EXPECT_EQ(upper.body, "{\"error\":{\"code\":\"not_found\",\"message\":\"Not found\"}}\n");

  auto redirected = get("/api/v1/track2/address", 2);
  EXPECT_EQ(redirected.status, 301);

  // A preflight with no token is answered 200, which means it is handled before the track check.
  auto preflight = get("/api/v1/track3/analytics/flows", 0, "OPTIONS");
  EXPECT_EQ(preflight.status, 200);

  // A valid token does not make HEAD acceptable on a GET route.
  auto head = get("/api/v1/track2/address/" + kAddr + "/txs", 2, "HEAD");
  EXPECT_EQ(head.status, 405);
}

// Which requests the server lets past the handlers that wait on the database or the node.
TEST_F(TrackRoutesTest, RequestsAnsweredWithoutTheDatabaseOrTheNode) {
  struct Case {
    const char* method;
    const char* target;
    bool atOnce;
  } cases[] = {
      {"GET", "/api/config/networks", true},
      {"GET", "/api/config/token-list", true},
      {"GET", "/api/v1/features", true},
      {"GET", "/api", true},
      {"GET", "/api?module=stats&action=x", true},
      {"OPTIONS", "/api/v1/blocks", true},
      {"GET", "/no/such/route", true},
      {"GET", "/api?module=block&action=eth_block_number", false},
      {"GET", "/health", false},
      {"GET", "/api/v1/blocks", false},
      {"GET", "/api/v1/addresses/138/0x01", false},
      {"GET", "/api/v1/track1/blocks/latest", false},
      {"POST", "/api/v1/auth/nonce", false},
  };
  // Each request is built without being sent. SplitTarget must accept the target before
  // AnswersAtOnce is asked whether the server can answer without waiting on the database or the
  // node.
  for (const Case& c : cases) {
    platform::http::Request r;
    r.method = c.method;
    r.target = c.target;
    ASSERT_TRUE(platform::http::detail::SplitTarget(r)) << c.target;
    EXPECT_EQ(rest_->AnswersAtOnce(r), c.atOnce) << c.method << " " << c.target;
  }
}

}  // namespace
