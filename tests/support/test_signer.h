#pragma once
// A wallet key for the tests: its canonical address and personal-message signatures in the
// form wallets send them ("0x" + r + s + v, v being 27 or 28).
#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include <array>
#include <stdexcept>
#include <string>

#include "auth/eip55.h"
#include "auth/hex.h"
#include "auth/keccak.h"
#include "auth/signature.h"

namespace authtest {

class TestSigner {
 public:
  // `seed` picks one of many fixed keys.
  explicit TestSigner(uint8_t seed) {
    key_.fill(0x11);
    key_[31] = seed;
    ctx_ = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    secp256k1_pubkey pub;
    if (!secp256k1_ec_pubkey_create(ctx_, &pub, key_.data())) throw std::runtime_error("key");
    uint8_t out[65];
    size_t size = sizeof out;
    secp256k1_ec_pubkey_serialize(ctx_, out, &size, &pub, SECP256K1_EC_UNCOMPRESSED);
    auth::Hash32 h = auth::Keccak256(std::string_view(reinterpret_cast<char*>(out + 1), 64));
    address_ = auth::ChecksumAddress(h.data() + 12);
  }
  ~TestSigner() { secp256k1_context_destroy(ctx_); }
  TestSigner(const TestSigner&) = delete;
  TestSigner& operator=(const TestSigner&) = delete;

  const std::string& address() const { return address_; }

  std::string SignPersonal(std::string_view message) const {
    auth::Hash32 hash = auth::PersonalMessageHash(message);
    secp256k1_ecdsa_recoverable_signature sig;
    if (!secp256k1_ecdsa_sign_recoverable(ctx_, &sig, hash.data(), key_.data(), nullptr, nullptr)) {
      throw std::runtime_error("sign");
    }
    uint8_t out[65];
    int recid = 0;
    secp256k1_ecdsa_recoverable_signature_serialize_compact(ctx_, out, &recid, &sig);
    out[64] = static_cast<uint8_t>(27 + recid);
    return "0x" + auth::EncodeHexLower(out, sizeof out);
  }

 private:
  std::array<uint8_t, 32> key_;
  secp256k1_context* ctx_;
  std::string address_;
};

}  // namespace authtest
