/*
 * Decodes percent-encoded text in one pass into the caller's string, giving a byte for each %XX
 * and, optionally, a blank for each '+'.
 */
#include "platform/text/percent.h"

#include "platform/text/ascii.h"

namespace platform::text {

bool PercentDecode(std::string_view in, bool plusAsSpace, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '%') {
      if (i + 2 >= in.size()) return false;
      const int hi = HexDigitValue(in[i + 1]);
      const int lo = HexDigitValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      // "%2F" gives 2*16 + 15 = 47, the byte '/'.
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plusAsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return true;
}

}  // namespace platform::text
