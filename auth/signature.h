#pragma once
// Signed sign-in messages: the EIP-191 personal-message hash and recovery of the signer's
// address from a 65-byte recoverable secp256k1 signature.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "auth/keccak.h"
#include "platform/result.h"

namespace auth {

// Keccak-256 of "\x19Ethereum Signed Message:\n" + decimal length + message.
Hash32 PersonalMessageHash(std::string_view message);

// The canonical address of the key that made `signature` (r, s, recovery id) over `hash`.
// Recovery ids 27..30 count as 0..3. Causes: "invalid signature length",
// "invalid signature recovery id", "recovery failed".
platform::Result<std::string> RecoverAddress(const std::vector<uint8_t>& signature, const Hash32& hash);

}  // namespace auth
