/*
 * CanonicalAddress and ChecksumAddress both reduce their input to 40 lower-case hex digits and
 * hand them to checksumLowerDigits, which hashes that text and upper-cases letters by the hash's
 * nibbles; IsHexAddress checks only the form.
 */
#include "auth/eip55.h"

#include "auth/hex.h"
#include "auth/keccak.h"
#include "platform/text/ascii.h"

namespace auth {

namespace {

std::string_view stripPrefix(std::string_view text) {
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
  }
  return text;
}

// Upper-cases each letter whose nibble of Keccak-256(lower-case digits) is 8 or more.
std::string checksumLowerDigits(std::string lower40) {
  Hash32 hash = Keccak256(lower40);
  for (size_t i = 0; i < lower40.size(); ++i) {
    // Digit i takes hash nibble i: the high half of byte i/2 for even i, the low half for odd, so
    // digit 5 uses the low half of byte 2.
    uint8_t nibble = (i % 2 == 0) ? (hash[i / 2] >> 4) : (hash[i / 2] & 0x0F);
    if (nibble >= 8 && lower40[i] >= 'a' && lower40[i] <= 'f') {
      lower40[i] = static_cast<char>(lower40[i] - 'a' + 'A');
    }
  }
  return "0x" + lower40;
}

}  // namespace

bool IsHexAddress(std::string_view text) {
  text = stripPrefix(text);
  if (text.size() != 40) return false;
  for (char c : text) {
    if (platform::text::HexDigitValue(c) < 0) return false;
  }
  return true;
}

std::string CanonicalAddress(std::string_view text) {
  std::string lower(stripPrefix(text));
  for (char& c : lower) c = platform::text::ToLowerASCII(c);
  return checksumLowerDigits(std::move(lower));
}

std::string ChecksumAddress(const uint8_t* address20) {
  return checksumLowerDigits(EncodeHexLower(address20, 20));
}

}  // namespace auth
