// Address form, hashing, hex decoding and signer recovery of the wallet sign-in.
#include <gtest/gtest.h>

#include "auth/eip55.h"
#include "auth/hex.h"
#include "auth/keccak.h"
#include "auth/signature.h"

namespace {

// A key pair and a personal-message signature of "Some data", as wallets produce it.
constexpr const char* kSignerAddress = "0x2c7536E3605D9C16a7a3D7b1898e529396a65c23";
// Hex of a 65-byte signature: bytes 0 to 31 are r, 32 to 63 are s and byte 64 is the recovery id,
// the layout the recovery tests below overwrite by index.
constexpr const char* kSomeDataSignature =
    "b91467e570a6466aa9e9876cbcd013baba02900b8979d43fe208a4a4f339f5fd6007e74cd82e037b8001864"
    "22fc2da167c747ef045e5d18a5f5d4300f8e1a0291c";

// Produces lower-case hex, so every expected digest below must be written in lower case to compare
// equal.
std::string hex(const auth::Hash32& h) {
  return auth::EncodeHexLower(h.data(), h.size());
}

std::vector<uint8_t> someDataSignature() {
  // Dereferences the decode result without checking it, so kSomeDataSignature must stay valid
  // even-length hex.
  return *auth::DecodeHex(kSomeDataSignature);
}

// Keccak-256 as Ethereum uses it keeps the original Keccak padding, so its digest of empty input
// differs from SHA3-256's; this vector tells the two apart.
TEST(Keccak, EmptyInputIsEthereumKeccakNotSha3) {
  EXPECT_EQ(hex(auth::Keccak256("")), "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470");
}

// The digest pinned here is the one the recovery tests sign over, so a change in the message
// framing breaks both.
TEST(PersonalMessage, HashOfSomeData) {
  EXPECT_EQ(hex(auth::PersonalMessageHash("Some data")),
            "1da44b586eb0729ff70a73c326926f6ed5a25f5b056e7f47fbc6e58d86871655");
}

TEST(Eip55, EipTestVectorsFromAnyCase) {
  const char* vectors[] = {
      "0x52908400098527886E0F7030069857D2E4169EE7", "0x8617E340B3D01FA5F11F306F4090FD50E238070D",
      "0xde709f2102306220921060314715629080e2fb77", "0x27b1fdb04752bbc536007a920d24acb045561c26",
      "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed", "0xfB6916095ca1df60bB79Ce92cE3Ea74c37c5d359",
      "0xdbF03B407c01E7cD3CBea99509d93f8DDDC8C6FB", "0xD1220A0cf47c7B9Be7A2E6BA89F429762e7b9aDb",
  };
  // Each vector is fed in three spellings: as given, fully upper-cased with a 0X prefix, and
  // lower-cased with no prefix. All must come back as the vector itself, so CanonicalAddress
  // ignores input case, accepts either prefix or none and always emits 0x. The all-lower and
  // all-upper vectors are their own checksummed forms.
  for (std::string v : vectors) {
    std::string upper = "0X" + v.substr(2);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string lowerBare = v.substr(2);
    for (char& c : lowerBare) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(auth::CanonicalAddress(v), v);
    EXPECT_EQ(auth::CanonicalAddress(upper), v);
    EXPECT_EQ(auth::CanonicalAddress(lowerBare), v);
  }
}

// IsHexAddress checks shape only: exactly 40 hex digits after an optional 0x or 0X. Mixed case
// with a wrong checksum still passes, while leading blanks, a reversed prefix and the empty string
// fail.
TEST(Eip55, AddressRule) {
  const std::string digits40 = "5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed";
  EXPECT_TRUE(auth::IsHexAddress("0x" + digits40));
  EXPECT_TRUE(auth::IsHexAddress("0X" + digits40));
  EXPECT_TRUE(auth::IsHexAddress(digits40));
  EXPECT_TRUE(auth::IsHexAddress("0x5AAEB6053f3e94c9b9a09f33669435e7ef1beaed"));  // bad checksum
  EXPECT_FALSE(auth::IsHexAddress("0x" + digits40.substr(1)));                    // 39 digits
  EXPECT_FALSE(auth::IsHexAddress("0x" + digits40 + "a"));                        // 41 digits
  EXPECT_FALSE(auth::IsHexAddress(" 0x" + digits40));
  // Forty characters long, so only the non-hex g can cause the refusal.
  EXPECT_FALSE(auth::IsHexAddress("0x" + digits40.substr(1) + "g"));
  EXPECT_FALSE(auth::IsHexAddress("x0" + digits40));
  EXPECT_FALSE(auth::IsHexAddress(""));
}

// A bad byte wins over odd length: abz has three characters yet reports z, and only abc, whose
// digits are all valid, reports odd length. Each input byte is taken alone as a code point, so the
// lone lead byte 0xC3 is named U+00C3 and quoted as that code point's own two-byte UTF-8 form;
// newline, DEL, U+0085 and U+00AD get no quoted character.
TEST(Hex, DecoderErrorTexts) {
  struct Case {
    std::string input;
    std::string error;
  } cases[] = {
      {"abc", "encoding/hex: odd length hex string"},
      {"abzd", "encoding/hex: invalid byte: U+007A 'z'"},
      {"abz", "encoding/hex: invalid byte: U+007A 'z'"},
      {"zbc", "encoding/hex: invalid byte: U+007A 'z'"},
      {"0 ", "encoding/hex: invalid byte: U+0020 ' '"},
      {"0\n", "encoding/hex: invalid byte: U+000A"},
      {"\x7f", "encoding/hex: invalid byte: U+007F"},
      {"00\xc3\xa9", "encoding/hex: invalid byte: U+00C3 '\xc3\x83'"},  // first byte of é
      {"\x85", "encoding/hex: invalid byte: U+0085"},
      {"\xad", "encoding/hex: invalid byte: U+00AD"},
  };
  for (const Case& c : cases) {
    auto r = auth::DecodeHex(c.input);
    ASSERT_FALSE(r.ok()) << c.input;
    EXPECT_EQ(r.error().Message(), c.error) << c.input;
  }
  // Digits of either case decode, and empty input succeeds with no bytes instead of failing.
  auto ok = auth::DecodeHex("00fFaB");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, (std::vector<uint8_t>{0x00, 0xff, 0xab}));
  EXPECT_TRUE(auth::DecodeHex("")->empty());
}

