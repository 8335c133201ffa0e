#pragma once
// Percent-encoded text (URL paths, queries and user info) decoded.
#include <string>
#include <string_view>

namespace platform::text {

// Decodes each %XX into its byte (and "+" into a blank when plusAsSpace) into out. A "%"
// not followed by two hexadecimal digits makes it return false.
bool PercentDecode(std::string_view in, bool plusAsSpace, std::string& out);

}  // namespace platform::text
