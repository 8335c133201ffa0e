/*
 * Builds the personal-message hash of a text and recovers the signer's address from a compact
 * signature with libsecp256k1. RecoverAddress parses r and s with the normalised recovery id,
 * recovers the public key and hashes its 64 coordinate bytes with Keccak256.
 */
#include "auth/signature.h"

#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include "auth/eip55.h"

namespace auth {

Hash32 PersonalMessageHash(std::string_view message) {
  std::string prefixed =
      "\x19"
      "Ethereum Signed Message:\n" +
      std::to_string(message.size());
  prefixed.append(message);
  return Keccak256(prefixed);
}

platform::Result<std::string> RecoverAddress(const std::vector<uint8_t>& signature, const Hash32& hash) {
  if (signature.size() != 65) return platform::Error::New("invalid signature length");
  int recoveryID = signature[64];
  // Ids 0..3 and 27..30 are accepted: 28 becomes 1, while 31 becomes 4 and is refused.
  if (recoveryID >= 27) recoveryID -= 27;
  if (recoveryID >= 4) return platform::Error::New("invalid signature recovery id");

  // The static context serves every operation that needs no secret key; it is read-only
  // and safe to share between threads.
  const secp256k1_context* ctx = secp256k1_context_static;
  secp256k1_ecdsa_recoverable_signature sig;
  secp256k1_pubkey pubkey;
  if (!secp256k1_ecdsa_recoverable_signature_parse_compact(ctx, &sig, signature.data(), recoveryID) ||
      !secp256k1_ecdsa_recover(ctx, &pubkey, &sig, hash.data())) {
    return platform::Error::New("recovery failed");
  }
  uint8_t uncompressed[65];
  size_t length = sizeof uncompressed;
  secp256k1_ec_pubkey_serialize(ctx, uncompressed, &length, &pubkey, SECP256K1_EC_UNCOMPRESSED);
  // Skips the format byte that leads the 65-byte uncompressed form. The hash's last 20 bytes, from
  // offset 12, go to ChecksumAddress.
  Hash32 keyHash = Keccak256(std::string_view(reinterpret_cast<const char*>(uncompressed + 1), length - 1));
  return ChecksumAddress(keyHash.data() + 12);
}

}  // namespace auth
