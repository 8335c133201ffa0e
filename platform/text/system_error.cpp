/*
 * Lower-cases the first byte of a system error message so it reads mid-sentence; ErrnoText applies
 * this to strerror's text.
 */
#include "platform/text/system_error.h"

#include <cstring>

#include "platform/text/ascii.h"

namespace platform::text {

std::string SystemErrorText(std::string_view message) {
  std::string text(message);
  if (!text.empty()) text[0] = ToLowerASCII(text[0]);
  return text;
}

std::string ErrnoText(int err) {
  return SystemErrorText(std::strerror(err));
}

}  // namespace platform::text
