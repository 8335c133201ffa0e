#pragma once
// Whom a piece of work is for. What is scarce (handler slots, pooled connections) is shared
// fairly between the parties that want it rather than handed out in arrival order; the
// HTTP server makes each client a party, and the coroutine serving a request carries its
// client's key to whatever it waits for.
#include <cstdint>

namespace platform::loop {

using ShareKey = std::uint64_t;

// Work for no party in particular (background work, code off the coroutines).
inline constexpr ShareKey kNoShare = ~ShareKey{0};

// The party the calling coroutine works for: the one it was started for, or inherited from
// the coroutine that started it; kNoShare off a coroutine.
ShareKey CurrentShare();

}  // namespace platform::loop
