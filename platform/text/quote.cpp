#include "platform/text/quote.h"

#include "platform/text/utf8.h"

namespace platform::text {
namespace {

bool isControl(unsigned char c) {
  return c < 0x20 || c == 0x7f;
}

void appendByteEscaped(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\x";
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

// Characters that some readers take for the end of a line although they are not control
// bytes: NEXT LINE, LINE SEPARATOR and PARAGRAPH SEPARATOR.
bool isLineBreak(char32_t cp) {
  return cp == 0x85 || cp == 0x2028 || cp == 0x2029;
}

}  // namespace

void AppendControlsEscaped(std::string& out, std::string_view s) {
  size_t start = 0;  // first byte not yet copied
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Printable ASCII, nearly every byte of a request path, is copied in runs.
    if (c < 0x80 && !isControl(c)) {
      ++i;
      continue;
    }
    size_t length = 1;  // the bytes to escape, unless they are valid text to keep
    if (c >= 0x80) {
      char32_t cp = 0;
      const size_t valid = DecodeRune(s, i, cp);
      if (valid > 0 && !isLineBreak(cp)) {
        i += valid;
        continue;
      }
      // An invalid sequence is escaped one byte at a time: the next byte may start a
      // valid one.
      if (valid > 0) length = valid;
    }
    out.append(s.data() + start, i - start);
    for (size_t k = 0; k < length; ++k) appendByteEscaped(out, static_cast<unsigned char>(s[i + k]));
    i += length;
    start = i;
  }
  out.append(s.data() + start, s.size() - start);
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (isControl(c)) {
      appendByteEscaped(out, c);
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += ch;
    }
  }
  out += '"';
  return out;
}

}  // namespace platform::text
