// Cost of token validation and of the optional authentication stage per request.
#include <benchmark/benchmark.h>

#include <chrono>

#include "api/middleware/auth.h"
#include "auth/jwt.h"
#include "auth/wallet_auth.h"

namespace {

// The same key signs the token in validToken and builds every WalletAuth here, so the signature
// each benchmark checks matches the verifier's key.
constexpr const char* kSecret = "benchmark-secret-of-forty-eight-characters-long!";

std::string validToken() {
  // The claims carry iat = now and exp = now + 86400, so the token stays unexpired for a day,
  // longer than any run; the track claim is 3.
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return *auth::SignHS256(
      "{\"address\":\"0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed\",\"exp\":" + std::to_string(now + 86400) +
          ",\"iat\":" + std::to_string(now) + ",\"track\":3}",
      kSecret);
}

// A ResponseWriter that discards the status and body, so only the stage's own work is timed; the
// headers live in a member because Header() must return a reference.
class NullWriter : public platform::http::ResponseWriter {
 public:
  platform::http::Headers& Header() override { return headers_; }
  void Write(std::string_view) override {}
  void WriteHeader(int) override {}

 private:
  platform::http::Headers headers_;
};

void BM_ValidateJWT(benchmark::State& state) {
  auth::WalletAuth service(nullptr, kSecret);
  const std::string token = validToken();
  for (auto _ : state) {
    auto identity = service.ValidateJWT(token);
    benchmark::DoNotOptimize(identity);
  }
}
BENCHMARK(BM_ValidateJWT);

// Builds the stage and the request once, outside the timed loop. Each pass resets ctx to the same
// background context, so whatever the previous pass left on the request does not carry into the
// next. With withToken false no Authorization header is sent, which measures the pass-through
// path.
void runOptionalStage(benchmark::State& state, bool withToken) {
  middleware::AuthMiddleware mw(std::make_shared<auth::WalletAuth>(nullptr, kSecret));
  int64_t tracks = 0;
  // The handler sums UserTrack into tracks, and DoNotOptimize on that sum after the loop keeps the
  // handler's work from being dropped.
  auto stage = mw.OptionalAuth([&](platform::http::ResponseWriter&, platform::http::Request& r) {
    tracks += middleware::UserTrack(r);
  });
  platform::http::Request request;
  request.method = "GET";
  request.header.Add("Host", "localhost");
  request.header.Add("User-Agent", "bench");
  if (withToken) request.header.Add("Authorization", "Bearer " + validToken());
  NullWriter w;
  const auto root = platform::Context::Background();
  for (auto _ : state) {
    request.ctx = root;
    stage(w, request);
  }
  benchmark::DoNotOptimize(tracks);
}

void BM_OptionalAuthWithToken(benchmark::State& state) {
  runOptionalStage(state, true);
}
void BM_OptionalAuthWithoutToken(benchmark::State& state) {
  runOptionalStage(state, false);
}
BENCHMARK(BM_OptionalAuthWithToken);
BENCHMARK(BM_OptionalAuthWithoutToken);

}  // namespace
