// Nonce issue and sign-in against a real PostgreSQL.
#include <gtest/gtest.h>

#include <gmock/gmock.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "auth/jwt.h"
#include "auth/nonce_sweeper.h"
#include "auth/wallet_auth.h"
#include "tests/support/services.h"
#include "tests/support/test_signer.h"

namespace {

using std::chrono::system_clock;
using testsupport::PostgresServer;

// Key handed to WalletAuth; TrackComesFromApprovedOperatorRoles checks the issued tokens through
// the same service's ValidateJWT.
constexpr const char* kSecret = "wallet-auth-db-test-secret";

class WalletAuthDB : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = PostgresServer::Shared().CreateDatabase("wallet_auth");
    auto config = platform::pg::ParseConfig(PostgresServer::Shared().ConnString(db_));
    ASSERT_TRUE(config.ok()) << config.error().Message();
    // Sixteen connections exceed the eight threads of ConcurrentSignInsWithOneNonceYieldOneToken,
    // so those sign-ins need not queue for a connection.
    config->maxConns = 16;
    auto pool = platform::pg::Pool::New(*config);
    ASSERT_TRUE(pool.ok()) << pool.error().Message();
    pool_ = *pool;
    // Whole microseconds, as the database keeps them.
    clockNanos_ =
        std::chrono::duration_cast<std::chrono::microseconds>(system_clock::now().time_since_epoch())
            .count() *
        1000;
    // The service reads time only through this lambda, and only advance() moves it. Example: a
    // real instant of ...123456789 ns starts the clock at ...123456000 ns, so clockNanos_ / 1000
    // gives whole microseconds that SQL can compare for equality. The value is atomic because
    // sweeper threads and concurrent sign-ins call the lambda.
    service_ = std::make_shared<auth::WalletAuth>(pool_, kSecret, [this] {
      return system_clock::time_point(
          std::chrono::duration_cast<system_clock::duration>(std::chrono::nanoseconds(clockNanos_.load())));
    });
  }

  std::string query(const std::string& sql) { return PostgresServer::Shared().QueryValue(db_, sql); }
  void exec(const std::string& sql) { PostgresServer::Shared().Exec(db_, sql); }
  void advance(std::chrono::nanoseconds d) { clockNanos_ += d.count(); }

  platform::Result<auth::NonceResponse> nonce(const std::string& address) {
    return service_->GenerateNonce(platform::Context::Background(), address);
  }
  // The helper takes nonce before signature, while WalletAuthRequest is built as address,
  // signature, nonce.
  platform::Result<auth::WalletAuthResponse> signIn(const std::string& address, const std::string& nonce,
                                                    const std::string& signature) {
    return service_->AuthenticateWallet(platform::Context::Background(),
                                        auth::WalletAuthRequest{address, signature, nonce});
  }
  // Signs the sign-in message for the nonce with the signer's key.
  platform::Result<auth::WalletAuthResponse> signInAs(const authtest::TestSigner& signer,
                                                      const std::string& address, const std::string& nonce) {
    // The address is passed apart from the signer, so a test can claim the signer's address in
    // another letter case.
    return signIn(address, nonce, signer.SignPersonal(auth::SignInMessage(nonce)));
  }

  std::string db_;
  std::shared_ptr<platform::pg::Pool> pool_;
  std::atomic<int64_t> clockNanos_{0};
  std::shared_ptr<auth::WalletAuth> service_;
};

// Gives an empty string on success, so one EXPECT_EQ against the expected message also fails when
// the call unexpectedly succeeds.
std::string errorText(const auto& result) {
  return result.ok() ? "" : result.error().Message();
}

