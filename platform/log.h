#pragma once
// The process log: one whole line per call on standard error, prefixed with the local
// date and time "YYYY/MM/DD HH:MM:SS ". Safe from many threads (one write(2) per line).
#include <string_view>

namespace platform::log {

void Println(std::string_view line);
// Writes the line, then ends the process at once with exit status 1.
[[noreturn]] void Fatal(std::string_view line);

}  // namespace platform::log
