// The authentication stages, the identity they attach and the feature table.
#include <gtest/gtest.h>

#include <chrono>

#include "api/middleware/auth.h"
#include "auth/jwt.h"
#include "featureflags/flags.h"
#include "tests/support/recording_writer.h"

namespace {

using platform::http::Handler;
using platform::http::Request;
using platform::http::ResponseWriter;

// Shared by the fixture's WalletAuth and by token(), so every token minted here verifies unless it
// is altered or expired.
constexpr const char* kSecret = "middleware-test-secret";
constexpr const char* kAddress = "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed";

using testsupport::RecordingWriter;

// trackJson goes into the claims verbatim, so callers can pass any JSON number, negative ones
// included; an expOffset of -1 makes a token that expired a second ago.
std::string token(const std::string& trackJson, int64_t expOffset = 3600) {
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return *auth::SignHS256(std::string("{\"address\":\"") + kAddress + "\",\"exp\":" +
                              std::to_string(now + expOffset) + ",\"track\":" + trackJson + "}",
                          kSecret);
}

// track starts at -100, a value neither stage produces, so a field the handler never set stands
// out; serve resets the whole struct before each request.
struct Seen {
  bool called = false;
  std::string address;
  int64_t track = -100;
  bool authenticated = false;
};

struct Fixture {
  middleware::AuthMiddleware mw{std::make_shared<auth::WalletAuth>(nullptr, kSecret)};
  Seen seen;
  // The handler captures this, so the Fixture must outlive every Handler built from it.
  Handler recorder() {
    return [this](ResponseWriter&, Request& r) {
      seen = {true, middleware::UserAddress(r), middleware::UserTrack(r), middleware::Authenticated(r)};
    };
  }
  RecordingWriter serve(const Handler& h, const std::string& authorization) {
    Request r;
    r.method = "GET";
    r.ctx = platform::Context::Background();
    // An empty argument sends no Authorization header at all, unlike the empty-token case, which
    // sends Bearer followed by a blank.
    if (!authorization.empty()) r.header.Add("Authorization", authorization);
    RecordingWriter w;
    seen = {};
    h(w, r);
    return w;
  }
};

TEST(AuthMiddleware, HeaderFormsOnOptionalAndRequiredStages) {
  Fixture f;
  const std::string valid = token("2");
  struct Case {
    std::string name, header;
    bool valid;
  } cases[] = {
      {"no header", "", false},
      {"other scheme", "Basic dXNlcjpwYXNz", false},
      {"lower-case scheme", "bearer " + valid, false},
      {"two blanks", "Bearer  " + valid, false},
      {"trailing words", "Bearer " + valid + " more", false},
      {"scheme only", "Bearer", false},
      {"empty token", "Bearer ", false},
      {"expired", "Bearer " + token("2", -1), false},
      {"forged", "Bearer " + valid.substr(0, valid.size() - 2) + "AA", false},
      {"valid", "Bearer " + valid, true},
  };
  Handler optional = f.mw.OptionalAuth(f.recorder());
  Handler required = f.mw.RequireAuth(f.recorder());
  // Only the exact form Bearer, one blank, then a valid token authenticates; scheme case, extra
  // blanks and trailing words all fail. OptionalAuth always calls on without writing a status,
  // showing an empty address and track 1 when unauthenticated; RequireAuth answers 401 with a JSON
  // error instead of calling on.
  for (const Case& c : cases) {
    RecordingWriter w = f.serve(optional, c.header);
    ASSERT_TRUE(f.seen.called) << c.name;
    EXPECT_EQ(w.status, 0) << c.name;
    EXPECT_EQ(f.seen.address, c.valid ? kAddress : "") << c.name;
    EXPECT_EQ(f.seen.track, c.valid ? 2 : 1) << c.name;
    EXPECT_EQ(f.seen.authenticated, c.valid) << c.name;

    w = f.serve(required, c.header);
    EXPECT_EQ(f.seen.called, c.valid) << c.name;
    if (!c.valid) {
      EXPECT_EQ(w.status, 401) << c.name;
      EXPECT_EQ(w.headers.Get("Content-Type"), "application/json");
      EXPECT_EQ(w.body, R"({"error":{"code":"unauthorized","message":"Authentication required"}})");
      // Pins the exact byte count, so no trailing newline or blank may follow the JSON.
      EXPECT_EQ(w.body.size(), 69u);
    }
  }
}

TEST(AuthMiddleware, TrackRequirements) {
  Fixture f;
  struct Case {
    std::string track;
    int64_t required;
    bool admitted;
  } cases[] = {
      {"1", 2, false}, {"2", 2, true},  {"2", 3, false},  {"3", 4, false}, {"4", 4, true},
      {"4", 2, true},  {"0", 2, false}, {"-1", 2, false}, {"7", 4, true},  {"7", 2, true},
  };
  // Admission is track at least the requirement: 2 on 2 and 7 on 4 pass, 3 on 4 fails, and 0 or -1
  // fail a requirement of 2. Refusals are 403 with required_track echoing the number asked for.
  for (const Case& c : cases) {
    // RequireAuth wraps RequireTrack, so the identity is attached to the request before the track
    // check reads it.
    Handler h = f.mw.RequireAuth(f.mw.RequireTrack(c.required)(f.recorder()));
    RecordingWriter w = f.serve(h, "Bearer " + token(c.track));
    EXPECT_EQ(f.seen.called, c.admitted) << c.track << " on " << c.required;
    if (!c.admitted) {
      EXPECT_EQ(w.status, 403);
      EXPECT_EQ(w.headers.Get("Content-Type"), "application/json");
      EXPECT_EQ(w.body,
                R"({"error":{"code":"forbidden","message":"Insufficient permissions","required_track":)" +
                    std::to_string(c.required) + "}}");
    }
  }
}

TEST(AuthMiddleware, TrackCheckWithoutIdentityCountsAsTrackOne) {
  Fixture f;
  Request r;
  // The track is stored as a string, not an integer, so RequireTrack disregards it and counts the
  // request as track 1: a requirement of 1 passes and 2 is refused with 403.
  r.ctx = platform::Context::WithValue(platform::Context::Background(), "user_track",
                                       std::string("4"));  // not an integer
  RecordingWriter w;
  bool called = false;
  f.mw.RequireTrack(1)([&](ResponseWriter&, Request&) { called = true; })(w, r);
  EXPECT_TRUE(called);
  f.mw.RequireTrack(2)([&](ResponseWriter&, Request&) {})(w, r);
  EXPECT_EQ(w.status, 403);
}

TEST(FeatureFlags, TableAndEnabledFeaturesByTrack) {
  // Fourteen features; the enabled count grows with the track: none at 1 or below, 5 at 2, 10 at 3
  // and all 14 from 4 up, so 9 behaves like 4.
  EXPECT_EQ(featureflags::FeatureFlags().size(), 14u);
  auto countEnabled = [](int64_t track) {
    int n = 0;
    for (const auto& [name, on] : featureflags::GetEnabledFeatures(track)) n += on;
    return n;
  };
  EXPECT_EQ(countEnabled(-1), 0);
  EXPECT_EQ(countEnabled(1), 0);
  EXPECT_EQ(countEnabled(2), 5);
  EXPECT_EQ(countEnabled(3), 10);
  EXPECT_EQ(countEnabled(4), 14);
  EXPECT_EQ(countEnabled(9), 14);
  auto three = featureflags::GetEnabledFeatures(3);
  // address_risk opens at track 3, while operator_panel stays off until track 4 enables
  // everything.
  EXPECT_TRUE(three["address_risk"]);
  EXPECT_FALSE(three["operator_panel"]);
}

}  // namespace
