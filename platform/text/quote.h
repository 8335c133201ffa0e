#pragma once
// Texts from outside made safe to show in an error message or a log line.
#include <string>
#include <string_view>

namespace platform::text {

// Appends s with each control byte (below 0x20, and 0x7f) as \xNN, so that it cannot end
// a line early or forge further lines; every other byte, UTF-8 included, as it is.
void AppendControlsEscaped(std::string& out, std::string_view s);

// s in double quotes, with '"' and '\' escaped by a backslash and control bytes as above.
std::string Quote(std::string_view s);

}  // namespace platform::text
