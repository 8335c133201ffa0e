#pragma once
// UTF-8 decoding and repair: the one decoder behind case mapping, JSON strings and the
// texts the server stores.
#include <cstddef>
#include <string>
#include <string_view>

namespace platform::text {

// Decodes the code point starting at s[i] into `cp` and returns its length (1 to 4), or 0
// when no valid sequence starts there: a stray continuation byte, an overlong form, a
// surrogate, a code point above U+10FFFF, a lead byte above 0xF4 or a sequence cut short.
size_t DecodeRune(std::string_view s, size_t i, char32_t& cp);
// Appends the UTF-8 form of a code point (at most U+10FFFF, no surrogate).
void AppendRune(std::string& out, char32_t cp);

// Appends s with each byte that starts no valid sequence replaced by U+FFFD, so that a
// cut or damaged sequence becomes one U+FFFD per byte.
void AppendValidUTF8(std::string& out, std::string_view s);
std::string ToValidUTF8(std::string_view s);

}  // namespace platform::text
