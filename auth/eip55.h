#pragma once
// Wallet addresses: the accepted input form and the EIP-55 mixed-case canonical form.
#include <cstdint>
#include <string>
#include <string_view>

namespace auth {

// True for an optional "0x"/"0X" prefix followed by exactly 40 hexadecimal digits of either
// letter case. A wrong mixed-case checksum is accepted; blanks are not trimmed.
bool IsHexAddress(std::string_view text);

// "0x" and the 40 digits in EIP-55 mixed case. `text` must pass IsHexAddress.
std::string CanonicalAddress(std::string_view text);

// The canonical form of a 20-byte address.
std::string ChecksumAddress(const uint8_t* address20);

}  // namespace auth
