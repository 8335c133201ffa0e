#include "platform/text/unicode_case.h"

#include <locale.h>
#include <wctype.h>

#include "platform/text/ascii.h"
#include "platform/text/utf8.h"

namespace platform::text {
namespace {

// The case tables of the C.UTF-8 locale, loaded once; null when the locale is missing,
// in which case only ASCII letters are mapped.
locale_t utf8Locale() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

}  // namespace

std::string ToLower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const locale_t loc = utf8Locale();
  for (size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const size_t len = DecodeRune(text, i, cp);
    if (len == 0) {
      AppendRune(out, 0xFFFD);
      ++i;
      continue;
    }
    i += len;
    if (cp < 0x80) {
      out.push_back(ToLowerASCII(static_cast<char>(cp)));
    } else if (loc != static_cast<locale_t>(0)) {
      AppendRune(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc)));
    } else {
      AppendRune(out, cp);
    }
  }
  return out;
}

}  // namespace platform::text
