#include "platform/log.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>

#include "platform/timetext.h"

namespace platform::log {
namespace {

std::mutex& WriteMutex() {
  static std::mutex m;
  return m;
}

// Writes the whole line to standard error; the lock keeps a line whole even when the
// kernel accepts it in parts.
void WriteLine(std::string_view line) {
  std::string buf = LogPrefix(std::chrono::system_clock::now());
  buf.reserve(buf.size() + line.size() + 1);
  buf.append(line);
  buf.push_back('\n');
  std::lock_guard<std::mutex> lock(WriteMutex());
  const char* p = buf.data();
  size_t left = buf.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report it
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

void Println(std::string_view line) { WriteLine(line); }

void Fatal(std::string_view line) {
  WriteLine(line);
  // Ends at once: other threads may still be running, so no static destructors.
  ::_exit(1);
}

}  // namespace platform::log
