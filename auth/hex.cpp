#include "auth/hex.h"

#include <cstdio>

#include "platform/text/ascii.h"

namespace auth {

namespace {

// Printable Latin-1 code points: ASCII graphic characters and blank, and U+00A1..U+00FF
// except the soft hyphen.
bool isPrintableLatin1(unsigned char c) {
  if (c >= 0x20 && c <= 0x7E) return true;
  return c >= 0xA1 && c != 0xAD;
}

// The byte taken as a code point: "U+00XX", then " 'c'" (c in UTF-8) when printable.
platform::Error invalidByte(unsigned char c) {
  char code[8];
  std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(c));
  std::string text = std::string("encoding/hex: invalid byte: ") + code;
  if (isPrintableLatin1(c)) {
    text += " '";
    if (c < 0x80) {
      text += static_cast<char>(c);
    } else {
      text += static_cast<char>(0xC0 | (c >> 6));
      text += static_cast<char>(0x80 | (c & 0x3F));
    }
    text += "'";
  }
  return platform::Error::New(std::move(text));
}

}  // namespace

std::string EncodeHexLower(const uint8_t* data, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(size * 2, '\0');
  for (size_t i = 0; i < size; ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0x0F];
  }
  return out;
}

platform::Result<std::vector<uint8_t>> DecodeHex(std::string_view text) {
  std::vector<uint8_t> out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); ++i) {
    int v = platform::text::HexDigitValue(text[i]);
    if (v < 0) return invalidByte(static_cast<unsigned char>(text[i]));
    if (i % 2 == 0) {
      out.push_back(static_cast<uint8_t>(v << 4));
    } else {
      out.back() |= static_cast<uint8_t>(v);
    }
  }
  if (text.size() % 2 != 0) {
    return platform::Error::New("encoding/hex: odd length hex string");
  }
  return out;
}

}  // namespace auth
