#pragma once
// The feature table: what tracks 2 to 4 unlock. Informational: the route wrappers carry
// their own required track; HasAccess is the one comparison both use.
#include <cstdint>
#include <map>
#include <string>

namespace featureflags {

struct FeatureFlag {
  std::string Name;
  int64_t RequiredTrack;
  std::string Description;
};

// The 14 features keyed by name; built once before first use and only read afterwards.
const std::map<std::string, FeatureFlag>& FeatureFlags();

bool HasAccess(int64_t userTrack, int64_t requiredTrack);

// Every feature name mapped to whether `userTrack` reaches it (sorted by name).
std::map<std::string, bool> GetEnabledFeatures(int64_t userTrack);

}  // namespace featureflags