TEST_F(WalletAuthDB, NonceIsStoredUnderTheCanonicalAddressAndReplaced) {
  authtest::TestSigner signer(1);
  std::string upper = "0X" + signer.address().substr(2);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  // The fully upper-cased form, 0X prefix included, is accepted and stored under signer.address().
  // A second request for the same wallet replaces that row rather than adding one.
  auto first = nonce(upper);
  ASSERT_TRUE(first.ok()) << errorText(first);
  EXPECT_EQ(first->Nonce.size(), 64u);
  EXPECT_EQ(first->Nonce.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(query("SELECT address || ' ' || nonce FROM wallet_nonces"),
            signer.address() + " " + first->Nonce);
  // The expiry is exactly five minutes after the service clock; equality holds only because the
  // clock is kept in whole microseconds.
  EXPECT_EQ(query("SELECT (expires_at = to_timestamp(" + std::to_string(clockNanos_ / 1000) +
                  " / 1e6) + interval '5 minutes')::text FROM wallet_nonces"),
            "true");

  auto second = nonce(signer.address());
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(query("SELECT count(*) FROM wallet_nonces"), "1");
  EXPECT_EQ(query("SELECT nonce FROM wallet_nonces"), second->Nonce);

  // The replaced nonce fails as invalid rather than not found, since a row for the address still
  // exists. Signing in with the lower-case address then succeeds and deletes the row.
  EXPECT_EQ(errorText(signInAs(signer, signer.address(), first->Nonce)), "invalid nonce");
  std::string lower = signer.address();
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto ok = signInAs(signer, lower, second->Nonce);
  ASSERT_TRUE(ok.ok()) << errorText(ok);
  EXPECT_EQ(query("SELECT count(*) FROM wallet_nonces"), "0");
}

TEST_F(WalletAuthDB, MalformedAddressesStoreNothing) {
  const std::string digits = "5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed";
  // digits has 40 characters. The cases are 39, 41, 39 plus a trailing space, 39 plus a non-hex
  // letter, and empty. The sign-in with a dummy nonce and signature reports the address too.
  for (const std::string& address :
       {"0x" + digits.substr(1), "0x" + digits + "0", "0x" + digits.substr(1) + " ",
        "0x" + digits.substr(1) + "g", std::string()}) {
    EXPECT_EQ(errorText(nonce(address)), "invalid address format") << address;
    EXPECT_EQ(errorText(signIn(address, "n", "0x")), "invalid address format") << address;
  }
  EXPECT_EQ(query("SELECT count(*) FROM wallet_nonces"), "0");
}

TEST_F(WalletAuthDB, NonceExpiresAfterItsInstant) {
  authtest::TestSigner atExpiry(2), afterExpiry(3);
  auto a = nonce(atExpiry.address());
  auto b = nonce(afterExpiry.address());
  ASSERT_TRUE(a.ok() && b.ok());

  // At exactly five minutes the nonce still works, so the expiry instant is inclusive. One
  // microsecond later, the smallest step the clock holds, it is refused.
  advance(std::chrono::minutes(5));
  auto ok = signInAs(atExpiry, atExpiry.address(), a->Nonce);
  EXPECT_TRUE(ok.ok()) << errorText(ok);

  advance(std::chrono::microseconds(1));
  EXPECT_EQ(errorText(signInAs(afterExpiry, afterExpiry.address(), b->Nonce)), "nonce expired");
  EXPECT_EQ(query("SELECT count(*) FROM wallet_nonces"), "1");  // the expired row stays
}

TEST_F(WalletAuthDB, CleanupRemovesOnlyLongExpiredNonces) {
  authtest::TestSigner expired(6), late(7), fresh(8);
  auto gone = nonce(expired.address());
  advance(std::chrono::microseconds(1));
  auto lately = nonce(late.address());
  ASSERT_TRUE(gone.ok() && lately.ok());
  // Both have expired; `gone` longer ago than the five minutes an expired nonce is kept.
  advance(std::chrono::minutes(10));
  // Now gone expired 5 min + 1 µs ago and lately exactly 5 min ago. The rows kept below show that
  // a nonce expired exactly five minutes ago is not yet removed.
  auto issued = nonce(fresh.address());
  ASSERT_TRUE(issued.ok());
  // Several batches' worth of long-expired rows.
  exec(
      "INSERT INTO wallet_nonces (address, nonce, expires_at) SELECT 'old' || g, 'n', "
      "to_timestamp(" +
      std::to_string(clockNanos_ / 1000) +
      " / 1e6) - interval '6 minutes' "
      "- g * interval '1 millisecond' FROM generate_series(1, 12000) g");

  // One batch a call, until a batch is not full.
  std::vector<int64_t> batches;
  // Starting from a full count makes the loop run at least once. It stops after the first batch
  // that is not full, capped at ten. Example: 12000 inserted rows plus gone make 12001, removed as
  // 5000, 5000 and 2001.
  for (int64_t removed = auth::WalletAuth::kExpiredNonceBatch;
       removed == auth::WalletAuth::kExpiredNonceBatch && batches.size() < 10;) {
    auto batch = service_->RemoveExpiredNonceBatch(platform::Context::Background());
    ASSERT_TRUE(batch.ok()) << errorText(batch);
    batches.push_back(removed = *batch);
  }
  EXPECT_EQ(batches, (std::vector<int64_t>{5000, 5000, 2001}));
  EXPECT_EQ(query("SELECT string_agg(address, ' ' ORDER BY address) FROM wallet_nonces"),
            std::min(late.address(), fresh.address()) + " " + std::max(late.address(), fresh.address()));

  // A recently expired nonce is still reported as expired; a fresh one signs in.
  EXPECT_EQ(errorText(signInAs(late, late.address(), lately->Nonce)), "nonce expired");
  auto ok = signInAs(fresh, fresh.address(), issued->Nonce);
  EXPECT_TRUE(ok.ok()) << errorText(ok);
  // With its row removed, gone gets the not-found message, unlike late, whose row remains and
  // reports nonce expired.
  EXPECT_EQ(errorText(signInAs(expired, expired.address(), gone->Nonce)), "nonce not found or expired");
}

// Rows whose expiry lies six minutes and more before the service's clock, the newest first.
std::string expiredRowsSQL(int64_t rows, int64_t clockMicros) {
  // clockMicros goes through to_timestamp(clockMicros / 1e6), so it must be the service clock in
  // microseconds, as clockNanos_ / 1000 gives. With g starting at 1, even the newest row is over a
  // minute past the five-minute retention.
  return "INSERT INTO wallet_nonces (address, nonce, expires_at) SELECT 'old' || g, 'n', "
         "to_timestamp(" +
         std::to_string(clockMicros) +
         " / 1e6) - interval '6 minutes' - g * interval '1 millisecond' FROM generate_series(1, " +
         std::to_string(rows) + ") g";
}

// A backlog of many batches goes in one pass: each batch has its own deadline, far shorter
// than the whole pass, and the pass goes on until no expired row is left.
TEST_F(WalletAuthDB, OnePassRemovesABacklogOfManyBatches) {
  // Sixty full batches of expired rows; the live nonce is the only row that must survive.
  constexpr int64_t kRows = 60 * auth::WalletAuth::kExpiredNonceBatch;
  authtest::TestSigner live(9);
  ASSERT_TRUE(nonce(live.address()).ok());
  exec(expiredRowsSQL(kRows, clockNanos_ / 1000));
  const auto interval = std::chrono::milliseconds(200);
  const auto batchTimeout = std::chrono::milliseconds(250);

  testing::internal::CaptureStderr();
  const auto start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration pass{};
  {
    // Leaving the block destroys the sweeper, so it is stopped before stderr is read back. An
    // empty log means no batch hit batchTimeout.
    auth::NonceSweeper sweeper(service_, interval, batchTimeout);
    const auto deadline = start + std::chrono::seconds(60);
    // LIMIT 2 caps the count at two, so each poll avoids counting the whole backlog; '1' means
    // only the live nonce is left. The 60-second deadline bounds the wait.
    while (query("SELECT count(*) FROM (SELECT 1 FROM wallet_nonces LIMIT 2) s") != "1" &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pass = std::chrono::steady_clock::now() - start - interval;
  }
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(query("SELECT address FROM wallet_nonces"), live.address());
  EXPECT_EQ(log, "");
  // Else the backlog was too small to outlast one batch's deadline, and shows nothing.
  EXPECT_GT(pass, batchTimeout);
}

// A stop ends a pass in its pause between batches at once.
TEST_F(WalletAuthDB, StopEndsThePauseBetweenBatches) {
  // kExpiredNonceBatch + 1 rows: the first batch is full and leaves one row, so the pass goes on
  // to a second batch after its pause.
  exec(expiredRowsSQL(auth::WalletAuth::kExpiredNonceBatch + 1, clockNanos_ / 1000));
  // Held in an optional so that reset() destroys the sweeper at a moment the test can time.
  std::optional<auth::NonceSweeper> sweeper;
  sweeper.emplace(service_, std::chrono::milliseconds(10), std::chrono::seconds(5), std::chrono::minutes(10));
  // The first batch is gone; the second waits for the end of the pause.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (query("SELECT count(*) FROM wallet_nonces") != "1" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(query("SELECT count(*) FROM wallet_nonces"), "1");
  const auto start = std::chrono::steady_clock::now();
  sweeper.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  // The count stays at one, so the stop ended the pass without running its second batch.
  EXPECT_EQ(query("SELECT count(*) FROM wallet_nonces"), "1");
}

// The schedule: a pass that cannot finish ends at its deadline with one log line, and the
// next pass does the work.
TEST_F(WalletAuthDB, SweeperRetriesAfterAPassRunsOutOfTime) {
  // Fifty rows expired ten minutes before the service clock, all past retention, so any pass that
  // gets the locks removes them all.
  exec(
      "INSERT INTO wallet_nonces (address, nonce, expires_at) SELECT 'old' || g, 'n', "
      "to_timestamp(" +
      std::to_string(clockNanos_ / 1000) +
      " / 1e6) - interval '10 minutes' "
      "FROM generate_series(1, 50) g");
  // Holds every row locked for a while, so that a delete waits.
  std::thread locker([this] {
    // One statement, so its row locks last until pg_sleep ends about 1.5 s later; a delete of
    // these rows waits until then.
    auto held = pool_->Query(platform::Context::Background(),
                             "SELECT count(*), pg_sleep(1.5) FROM "
                             "(SELECT 1 FROM wallet_nonces FOR UPDATE) AS locked");
    EXPECT_TRUE(held.ok()) << errorText(held);
  });
  const auto lockedDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // SKIP LOCKED finds no rows only once the locker holds every row, so the sweeper starts after
  // the locks are in place; five seconds bounds the wait.
  while (query("SELECT count(*) FROM (SELECT 1 FROM wallet_nonces FOR UPDATE SKIP LOCKED) s") != "0" &&
         std::chrono::steady_clock::now() < lockedDeadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  testing::internal::CaptureStderr();
  {
    // With a 300 ms batch deadline, passes made while the locks are held time out. Passes every
    // 100 ms retry until the locks are gone.
    auth::NonceSweeper sweeper(service_, std::chrono::milliseconds(100), std::chrono::milliseconds(300));
    locker.join();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (query("SELECT count(*) FROM wallet_nonces") != "0" &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(query("SELECT count(*) FROM wallet_nonces"), "0");
  std::istringstream lines(log);
  int failures = 0;
  // failures counts the lines read. Each line must be the timestamped timeout message, and at
  // least one shows a pass ran out of time while the rows were locked.
  for (std::string line; std::getline(lines, line); ++failures) {
    EXPECT_THAT(line, testing::MatchesRegex("[0-9/]{10} [0-9:]{8} failed to remove expired "
                                            "nonces: timeout: context deadline exceeded"));
  }
  EXPECT_GE(failures, 1) << log;

  // Stopping does not wait for the next pass.
  const auto start = std::chrono::steady_clock::now();
  { auth::NonceSweeper idle(service_); }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST_F(WalletAuthDB, FailedAttemptsKeepTheNonceAndSuccessConsumesIt) {
  authtest::TestSigner signer(4), stranger(5);
  // Before any nonce is issued the lookup fails as not found. The later cases all use the issued
  // nonce, which survives every failure.
  EXPECT_EQ(errorText(signInAs(signer, signer.address(), "abc")), "nonce not found or expired");
  auto issued = nonce(signer.address());
  ASSERT_TRUE(issued.ok());
  std::string upperNonce = issued->Nonce;
  for (char& c : upperNonce) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  const std::string good = signer.SignPersonal(auth::SignInMessage(issued->Nonce));
  std::string badID = good;
  // Replaces the last two hex digits, the final signature byte, with 04, which the service refuses
  // as a recovery id.
  badID.replace(badID.size() - 2, 2, "04");
  std::string withZ = good;
  // Puts z, not a hex digit, at position 4, so decoding fails at that byte.
  withZ[4] = 'z';
  struct Case {
    std::string nonce, signature, error;
  } failures[] = {
      {upperNonce, good, "invalid nonce"},
      {issued->Nonce, stranger.SignPersonal(auth::SignInMessage(issued->Nonce)),
       "signature does not match address"},
      {issued->Nonce, good.substr(2), "failed to recover public key: invalid signature length"},
      {issued->Nonce, "", "failed to recover public key: invalid signature length"},
      {issued->Nonce, "0", "failed to recover public key: invalid signature length"},
      {issued->Nonce, "0x", "failed to recover public key: invalid signature length"},
      {issued->Nonce, good.substr(0, good.size() - 1),
       "invalid signature format: encoding/hex: odd length hex string"},
      {issued->Nonce, withZ, "invalid signature format: encoding/hex: invalid byte: U+007A 'z'"},
      {issued->Nonce, badID, "failed to recover public key: invalid signature recovery id"},
  };
  // Nonce text is compared case-sensitively, so upperNonce fails as invalid. Every failure leaves
  // the nonce in place, and the successful sign-in after the loop depends on it.
  for (const Case& c : failures) {
    EXPECT_EQ(errorText(signIn(signer.address(), c.nonce, c.signature)), c.error) << c.signature;
  }
  auto ok = signIn(signer.address(), issued->Nonce, good);
  ASSERT_TRUE(ok.ok()) << errorText(ok);
  // Success consumes the nonce, so replaying the same request is refused as not found.
  EXPECT_EQ(errorText(signIn(signer.address(), issued->Nonce, good)), "nonce not found or expired");
}

TEST_F(WalletAuthDB, TrackComesFromApprovedOperatorRoles) {
  struct Case {
    uint8_t seed;
    std::string role;  // "" for no row
    int64_t track;
    size_t permissions;
  } cases[] = {
      {10, "", 1, 6},         {11, "3, false", 1, 6}, {12, "3, true", 3, 15},
      {13, "7, true", 7, 20}, {14, "0, true", 0, 6},  {15, "NULL, true", 1, 6},
  };
  // role is spliced into VALUES as track_level, approved. Only an approved row with a non-NULL
  // level sets the track. No row, approved false and a NULL level all give track 1 with 6
  // permissions; an approved 0 gives track 0 with 6.
  for (const Case& c : cases) {
    authtest::TestSigner signer(c.seed);
    if (!c.role.empty()) {
      exec("INSERT INTO operator_roles (address, track_level, approved) VALUES ('" + signer.address() +
           "', " + c.role + ")");
    }
    auto issued = nonce(signer.address());
    ASSERT_TRUE(issued.ok());
    auto r = signInAs(signer, signer.address(), issued->Nonce);
    ASSERT_TRUE(r.ok()) << errorText(r);
    EXPECT_EQ(r->Track, c.track) << c.role;
    EXPECT_EQ(r->Permissions.size(), c.permissions) << c.role;

    // Whole seconds of the clock; the token expires 86400 s, 24 hours, after that.
    const int64_t nowSeconds = clockNanos_ / 1000000000;
    EXPECT_EQ(r->ExpiresAt.unixSeconds, nowSeconds + 86400);
    auto identity = service_->ValidateJWT(r->Token);
    ASSERT_TRUE(identity.ok()) << errorText(identity);
    EXPECT_EQ(identity->address, signer.address());
    EXPECT_EQ(identity->track, c.track);
    // Claims in lexicographic order, integers in decimal.
    std::string claims = *auth::Base64URLDecode(
        r->Token.substr(r->Token.find('.') + 1, r->Token.rfind('.') - r->Token.find('.') - 1));
    // The payload is the text between the first and last dot, decoded from base64url and compared
    // byte for byte.
    EXPECT_EQ(claims,
              "{\"address\":\"" + signer.address() + "\",\"exp\":" + std::to_string(nowSeconds + 86400) +
                  ",\"iat\":" + std::to_string(nowSeconds) + ",\"track\":" + std::to_string(c.track) + "}");
  }
}

TEST_F(WalletAuthDB, ConcurrentSignInsWithOneNonceYieldOneToken) {
  authtest::TestSigner signer(20);
  // Each of five rounds issues a fresh nonce and races eight threads with one valid signature. Any
  // other error counts in neither total, so the refused check catches it.
  for (int round = 0; round < 5; ++round) {
    auto issued = nonce(signer.address());
    ASSERT_TRUE(issued.ok());
    const std::string signature = signer.SignPersonal(auth::SignInMessage(issued->Nonce));
    constexpr int kThreads = 8;
    std::atomic<int> tokens{0}, refused{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&] {
        auto r = signIn(signer.address(), issued->Nonce, signature);
        if (r.ok()) {
          ++tokens;
        } else if (r.error().Message() == "nonce not found or expired") {
          ++refused;
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(tokens.load(), 1);
    EXPECT_EQ(refused.load(), kThreads - 1);
  }
}

TEST_F(WalletAuthDB, StoreFailureNamesTheDatabaseError) {
  // Dropping the table makes the insert fail. The error keeps the database text, which names the
  // table, after the 'failed to store nonce: ' prefix.
  exec("DROP TABLE wallet_nonces");
  authtest::TestSigner signer(22);
  auto r = nonce(signer.address());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message().rfind("failed to store nonce: ", 0), 0u) << r.error().Message();
  EXPECT_NE(r.error().Message().find("wallet_nonces"), std::string::npos) << r.error().Message();
  // A failing lookup reports not found or expired, the same text as a missing row.
  EXPECT_EQ(errorText(signInAs(signer, signer.address(), "x")), "nonce not found or expired");
}

}  // namespace
