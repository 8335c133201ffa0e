/*
 * Hashes the bytes in one pass with Crypto++'s Keccak_256 into a 32-byte digest.
 */
#include "auth/keccak.h"

#include <cryptopp/keccak.h>

namespace auth {

Hash32 Keccak256(std::string_view data) {
  CryptoPP::Keccak_256 hasher;
  hasher.Update(reinterpret_cast<const CryptoPP::byte*>(data.data()), data.size());
  Hash32 out;
  hasher.Final(out.data());
  return out;
}

}  // namespace auth
