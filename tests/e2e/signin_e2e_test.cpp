// Sign-in and feature endpoints through the real server binary, with the sign-in message
// signed by an independent wallet library (ethers, run by node).
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <cstdio>
#include <memory>

#include "tests/support/http_client.h"
#include "tests/support/server_process.h"
#include "tests/support/services.h"

namespace {

using testsupport::HttpRequest;
using testsupport::HttpResponse;
using testsupport::PostgresServer;

constexpr const char* kWalletKey = "0x4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";
// sign.js must report this address for kWalletKey; the test checks it before using the signature.
constexpr const char* kWalletAddress = "0x2c7536E3605D9C16a7a3D7b1898e529396a65c23";

// Runs tests/e2e/sign.js; returns {address, signature}.
std::pair<std::string, std::string> signWithEthers(const std::string& nonce) {
  // EXPLORER_SOURCE_DIR locates the script; popen runs the command through the shell, so node must
  // be found on PATH.
  const std::string command =
      std::string("node '") + EXPLORER_SOURCE_DIR + "/tests/e2e/sign.js' " + kWalletKey + " " + nonce;
  // pclose, the deleter, closes the pipe and waits for node to exit; its exit status is not
  // checked, only the output.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) throw std::runtime_error("cannot run node");
  std::string out;
  char buffer[512];
  while (size_t n = fread(buffer, 1, sizeof buffer, pipe.get())) out.append(buffer, n);
  // Output must be one line 'address signature\n'. Empty output fails the npos test first, so
  // back() is never read on an empty string. Example: 'A SIG\n' has size 6 and blank 1, so the
  // signature is substr(2, 3) = 'SIG'.
  const size_t blank = out.find(' ');
  if (blank == std::string::npos || out.back() != '\n') throw std::runtime_error("sign.js: " + out);
  return {out.substr(0, blank), out.substr(blank + 1, out.size() - blank - 2)};
}

// One database and one server process serve every test in the suite. They are static pointers
// because SetUpTestSuite creates them and TearDownTestSuite frees them.
class SignInEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    db_ = new std::string(PostgresServer::Shared().CreateDatabase("signin_e2e"));
    auto env = PostgresServer::Shared().ServerEnv(*db_);
    // The secret is added to the environment ServerEnv builds for the database.
    env["JWT_SECRET"] = "end-to-end-secret";
    server_ = new testsupport::ServerProcess(env);
    ASSERT_TRUE(server_->WaitForPort());
  }
  static void TearDownTestSuite() {
    delete server_;
    delete db_;
  }

  static HttpResponse post(const std::string& path, const std::string& body) {
    return HttpRequest(server_->port(), "POST", path, {{"Content-Type", "application/json"}}, body);
  }
  // The Authorization header is sent only for a non-empty token, so the default makes an anonymous
  // request.
  static HttpResponse get(const std::string& path, const std::string& token = "") {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
    return HttpRequest(server_->port(), "GET", path, headers);
  }

  static std::string* db_;
  static testsupport::ServerProcess* server_;
};

std::string* SignInEndToEnd::db_ = nullptr;
testsupport::ServerProcess* SignInEndToEnd::server_ = nullptr;

TEST_F(SignInEndToEnd, WalletSignsInAndUsesTheTokenOnFeatures) {
  PostgresServer::Shared().Exec(
      *db_, std::string("INSERT INTO operator_roles (address, track_level, approved) VALUES ('") +
                kWalletAddress + "', 3, true)");

  // A member name in another letter case, an address in lower case, trailing text ignored.
  HttpResponse nonceReply =
      post("/api/v1/auth/nonce", R"({"Address":"0x2c7536e3605d9c16a7a3d7b1898e529396a65c23"} xyz)");
  ASSERT_EQ(nonceReply.status, 200) << nonceReply.body;
  EXPECT_EQ(nonceReply.Header("Content-Type"), "application/json");
  // boost::json keeps members in the order parsed, so begin() is the first key in the body: nonce
  // must come before expires_at.
  auto nonceDoc = boost::json::parse(nonceReply.body).as_object();
  ASSERT_EQ(nonceDoc.size(), 2u);
  EXPECT_EQ(nonceDoc.begin()->key(), "nonce");
  EXPECT_EQ((nonceDoc.begin() + 1)->key(), "expires_at");
  EXPECT_EQ(nonceReply.body.back(), '\n');
  const std::string nonce(nonceDoc["nonce"].as_string());

  // The nonce is signed outside the server's code, and the address ethers derives must equal
  // kWalletAddress before it is sent.
  auto [address, signature] = signWithEthers(nonce);
  ASSERT_EQ(address, kWalletAddress);
  HttpResponse signIn = post("/api/v1/auth/wallet", R"({"address":")" + address + R"(","signature":")" +
                                                        signature + R"(","nonce":")" + nonce + R"("})");
  ASSERT_EQ(signIn.status, 200) << signIn.body;
  auto signInDoc = boost::json::parse(signIn.body).as_object();
  std::vector<std::string> keys;
  for (const auto& m : signInDoc) keys.emplace_back(m.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"token", "expires_at", "track", "permissions"}));
  // Track 3 with 15 permissions comes from the approved operator_roles row inserted above.
  EXPECT_EQ(signInDoc["track"].as_int64(), 3);
  EXPECT_EQ(signInDoc["permissions"].as_array().size(), 15u);
  const std::string token(signInDoc["token"].as_string());

  HttpResponse again = post("/api/v1/auth/wallet", R"({"address":")" + address + R"(","signature":")" +
                                                       signature + R"(","nonce":")" + nonce + R"("})");
  // Replaying the accepted request is refused with 401 because the nonce was consumed.
  EXPECT_EQ(again.status, 401);
  EXPECT_EQ(again.body,
            "{\"error\":{\"code\":\"unauthorized\",\"message\":\"nonce not found or expired\"}}\n");

  // The reply keeps track 3 although the query asks for 4. Feature keys come in alphabetical
  // order, and permissions lists the same 15 as the sign-in.
  HttpResponse features = get("/api/v1/features?track=4", token);
  ASSERT_EQ(features.status, 200);
  EXPECT_EQ(features.body,
            "{\"features\":{\"address_full_detail\":true,\"address_risk\":true,"
            "\"analytics_dashboard\":true,\"bridge_analytics\":true,\"bridge_control\":false,"
            "\"enhanced_search\":true,\"flow_tracking\":true,\"internal_txs\":true,"
            "\"operator_panel\":false,\"protocol_config\":false,\"token_balances\":true,"
            "\"token_distribution\":true,\"tx_history\":true,\"validator_status\":false},"
            "\"permissions\":[\"explorer.read.blocks\",\"explorer.read.transactions\","
            "\"explorer.read.address.basic\",\"explorer.read.bridge.status\",\"weth.wrap\","
            "\"weth.unwrap\",\"explorer.read.address.full\",\"explorer.read.tokens\","
            "\"explorer.read.tx_history\",\"explorer.read.internal_txs\","
            "\"explorer.search.enhanced\",\"analytics.read.flows\",\"analytics.read.bridge\","
            "\"analytics.read.token_distribution\",\"analytics.read.address_risk\"],\"track\":3}\n");
}

