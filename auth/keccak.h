#pragma once
// Keccak-256 as Ethereum uses it (the original Keccak padding, not FIPS 202 SHA3-256).
#include <array>
#include <cstdint>
#include <string_view>

namespace auth {

using Hash32 = std::array<uint8_t, 32>;

Hash32 Keccak256(std::string_view data);

}  // namespace auth
