#include "auth/wallet_auth.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cmath>

#include "auth/eip55.h"
#include "auth/hex.h"
#include "auth/jwt.h"
#include "auth/permissions.h"
#include "auth/signature.h"

namespace auth {

namespace {

using platform::Error;
using platform::text::DateTime;
using std::chrono::system_clock;

constexpr std::string_view kUpsertNonceSQL =
    "\n\t\tINSERT INTO wallet_nonces (address, nonce, expires_at)\n\t\tVALUES ($1, $2, $3)\n"
    "\t\tON CONFLICT (address) DO UPDATE SET\n\t\t\tnonce = EXCLUDED.nonce,\n"
    "\t\t\texpires_at = EXCLUDED.expires_at,\n\t\t\tcreated_at = NOW()\n\t";
constexpr std::string_view kSelectNonceSQL = "SELECT nonce, expires_at FROM wallet_nonces WHERE address = $1";
// Consumes the nonce only if it is still the live one for the address: of two concurrent
// sign-ins with one nonce exactly one deletes the row, and a nonce issued in between survives.
constexpr std::string_view kConsumeNonceSQL =
    "DELETE FROM wallet_nonces WHERE address = $1 AND nonce = $2 AND expires_at >= $3";
constexpr std::string_view kSelectRoleSQL =
    "SELECT track_level, approved FROM operator_roles WHERE address = $1";
// At most $2 rows whose expiry lies before $1 ("expired" as sign-in decides it), the oldest
// first: the expiry index leads straight to them however the table is laid out, and the
// row addresses go to the delete as one array (a TID scan, no join). The outer test spares
// a row that a new nonce replaced after the inner select picked it.
constexpr std::string_view kDeleteExpiredNoncesSQL =
    "DELETE FROM wallet_nonces WHERE ctid = ANY(ARRAY("
    "SELECT ctid FROM wallet_nonces WHERE expires_at < $1 ORDER BY expires_at LIMIT $2)) "
    "AND expires_at < $1";
// An expired nonce is kept this long, so that a sign-in that comes a little too late is
// still told "nonce expired" rather than that its nonce is unknown.
constexpr auto kExpiredNonceGrace = std::chrono::minutes(5);

constexpr auto kNonceLifetime = std::chrono::minutes(5);
constexpr auto kTokenLifetime = std::chrono::hours(24);

struct UnixTime {
  int64_t seconds;
  int32_t nanos;
};

UnixTime toUnix(system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t seconds = ns / 1000000000;
  int64_t nanos = ns % 1000000000;
  if (nanos < 0) {
    nanos += 1000000000;
    --seconds;
  }
  return {seconds, static_cast<int32_t>(nanos)};
}

DateTime localTime(system_clock::time_point t) {
  UnixTime u = toUnix(t);
  return platform::text::InLocalZone(u.seconds, u.nanos);
}

// The instant as an RFC 3339 text in UTC, which a timestamp column with or without a zone
// stores as the same instant.
std::string utcParam(system_clock::time_point t) {
  UnixTime u = toUnix(t);
  return platform::text::FormatRFC3339Nano(DateTime{u.seconds, u.nanos, 0});
}

bool after(system_clock::time_point now, const DateTime& t) {
  UnixTime u = toUnix(now);
  return u.seconds > t.unixSeconds || (u.seconds == t.unixSeconds && u.nanos > t.nanos);
}

Error randomError() {
  char text[256];
  ERR_error_string_n(ERR_get_error(), text, sizeof text);
  return Error::New(text);
}

}  // namespace

std::string SignInMessage(std::string_view nonce) {
  std::string message = "Sign this message to authenticate with Tarnwick Explorer.\n\nNonce: ";
  message.append(nonce);
  return message;
}

WalletAuth::WalletAuth(std::shared_ptr<platform::pg::Pool> db, std::string jwtSecret, Clock clock)
    : db_(std::move(db)), jwtSecret_(std::move(jwtSecret)), clock_(std::move(clock)) {}

std::shared_ptr<WalletAuth> NewWalletAuth(std::shared_ptr<platform::pg::Pool> db, std::string jwtSecret) {
  return std::make_shared<WalletAuth>(std::move(db), std::move(jwtSecret));
}

platform::Result<NonceResponse> WalletAuth::GenerateNonce(const platform::ContextPtr& ctx,
                                                          std::string_view address) {
  if (!IsHexAddress(address)) return Error::New("invalid address format");
  std::string canonical = CanonicalAddress(address);

  uint8_t random[32];
  if (RAND_bytes(random, sizeof random) != 1) {
    return Error::Wrapf("failed to generate nonce: ", randomError());
  }
  std::string nonce = EncodeHexLower(random, sizeof random);
  system_clock::time_point expiresAt = clock_() + kNonceLifetime;

  auto stored = db_->Exec(ctx, kUpsertNonceSQL, {canonical, nonce, utcParam(expiresAt)});
  if (!stored.ok()) return Error::Wrapf("failed to store nonce: ", stored.error());
  return NonceResponse{std::move(nonce), localTime(expiresAt)};
}

platform::Result<WalletAuthResponse> WalletAuth::AuthenticateWallet(const platform::ContextPtr& ctx,
                                                                    const WalletAuthRequest& req) {
  if (!IsHexAddress(req.Address)) return Error::New("invalid address format");
  std::string canonical = CanonicalAddress(req.Address);

  const Error notFound = Error::New("nonce not found or expired");
  std::string storedNonce;
  DateTime expiresAt;
  {
    auto rows = db_->QueryRow(ctx, kSelectNonceSQL, {canonical});
    if (!rows.ok()) return notFound;
    if (!rows->At(0).Read(storedNonce, expiresAt).ok()) return notFound;
  }
  const system_clock::time_point now = clock_();
  if (after(now, expiresAt)) return Error::New("nonce expired");
  if (storedNonce != req.Nonce) return Error::New("invalid nonce");

  Hash32 hash = PersonalMessageHash(SignInMessage(req.Nonce));
  std::string_view hexSignature = req.Signature;
  hexSignature.remove_prefix(std::min<size_t>(2, hexSignature.size()));
  auto signature = DecodeHex(hexSignature);
  if (!signature.ok()) return Error::Wrapf("invalid signature format: ", signature.error());
  auto signer = RecoverAddress(*signature, hash);
  if (!signer.ok()) return Error::Wrapf("failed to recover public key: ", signer.error());
  if (*signer != canonical) return Error::New("signature does not match address");

  int64_t track = getUserTrack(ctx, canonical);
  auto token = generateJWT(canonical, track);
  if (!token.ok()) return Error::Wrapf("failed to generate token: ", token.error());

  auto consumed = db_->Exec(ctx, kConsumeNonceSQL, {canonical, req.Nonce, utcParam(now)});
  if (!consumed.ok() || *consumed != 1) return notFound;

  return WalletAuthResponse{std::move(token->token), token->expiresAt, track, getPermissionsForTrack(track)};
}

platform::Result<int64_t> WalletAuth::RemoveExpiredNonceBatch(const platform::ContextPtr& ctx) {
  const std::string cutoff = utcParam(clock_() - kExpiredNonceGrace);
  auto removed = db_->Exec(ctx, kDeleteExpiredNoncesSQL, {cutoff, kExpiredNonceBatch});
  if (!removed.ok()) return Error::Wrapf("failed to remove expired nonces: ", removed.error());
  return *removed;
}

int64_t WalletAuth::getUserTrack(const platform::ContextPtr& ctx, const std::string& address) {
  auto rows = db_->QueryRow(ctx, kSelectRoleSQL, {address});
  if (!rows.ok()) return 1;
  int64_t trackLevel = 0;
  bool approved = false;
  if (!rows->At(0).Read(trackLevel, approved).ok() || !approved) return 1;
  return trackLevel;
}

platform::Result<WalletAuth::IssuedToken> WalletAuth::generateJWT(const std::string& address,
                                                                  int64_t track) const {
  const system_clock::time_point expiresAt = clock_() + kTokenLifetime;
  const int64_t issuedAt = toUnix(clock_()).seconds;
  // Members in lexicographic order; the address is a canonical address (no escaping needed).
  std::string claims = "{\"address\":\"" + address +
                       "\",\"exp\":" + std::to_string(toUnix(expiresAt).seconds) +
                       ",\"iat\":" + std::to_string(issuedAt) + ",\"track\":" + std::to_string(track) + "}";
  auto token = SignHS256(claims, jwtSecret_);
  if (!token.ok()) return Error::Wrapf("failed to sign token: ", token.error());
  return IssuedToken{std::move(*token), localTime(expiresAt)};
}

platform::Result<TokenIdentity> WalletAuth::ValidateJWT(std::string_view tokenString) const {
  auto claims = VerifyHMACToken(tokenString, jwtSecret_, toUnix(clock_()).seconds);
  if (!claims.ok()) return Error::Wrapf("failed to parse token: ", claims.error());

  auto address = claims->find("address");
  if (address == claims->end() || !address->value().is_string()) {
    return Error::New("address not found in token");
  }
  auto track = claims->find("track");
  if (track == claims->end() || !track->value().is_number()) {
    return Error::New("track not found in token");
  }
  // Read as a double and truncated toward zero; a value outside the 64-bit range is refused.
  double value = std::trunc(track->value().to_number<double>());
  if (!(value >= -9223372036854775808.0 && value < 9223372036854775808.0)) {
    return Error::New("track not found in token");
  }
  return TokenIdentity{std::string(address->value().get_string()), static_cast<int64_t>(value)};
}

}  // namespace auth