// No header and a token the server did not issue both get the same track-1 reply; only the body is
// compared, not the status.
TEST_F(SignInEndToEnd, AnonymousAndForgedCallersSeeTrackOneFeatures) {
  const std::string anonymous =
      "{\"features\":{\"address_full_detail\":false,\"address_risk\":false,"
      "\"analytics_dashboard\":false,\"bridge_analytics\":false,\"bridge_control\":false,"
      "\"enhanced_search\":false,\"flow_tracking\":false,\"internal_txs\":false,"
      "\"operator_panel\":false,\"protocol_config\":false,\"token_balances\":false,"
      "\"token_distribution\":false,\"tx_history\":false,\"validator_status\":false},"
      "\"permissions\":[\"explorer.read.blocks\",\"explorer.read.transactions\","
      "\"explorer.read.address.basic\",\"explorer.read.bridge.status\",\"weth.wrap\","
      "\"weth.unwrap\"],\"track\":1}\n";
  EXPECT_EQ(get("/api/v1/features").body, anonymous);
  EXPECT_EQ(get("/api/v1/features", "eyJhbGciOiJIUzI1NiJ9.e30.AAAA").body, anonymous);
}

// Method names are case-sensitive, so 'post' gets 405. Empty bodies, non-JSON, non-objects and
// wrongly typed members give 400 'Invalid request body'. '{}' and 'null' parse but carry no
// address: 400 on nonce, 401 on wallet, with the same message.
TEST_F(SignInEndToEnd, MethodsAndBodies) {
  const std::string notAllowed =
      "{\"error\":{\"code\":\"method_not_allowed\",\"message\":\"Method not allowed\"}}\n";
  const std::string badBody = "{\"error\":{\"code\":\"bad_request\",\"message\":\"Invalid request body\"}}\n";
  struct Case {
    std::string method, path, body;
    int status;
    std::string reply;
  } cases[] = {
      {"GET", "/api/v1/auth/nonce", "", 405, notAllowed},
      {"GET", "/api/v1/auth/wallet", "", 405, notAllowed},
      {"post", "/api/v1/auth/nonce", "{}", 405, notAllowed},
      {"POST", "/api/v1/features", "", 405, notAllowed},
      {"POST", "/api/v1/auth/nonce", "", 400, badBody},
      {"POST", "/api/v1/auth/wallet", "", 400, badBody},
      {"POST", "/api/v1/auth/nonce", "plain text", 400, badBody},
      {"POST", "/api/v1/auth/wallet", "[1]", 400, badBody},
      {"POST", "/api/v1/auth/nonce", R"({"address":123})", 400, badBody},
      {"POST", "/api/v1/auth/wallet", R"({"signature":{}})", 400, badBody},
      {"POST", "/api/v1/auth/nonce", "{}", 400,
       "{\"error\":{\"code\":\"bad_request\",\"message\":\"invalid address format\"}}\n"},
      {"POST", "/api/v1/auth/nonce", "null", 400,
       "{\"error\":{\"code\":\"bad_request\",\"message\":\"invalid address format\"}}\n"},
      {"POST", "/api/v1/auth/wallet", "{}", 401,
       "{\"error\":{\"code\":\"unauthorized\",\"message\":\"invalid address format\"}}\n"},
  };
  for (const Case& c : cases) {
    // No headers are sent, so no Content-Type; the '{}' cases still reach address validation
    // without it.
    HttpResponse r = HttpRequest(server_->port(), c.method, c.path, {}, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.body;
    EXPECT_EQ(r.body, c.reply) << c.method << " " << c.path << " " << c.body;
  }
}

}  // namespace
