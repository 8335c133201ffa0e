#pragma once
// System error texts as the server's errors and log lines show them: the C library's
// wording with its first letter in lower case ("address already in use").
#include <string>
#include <string_view>

namespace platform::text {

std::string SystemErrorText(std::string_view message);
// The text of an errno value.
std::string ErrnoText(int err);

}  // namespace platform::text
