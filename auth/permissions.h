#pragma once
// The permissions each track grants, cumulative by track.
#include <cstdint>
#include <string>
#include <vector>

namespace auth {

// 6 entries for track 1 and below, 11 for track 2, 15 for track 3, 20 for track 4 and above.
std::vector<std::string> getPermissionsForTrack(int64_t track);

}  // namespace auth
