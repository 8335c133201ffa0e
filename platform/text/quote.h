#pragma once
// Texts from outside made safe to show in an error message or a log line.
#include <string>
#include <string_view>

namespace platform::text {

// Appends s as one line of valid UTF-8: each control byte (below 0x20, and 0x7f), each
// byte that starts no valid UTF-8 sequence and each byte of the line breaks U+0085, U+2028
// and U+2029 as \xNN, so that it cannot end a line early, forge further lines or make a
// reader refuse the line; all other text, valid multi-byte UTF-8 included, as it is.
void AppendControlsEscaped(std::string& out, std::string_view s);

// s in double quotes, with '"' and '\' escaped by a backslash and control bytes as \xNN;
// every other byte, UTF-8 included, as it is.
std::string Quote(std::string_view s);

}  // namespace platform::text
