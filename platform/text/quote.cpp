#include "platform/text/quote.h"

namespace platform::text {
namespace {

void appendEscaped(std::string& out, std::string_view s, bool escapeQuotes) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      if (escapeQuotes && (c == '"' || c == '\\')) out += '\\';
      out += ch;
    }
  }
}

}  // namespace

void AppendControlsEscaped(std::string& out, std::string_view s) {
  appendEscaped(out, s, false);
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  appendEscaped(out, s, true);
  out += '"';
  return out;
}

}  // namespace platform::text
