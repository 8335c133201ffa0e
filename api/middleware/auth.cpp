/*
 * Implements the authentication stages and the identity accessors. extractAuth reads the bearer
 * token and validates it through the shared WalletAuth. OptionalAuth and RequireAuth attach the
 * resulting address, track and flag to the request context as three values, and the accessors read
 * them back with their defaults. RequireTrack reads only that context, so it must run inside one
 * of the other two stages to see a real track; on its own, every caller counts as track 1.
 */
#include "api/middleware/auth.h"

#include <any>

#include "featureflags/flags.h"

namespace middleware {

using platform::http::Handler;
using platform::http::Request;
using platform::http::ResponseWriter;

namespace {

template <class T>
const T* contextValue(const Request& r, std::string_view key) {
  if (!r.ctx) return nullptr;
  const std::any* value = r.ctx->Value(key);
  // std::any_cast on a pointer yields null on a type mismatch, so a track stored as int rather
  // than int64_t reads as absent.
  return value ? std::any_cast<T>(value) : nullptr;
}

void attachIdentity(Request& r, std::string address, int64_t track, bool authenticated) {
  // The three keys are always set together, layered on the request's context, or on a fresh
  // background context when the request has none.
  platform::ContextPtr ctx = r.ctx ? r.ctx : platform::Context::Background();
  ctx = platform::Context::WithValue(ctx, std::string(kUserAddressKey), std::move(address));
  ctx = platform::Context::WithValue(ctx, std::string(kUserTrackKey), track);
  r.ctx = platform::Context::WithValue(ctx, std::string(kAuthenticatedKey), authenticated);
}

// True when the context carries any identity value (attached further out).
bool carriesIdentity(const Request& r) {
  return r.ctx &&
         (r.ctx->Value(kUserAddressKey) || r.ctx->Value(kUserTrackKey) || r.ctx->Value(kAuthenticatedKey));
}

const platform::Error& errMissingToken() {
  static const platform::Error err = platform::Error::New("missing bearer token");
  return err;
}

const platform::Error& errMalformedHeader() {
  static const platform::Error err = platform::Error::New("malformed authorization header");
  return err;
}

}  // namespace

std::string UserAddress(const Request& r) {
  const auto* address = contextValue<std::string>(r, kUserAddressKey);
  return address ? *address : std::string();
}

int64_t UserTrack(const Request& r) {
  const auto* track = contextValue<int64_t>(r, kUserTrackKey);
  return track ? *track : 1;
}

bool Authenticated(const Request& r) {
  const auto* authenticated = contextValue<bool>(r, kAuthenticatedKey);
  return authenticated && *authenticated;
}

platform::Result<auth::TokenIdentity> AuthMiddleware::extractAuth(const auth::WalletAuth& walletAuth,
                                                                  const Request& r) {
  std::string_view value = r.header.Get("Authorization");
  constexpr std::string_view kScheme = "Bearer ";
  // Exactly "Bearer", one blank and a token without blanks.
  if (!value.starts_with(kScheme)) return errMissingToken();
  std::string_view token = value.substr(kScheme.size());
  if (token.find(' ') != std::string_view::npos) return errMalformedHeader();
  return walletAuth.ValidateJWT(token);
}

Handler AuthMiddleware::OptionalAuth(Handler next) const {
  // The lambda holds its own copy of the shared WalletAuth, so the handler stays usable after the
  // middleware object is gone.
  return [walletAuth = walletAuth_, next = std::move(next)](ResponseWriter& w, Request& r) {
    auto identity = extractAuth(*walletAuth, r);
    if (identity.ok()) {
      attachIdentity(r, std::move(identity->address), identity->track, true);
    } else if (carriesIdentity(r)) {
      attachIdentity(r, std::string(), 1, false);
    }
    // Otherwise the context carries no identity, which the accessors read as anonymous:
    // attaching the anonymous values would change nothing.
    next(w, r);
  };
}

Handler AuthMiddleware::RequireAuth(Handler next) const {
  return [walletAuth = walletAuth_, next = std::move(next)](ResponseWriter& w, Request& r) {
    auto identity = extractAuth(*walletAuth, r);
    if (!identity.ok()) {
      // The reason for the rejection is not sent: every failure gets the same 401 body, and next
      // is not called.
      writeUnauthorized(w);
      return;
    }
    attachIdentity(r, std::move(identity->address), identity->track, true);
    next(w, r);
  };
}

AuthMiddleware::Wrapper AuthMiddleware::RequireTrack(int64_t requiredTrack) const {
  return [requiredTrack](Handler next) -> Handler {
    return [requiredTrack, next = std::move(next)](ResponseWriter& w, Request& r) {
      if (!featureflags::HasAccess(UserTrack(r), requiredTrack)) {
        writeForbidden(w, requiredTrack);
        return;
      }
      next(w, r);
    };
  };
}

void writeUnauthorized(ResponseWriter& w) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(401);
  w.Write(R"({"error":{"code":"unauthorized","message":"Authentication required"}})");
}

void writeForbidden(ResponseWriter& w, int64_t requiredTrack) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(403);
  // For requiredTrack 3 the body ends with "required_track":3}}.
  w.Write(R"({"error":{"code":"forbidden","message":"Insufficient permissions","required_track":)" +
          std::to_string(requiredTrack) + "}}");
}

}  // namespace middleware
