/*
 * Holds a fixed table of 14 features, each with the track it requires. The table is built once
 * into a map keyed by name. GetEnabledFeatures answers, for every name, whether HasAccess lets the
 * given track reach it.
 */
#include "featureflags/flags.h"

namespace featureflags {

namespace {

std::map<std::string, FeatureFlag> buildTable() {
  const FeatureFlag entries[] = {
      {"address_full_detail", 2, "Full address detail pages with transaction history"},
      {"token_balances", 2, "View token balances for addresses"},
      {"tx_history", 2, "Transaction history pagination"},
      {"internal_txs", 2, "Internal transaction tracking"},
      {"enhanced_search", 2, "Enhanced search with token support"},
      {"analytics_dashboard", 3, "Analytics dashboard access"},
      {"flow_tracking", 3, "Address-to-address flow tracking"},
      {"bridge_analytics", 3, "Bridge analytics and flow history"},
      {"token_distribution", 3, "Token concentration and distribution analysis"},
      {"address_risk", 3, "Address risk analysis"},
      {"operator_panel", 4, "Operator control panel access"},
      {"validator_status", 4, "Validator/sequencer status views"},
      {"protocol_config", 4, "Protocol configuration visibility"},
      {"bridge_control", 4, "Bridge control operations"},
  };
  std::map<std::string, FeatureFlag> table;
  // emplace keeps the first entry for a name, so a repeated name would silently drop the later
  // entry.
  for (const FeatureFlag& f : entries) table.emplace(f.Name, f);
  return table;
}

}  // namespace

const std::map<std::string, FeatureFlag>& FeatureFlags() {
  // A function-local static is initialized once, and C++ makes that first initialization safe
  // under concurrent callers.
  static const std::map<std::string, FeatureFlag> table = buildTable();
  return table;
}

// The comparison is inclusive. For example, track 3 reaches the five track-2 and five track-3
// features but not the four track-4 ones.
bool HasAccess(int64_t userTrack, int64_t requiredTrack) {
  return userTrack >= requiredTrack;
}

// Always returns all 14 names, each mapped to true or false, never a subset.
std::map<std::string, bool> GetEnabledFeatures(int64_t userTrack) {
  std::map<std::string, bool> enabled;
  for (const auto& [name, flag] : FeatureFlags()) {
    enabled.emplace(name, HasAccess(userTrack, flag.RequiredTrack));
  }
  return enabled;
}

}  // namespace featureflags
