/*
 * Lists the permission names a track grants by filtering one fixed table, in table order, on each
 * entry's minimum track.
 */
#include "auth/permissions.h"

#include <array>
#include <string_view>

namespace auth {

namespace {

struct Permission {
  std::string_view name;
  int64_t minimumTrack;  // INT64_MIN: every track
};

// The lowest int64 value, so the test track >= minimumTrack holds for every track, zero and
// negative ones included.
constexpr int64_t kAnyTrack = INT64_MIN;

constexpr std::array<Permission, 20> kPermissions{{
    {"explorer.read.blocks", kAnyTrack},
    {"explorer.read.transactions", kAnyTrack},
    {"explorer.read.address.basic", kAnyTrack},
    {"explorer.read.bridge.status", kAnyTrack},
    {"weth.wrap", kAnyTrack},
    {"weth.unwrap", kAnyTrack},
    {"explorer.read.address.full", 2},
    {"explorer.read.tokens", 2},
    {"explorer.read.tx_history", 2},
    {"explorer.read.internal_txs", 2},
    {"explorer.search.enhanced", 2},
    {"analytics.read.flows", 3},
    {"analytics.read.bridge", 3},
    {"analytics.read.token_distribution", 3},
    {"analytics.read.address_risk", 3},
    {"operator.read.bridge_events", 4},
    {"operator.read.validators", 4},
    {"operator.read.contracts", 4},
    {"operator.read.protocol_state", 4},
    {"operator.write.bridge_control", 4},
}};

}  // namespace

std::vector<std::string> getPermissionsForTrack(int64_t track) {
  std::vector<std::string> out;
  out.reserve(kPermissions.size());
  for (const Permission& p : kPermissions) {
    // Entries are grouped by rising minimum, so track 3 gets the 11 names of track 2 first and
    // then 4 more, 15 in all.
    if (track >= p.minimumTrack) out.emplace_back(p.name);
  }
  return out;
}

}  // namespace auth
