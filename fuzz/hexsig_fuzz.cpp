// Hexadecimal and signature decoding for sign-in: DecodeHex against a reference decoder and
// EncodeHexLower; the address form and its EIP-55 canonical form; RecoverAddress refuses
// malformed signatures with an error, and over a real recoverable signature made here with
// a key from the input gives back exactly that key's address.
#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "auth/eip55.h"
#include "auth/hex.h"
#include "auth/keccak.h"
#include "auth/signature.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/hex_reference.h"

namespace {

using fuzzref::HexValue;

std::optional<std::vector<uint8_t>> ReferenceHex(std::string_view s) {
  for (char c : s) {
    if (HexValue(c) < 0) return std::nullopt;
  }
  if (s.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> out;
  for (size_t i = 0; i < s.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(HexValue(s[i]) * 16 + HexValue(s[i + 1])));
  }
  return out;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  return out;
}

void CheckHex(std::string_view text) {
  const auto got = auth::DecodeHex(text);
  const auto want = ReferenceHex(text);
  FUZZ_CHECK(got.ok() == want.has_value());
  if (!got.ok()) {
    FUZZ_CHECK(got.error().Message().starts_with("encoding/hex: "));
    return;
  }
  FUZZ_CHECK(*got == *want);
  FUZZ_CHECK(auth::EncodeHexLower(got->data(), got->size()) == Lower(text));
}

void CheckAddress(std::string_view text) {
  std::string_view digits = text;
  if (digits.starts_with("0x") || digits.starts_with("0X")) digits.remove_prefix(2);
  const bool want = digits.size() == 40 &&
                    std::all_of(digits.begin(), digits.end(), [](char c) { return HexValue(c) >= 0; });
  FUZZ_CHECK(auth::IsHexAddress(text) == want);
  if (!want) return;
  const std::string canonical = auth::CanonicalAddress(text);
  FUZZ_CHECK(canonical.size() == 42 && canonical.starts_with("0x"));
  FUZZ_CHECK(Lower(canonical.substr(2)) == Lower(digits));
  FUZZ_CHECK(auth::CanonicalAddress(canonical) == canonical);
  FUZZ_CHECK(auth::CanonicalAddress(Lower(canonical)) == canonical);
}

// The canonical address of a public key: the last 20 bytes of Keccak-256 of X || Y.
std::string AddressOf(const secp256k1_pubkey& key) {
  uint8_t raw[65];
  size_t len = sizeof raw;
  secp256k1_ec_pubkey_serialize(secp256k1_context_static, raw, &len, &key, SECP256K1_EC_UNCOMPRESSED);
  const auth::Hash32 h = auth::Keccak256(std::string_view(reinterpret_cast<const char*>(raw + 1), 64));
  return auth::ChecksumAddress(h.data() + 12);
}

void CheckRecovery(FuzzedDataProvider& in) {
  static secp256k1_context* signer = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  const std::string message = in.ConsumeRandomLengthString(128);
  const auth::Hash32 hash = auth::PersonalMessageHash(message);

  // Any bytes as a signature: a result is a canonical address, a refusal has a cause.
  const std::vector<uint8_t> junk = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange(0, 70));
  const auto any = auth::RecoverAddress(junk, hash);
  if (any.ok()) {
    FUZZ_CHECK(junk.size() == 65);
    FUZZ_CHECK(auth::IsHexAddress(*any) && auth::CanonicalAddress(*any) == *any);
  } else {
    FUZZ_CHECK(!any.error().Message().empty());
  }

  uint8_t secret[32] = {};
  const std::vector<uint8_t> seed = in.ConsumeBytes<uint8_t>(32);
  std::copy(seed.begin(), seed.end(), secret);
  if (!secp256k1_ec_seckey_verify(signer, secret)) return;
  secp256k1_pubkey pub;
  FUZZ_CHECK(secp256k1_ec_pubkey_create(signer, &pub, secret));
  secp256k1_ecdsa_recoverable_signature sig;
  FUZZ_CHECK(secp256k1_ecdsa_sign_recoverable(signer, &sig, hash.data(), secret, nullptr, nullptr));
  std::vector<uint8_t> bytes(65);
  int recid = 0;
  secp256k1_ecdsa_recoverable_signature_serialize_compact(signer, bytes.data(), &recid, &sig);
  // Wallets write the recovery id as 27/28; both forms recover the signer.
  bytes[64] = static_cast<uint8_t>(recid + (in.ConsumeBool() ? 27 : 0));
  const auto recovered = auth::RecoverAddress(bytes, hash);
  FUZZ_CHECK(recovered.ok());
  FUZZ_CHECK(*recovered == AddressOf(pub));
  // Through the hex text a client sends.
  const auto decoded = auth::DecodeHex(auth::EncodeHexLower(bytes.data(), bytes.size()));
  FUZZ_CHECK(decoded.ok() && *decoded == bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckHex(text);
  CheckAddress(text);
  const auto bytes = std::vector<uint8_t>(data, data + size);
  const auto back = auth::DecodeHex(auth::EncodeHexLower(bytes.data(), bytes.size()));
  FUZZ_CHECK(back.ok() && *back == bytes);
  FuzzedDataProvider in(data, size);
  CheckRecovery(in);
  return 0;
}