// Recovery over a different hash still succeeds but yields another address, so a caller must
// compare the result with the expected signer rather than trust ok().
TEST(Recovery, RecoversTheSigner) {
  auto signer = auth::RecoverAddress(someDataSignature(), auth::PersonalMessageHash("Some data"));
  ASSERT_TRUE(signer.ok()) << signer.error().Message();
  EXPECT_EQ(*signer, kSignerAddress);
  auto other = auth::RecoverAddress(someDataSignature(), auth::PersonalMessageHash("Other data"));
  ASSERT_TRUE(other.ok());
  EXPECT_NE(*other, kSignerAddress);
}

TEST(Recovery, IdsZeroOneAndTwentySevenTwentyEightAreEqual) {
  const auth::Hash32 hash = auth::PersonalMessageHash("Some data");
  // Copies the signature and overwrites only the recovery id, so each call differs from the
  // original in byte 64 alone.
  auto withID = [&](uint8_t id) {
    std::vector<uint8_t> sig = someDataSignature();
    sig[64] = id;
    return auth::RecoverAddress(sig, hash);
  };
  // Ids 1 and 28 both recover the signer, and 0 and 27 both recover the same other address, so 27
  // and 28 map onto 0 and 1. Any other id, such as 4, 26, 31 or 255, is refused with its own
  // message.
  auto id0 = withID(0), id27 = withID(27), id1 = withID(1), id28 = withID(28);
  ASSERT_TRUE(id0.ok() && id27.ok() && id1.ok() && id28.ok());
  EXPECT_EQ(*id1, kSignerAddress);
  EXPECT_EQ(*id28, kSignerAddress);
  EXPECT_EQ(*id0, *id27);
  EXPECT_NE(*id0, kSignerAddress);
  for (uint8_t id : {4, 26, 31, 255}) {
    auto r = withID(id);
    ASSERT_FALSE(r.ok()) << int(id);
    EXPECT_EQ(r.error().Message(), "invalid signature recovery id") << int(id);
  }
}

TEST(Recovery, RefusesBadLengthAndUnrecoverableSignatures) {
  const auth::Hash32 hash = auth::PersonalMessageHash("Some data");
  std::vector<uint8_t> sig = someDataSignature();
  // Only exactly 65 bytes pass; 0, 64 and 66 all report the length error rather than a recovery
  // error.
  for (size_t size : {size_t(0), size_t(64), size_t(66)}) {
    std::vector<uint8_t> s = sig;
    s.resize(size);
    auto r = auth::RecoverAddress(s, hash);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), "invalid signature length");
  }
  std::vector<uint8_t> highR = sig;
  std::fill(highR.begin(), highR.begin() + 32, 0xFF);  // r above the group order
  std::vector<uint8_t> zeroS = sig;
  std::fill(zeroS.begin() + 32, zeroS.begin() + 64, 0x00);
  // An oversized r and a zero s both pass the length check but fail in the recovery step itself,
  // which reports a separate message.
  for (const auto& s : {highR, zeroS}) {
    auto r = auth::RecoverAddress(s, hash);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), "recovery failed");
  }
}

}  // namespace
