#pragma once
// Shared set-up for the core endpoint tests: a fresh database loaded with the schema and
// the real server binary in front of it, plus small helpers to read replies.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/http_client.h"
#include "tests/support/server_process.h"
#include "tests/support/services.h"

namespace coretest {

inline constexpr char kJsonType[] = "application/json";
inline constexpr char kTextType[] = "text/plain; charset=utf-8";

// One server process for chain `chainID` on a database of its own.
class CoreServer {
 public:
  explicit CoreServer(const std::string& hint, long chainID = 138)
      : pg_(testsupport::PostgresServer::Shared()), db_(pg_.CreateDatabase(hint)) {
    auto env = pg_.ServerEnv(db_);
    env["CHAIN_ID"] = std::to_string(chainID);
    env["JWT_SECRET"] = "core-endpoint-tests";
    start(std::move(env));
  }

  // A server whose database does not answer: nothing listens on its port.
  static std::unique_ptr<CoreServer> WithUnreachableDatabase() {
    return std::unique_ptr<CoreServer>(new CoreServer());
  }

  // A server whose database refuses its password.
  static std::unique_ptr<CoreServer> WithWrongPassword(const std::string& hint) {
    return std::unique_ptr<CoreServer>(new CoreServer(hint, "wrong-password"));
  }

  void Exec(const std::string& sql) const { pg_.Exec(db_, sql); }

  testsupport::HttpResponse Request(std::string_view method, std::string_view target) const {
    return testsupport::HttpRequest(server_->port(), method, target);
  }
  testsupport::HttpResponse Get(std::string_view target) const { return Request("GET", target); }
  testsupport::HttpResponse PostJson(std::string_view target, std::string_view body) const {
    return testsupport::HttpRequest(server_->port(), "POST", target, {{"Content-Type", "application/json"}},
                                    body);
  }

 private:
  CoreServer() : pg_(testsupport::PostgresServer::Shared()) {
    std::map<std::string, std::string> env{{"DB_HOST", "127.0.0.1"},
                                           {"DB_PORT", std::to_string(testsupport::FreePort())},
                                           {"DB_USER", "explorer"},
                                           {"DB_PASSWORD", "unused"},
                                           {"DB_NAME", "explorer"},
                                           {"CHAIN_ID", "138"},
                                           {"JWT_SECRET", "core-endpoint-tests"}};
    start(std::move(env));
  }

  CoreServer(const std::string& hint, const std::string& password)
      : pg_(testsupport::PostgresServer::Shared()), db_(pg_.CreateDatabase(hint)) {
    auto env = pg_.ServerEnv(db_);
    env["DB_PASSWORD"] = password;
    env["CHAIN_ID"] = "138";
    env["JWT_SECRET"] = "core-endpoint-tests";
    start(std::move(env));
  }

  void start(std::map<std::string, std::string> env) {
    server_ = std::make_unique<testsupport::ServerProcess>(std::move(env));
    if (!server_->WaitForPort()) throw std::runtime_error("server did not start listening");
  }

  testsupport::PostgresServer& pg_;
  std::string db_;
  std::unique_ptr<testsupport::ServerProcess> server_;
};

// The validation envelope for a message.
inline std::string ValidationBody(std::string_view message) {
  return std::string(R"({"error":{"code":"VALIDATION_ERROR","message":")") + std::string(message) + "\"}}\n";
}

// "0x" and `digits` lower-case hexadecimal digits of n, zero-padded.
inline std::string Hex(unsigned long long n, int digits) {
  char buf[80];
  std::snprintf(buf, sizeof buf, "0x%0*llx", digits, n);
  return buf;
}

inline boost::json::value ParseJson(const std::string& body) {
  return boost::json::parse(body);
}

// The given integer member of every entry of "data".
inline std::vector<int64_t> DataNumbers(const std::string& body, const char* member) {
  std::vector<int64_t> out;
  const auto doc = ParseJson(body);
  for (const auto& entry : doc.at("data").as_array()) {
    out.push_back(entry.at(member).to_number<int64_t>());
  }
  return out;
}

// Expects a plain-text error reply whose body begins with bodyPrefix (a HEAD reply, with
// an empty prefix, has no body).
inline void ExpectPlainText(const testsupport::HttpResponse& res, int status, std::string_view bodyPrefix) {
  EXPECT_EQ(res.status, status);
  EXPECT_EQ(res.Header("Content-Type"), kTextType);
  if (bodyPrefix.empty()) return;
  EXPECT_EQ(res.body.substr(0, bodyPrefix.size()), bodyPrefix) << res.body;
  EXPECT_TRUE(res.body.ends_with('\n')) << res.body;
}

inline void ExpectValidationError(const testsupport::HttpResponse& res, std::string_view message) {
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.Header("Content-Type"), kJsonType);
  EXPECT_EQ(res.body, ValidationBody(message));
}

// A suite whose tests share one server, its database loaded once with the suite's
// fixture: Suite supplies `kDatabase` (a name hint) and `Fixture()` (the SQL).
template <class Suite>
class SharedServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new CoreServer(Suite::kDatabase);
    server_->Exec(Suite::Fixture());
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static inline CoreServer* server_ = nullptr;
};

}  // namespace coretest
