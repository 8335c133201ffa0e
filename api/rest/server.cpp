#include "api/rest/server.h"

#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <utility>

#include "api/middleware/auth.h"
#include "api/middleware/security.h"
#include "auth/nonce_sweeper.h"
#include "platform/http/server.h"
#include "platform/json/writer.h"
#include "platform/log.h"
#include "platform/loop/loops.h"
#include "platform/redis/client.h"
#include "platform/text/timetext.h"

namespace rest {

using platform::http::Request;
using platform::http::ResponseWriter;

namespace {

constexpr auto kHealthPingTimeout = std::chrono::seconds(2);

// Routes answered from what the server holds.
constexpr const char* kAnsweredAtOnce[] = {"/api/config/networks", "/api/config/token-list", "/api/v1/features"};

// Descriptors kept from the connection cap besides the database pool's: the Redis cache
// and limiter pools; the node client (at most 16 idle handles of a socket pair and a
// connection each, and the calls in flight); and the process's own (standard streams and
// log, the listener, and an epoll, a wake-up and a timer descriptor per event loop, the
// background and helper loops included); and the connections closing to make room for
// newcomers at the cap.
constexpr std::size_t kRedisPools = 2;
constexpr std::size_t kNodeDescriptors = 64;
constexpr std::size_t kOwnDescriptors = 16;
constexpr std::size_t kDescriptorsPerLoop = 3;
constexpr std::size_t kGeneratedSecretBytes = 48;

// No secret is built into the server: without JWT_SECRET every process draws its own, so
// tokens do not outlive the process.
std::string randomSecret() {
  std::string secret(kGeneratedSecretBytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(secret.data()), static_cast<int>(secret.size())) != 1) {
    throw std::runtime_error("secure random source unavailable");
  }
  return secret;
}

}  // namespace

Server::Server(std::shared_ptr<platform::pg::Pool> db, int64_t chainID,
               std::shared_ptr<auth::WalletAuth> walletAuth, std::string jwtSecret)
    : db_(std::move(db)),
      chainID_(chainID),
      walletAuth_(std::move(walletAuth)),
      jwtSecret_(std::move(jwtSecret)) {}

std::shared_ptr<Server> NewServer(std::shared_ptr<platform::pg::Pool> db, int64_t chainID) {
  const char* fromEnv = std::getenv("JWT_SECRET");
  std::string secret = fromEnv ? fromEnv : "";
  if (secret.empty()) {
    secret = randomSecret();
    platform::log::Println(
        "WARNING: Using default JWT secret. Set JWT_SECRET environment variable in production!");
  }
  auto walletAuth = auth::NewWalletAuth(db, secret);
  return std::make_shared<Server>(std::move(db), chainID, std::move(walletAuth), std::move(secret));
}

platform::http::Handler Server::BuildHandler() {
  auto mux = std::make_shared<platform::http::ServeMux>();
  SetupRoutes(*mux);
  authMiddleware_ = middleware::NewAuthMiddleware(walletAuth_);
  SetupTrackRoutes(*mux, *authMiddleware_);
  mux_ = mux;
  answeringAtOnce_.clear();
  for (const char* path : kAnsweredAtOnce) answeringAtOnce_.push_back(mux->Match(path));
  apiRoot_ = mux->Match("/api");

  platform::http::Handler router = [mux](ResponseWriter& w, Request& r) { mux->ServeHTTP(w, r); };
  auto chain = compressionMiddleware(std::move(router));
  chain = loggingMiddleware(std::move(chain));
  chain = addMiddleware(std::move(chain));
  chain = authMiddleware_->OptionalAuth(std::move(chain));
  return middleware::SecurityMiddleware{}.AddSecurityHeaders(std::move(chain));
}

std::size_t ConnectionCap(std::size_t openFileLimit, int64_t dbMaxConnections) {
  // A pool allowed more than half the descriptors ("as many as allowed") cannot use them
  // all: half stays for clients.
  const auto database = static_cast<std::size_t>(
      std::clamp<int64_t>(dbMaxConnections, 0, static_cast<int64_t>(openFileLimit / 2)));
  const std::size_t reserve = database + kRedisPools * platform::redis::Options{}.poolSize +
                              kNodeDescriptors + kOwnDescriptors + platform::http::kRoomInFlight +
                              kDescriptorsPerLoop * (platform::loop::CpusAvailable() + 2);
  return openFileLimit > reserve ? openFileLimit - reserve : 1;
}

bool Server::AnswersAtOnce(const Request& r) const {
  if (r.method == "OPTIONS" && r.path.starts_with("/api/")) return true;  // the CORS middleware answers
  const platform::http::Handler* route = mux_->Match(r.path);
  if (!route) return true;  // the router answers
  if (route == apiRoot_) return !etherscanReadsDatabase(r);
  return std::find(answeringAtOnce_.begin(), answeringAtOnce_.end(), route) != answeringAtOnce_.end();
}

platform::Error Server::Start(int64_t port, std::size_t maxConnections) {
  auto handler = BuildHandler();
  const std::string address = ":" + std::to_string(port);
  platform::log::Println("Starting Tarnwick REST API server on " + address);
  platform::log::Println("Tiered architecture enabled: Track 1 (public), Track 2-4 (authenticated)");
  // Expired sign-in nonces are removed in the background for as long as the server serves.
  std::optional<auth::NonceSweeper> nonceSweeper;
  if (walletAuth_) nonceSweeper.emplace(walletAuth_);
  platform::http::ServerOptions options;
  options.maxConnections = maxConnections;
  options.answersAtOnce = [this](const Request& r) { return AnswersAtOnce(r); };
  platform::http::Server server(address, std::move(handler), options);
  return server.ListenAndServe();
}

// Reports whether the database answers a ping within two seconds.
void Server::handleHealth(ResponseWriter& w, Request&) {
  w.Header().Set("Content-Type", "application/json");
  w.Header().Set("X-Explorer-Name", "Tarnwick");
  w.Header().Set("X-Explorer-Version", "1.0.0");

  // A fresh context: a client that goes away does not cancel the ping.
  auto ctx = platform::Context::WithTimeout(platform::Context::Background(), kHealthPingTimeout);
  platform::Error err = db_->Ping(ctx);
  const std::string database = !err.ok() ? "error: " + err.Message() : "ok";
  const bool healthy = err.ok();

  const auto now = std::chrono::system_clock::now();
  const int64_t unixSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();

  platform::json::Writer out;
  out.BeginObject()
      .Key("chain_id")
      .Int(chainID_)
      .Key("explorer")
      .BeginObject()
      .Key("name")
      .String("Tarnwick")
      .Key("version")
      .String("1.0.0")
      .EndObject()
      .Key("services")
      .BeginObject()
      .Key("api")
      .String("ok")
      .Key("database")
      .String(database)
      .EndObject()
      .Key("status")
      .String(healthy ? "healthy" : "degraded")
      .Key("timestamp")
      .String(platform::text::FormatRFC3339UTC(unixSeconds))
      .EndObject()
      .Newline();
  w.WriteHeader(healthy ? 200 : 503);
  w.Write(out.str());
}

}  // namespace rest
