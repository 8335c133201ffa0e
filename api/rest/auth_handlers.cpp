// The sign-in endpoints (nonce, signed message for a token) and the feature endpoint.
#include <boost/json/object.hpp>

#include "api/middleware/auth.h"
#include "api/rest/errors.h"
#include "api/rest/server.h"
#include "auth/permissions.h"
#include "featureflags/flags.h"
#include "platform/json/read.h"
#include "platform/json/writer.h"
#include "platform/text/timetext.h"

namespace rest {

using platform::http::Request;
using platform::http::ResponseWriter;

namespace {

// Request bodies: the first JSON value, an object (members matched by name, also without
// regard to letter case) or null, which leaves every field empty.
platform::Error decodeNonceRequest(std::string_view body, auth::NonceRequest& req) {
  // Any failure returns at once, leaving the fields decoded so far in req; the caller then answers
  // a fixed 400 text, so the parser's own message never reaches the client.
  auto doc = platform::json::ParseFirst(body);
  if (!doc.ok()) return doc.error();
  auto obj = platform::json::ObjectOrNull(*doc, "NonceRequest");
  if (!obj.ok()) return obj.error();
  // A null body leaves Address empty, and GenerateNonce alone decides whether that is acceptable;
  // its refusal becomes a 400.
  if (*obj == nullptr) return {};
  return platform::json::DecodeString(**obj, "address", req.Address, "NonceRequest.address");
}

platform::Error decodeWalletAuthRequest(std::string_view body, auth::WalletAuthRequest& req) {
  auto doc = platform::json::ParseFirst(body);
  if (!doc.ok()) return doc.error();
  auto obj = platform::json::ObjectOrNull(*doc, "WalletAuthRequest");
  if (!obj.ok()) return obj.error();
  // Fields are decoded in the order address, signature, nonce, and the first failure stops the
  // rest, so later fields stay empty.
  if (*obj == nullptr) return {};
  if (auto err = platform::json::DecodeString(**obj, "address", req.Address, "WalletAuthRequest.address");
      !err.ok()) {
    return err;
  }
  if (auto err =
          platform::json::DecodeString(**obj, "signature", req.Signature, "WalletAuthRequest.signature");
      !err.ok()) {
    return err;
  }
  return platform::json::DecodeString(**obj, "nonce", req.Nonce, "WalletAuthRequest.nonce");
}

void writeMethodNotAllowed(ResponseWriter& w) {
  writeError(w, 405, "method_not_allowed", "Method not allowed");
}

}  // namespace

// Issues a one-time sign-in nonce for an address.
void Server::handleAuthNonce(ResponseWriter& w, Request& r) {
  // Other methods get the JSON 405 envelope, unlike the plain-text 405 of the built-in documents.
  if (r.method != "POST") return writeMethodNotAllowed(w);
  auth::NonceRequest req;
  if (!decodeNonceRequest(r.body, req).ok()) {
    return writeError(w, 400, "bad_request", "Invalid request body");
  }
  auto issued = walletAuth_->GenerateNonce(r.ctx, req.Address);
  // The service's error text is passed to the client verbatim with status 400.
  if (!issued.ok()) return writeError(w, 400, "bad_request", issued.error().Message());

  platform::json::Writer out;
  // Reply shape: {"nonce": ..., "expires_at": ...} followed by a newline.
  out.BeginObject()
      .Key("nonce")
      .String(issued->Nonce)
      .Key("expires_at")
      .Time(issued->ExpiresAt)
      .EndObject()
      .Newline();
  platform::http::WriteJson(w, 200, out.str());
}

// Exchanges a signed sign-in message for a token.
void Server::handleAuthWallet(ResponseWriter& w, Request& r) {
  if (r.method != "POST") return writeMethodNotAllowed(w);
  auth::WalletAuthRequest req;
  if (!decodeWalletAuthRequest(r.body, req).ok()) {
    return writeError(w, 400, "bad_request", "Invalid request body");
  }
  auto signedIn = walletAuth_->AuthenticateWallet(r.ctx, req);
  // Every failure of AuthenticateWallet, whatever its cause, is answered as 401 with the service's
  // message.
  if (!signedIn.ok()) return writeError(w, 401, "unauthorized", signedIn.error().Message());

  platform::json::Writer out;
  // Permissions are written in the order the service returned them; an empty list still gives []
  // rather than null.
  out.BeginObject()
      .Key("token")
      .String(signedIn->Token)
      .Key("expires_at")
      .Time(signedIn->ExpiresAt)
      .Key("track")
      .Int(signedIn->Track)
      .Key("permissions")
      .BeginArray();
  for (const std::string& p : signedIn->Permissions) out.String(p);
  out.EndArray().EndObject().Newline();
  platform::http::WriteJson(w, 200, out.str());
}

// Tells the caller which features and permissions its track grants.
void Server::handleFeatures(ResponseWriter& w, Request& r) {
  if (r.method != "GET") return writeMethodNotAllowed(w);
  // The track comes from the auth middleware's reading of the request; both the feature map and
  // the permission list below are derived from this one value.
  const int64_t track = middleware::UserTrack(r);

  platform::json::Writer out;
  out.BeginObject().Key("features").BeginObject();
  // Keys follow the map's iteration order, and disabled features are written as false rather than
  // left out.
  for (const auto& [name, enabled] : featureflags::GetEnabledFeatures(track)) {
    out.Key(name).Bool(enabled);
  }
  out.EndObject().Key("permissions").BeginArray();
  for (const std::string& p : auth::getPermissionsForTrack(track)) out.String(p);
  // "track" is written last, after the permissions array, echoing the value both lookups used.
  out.EndArray().Key("track").Int(track).EndObject().Newline();
  platform::http::WriteJson(w, 200, out.str());
}

}  // namespace rest
