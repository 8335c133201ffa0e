#pragma once
// Hexadecimal texts: lower-case encoding and a strict decoder whose error texts name the
// first offending byte ("encoding/hex: invalid byte: U+007A 'z'") or the odd length.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace auth {

std::string EncodeHexLower(const uint8_t* data, size_t size);

// Decodes digits of either letter case. The first byte that is not a digit is reported,
// scanning from the start; otherwise an odd count gives "encoding/hex: odd length hex string".
platform::Result<std::vector<uint8_t>> DecodeHex(std::string_view text);

}  // namespace auth
