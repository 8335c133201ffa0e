#include "platform/log.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/text/timetext.h"

namespace platform::log {
namespace {

std::mutex& writeMutex() {
  static std::mutex m;
  return m;
}

// The date-time prefix changes once a second: each thread formats it at most that often
// (converting to local time takes a process-wide lock inside the C library).
const std::string& cachedPrefix() {
  thread_local int64_t second = INT64_MIN;
  thread_local std::string prefix;
  const auto now = std::chrono::system_clock::now();
  const int64_t s = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  if (s != second) {
    prefix = text::LogPrefix(now);
    second = s;
  }
  return prefix;
}

// Writes the whole line to standard error. A line that fits in one atomic write (pipes
// and files take up to PIPE_BUF bytes whole) is put together on the stack and goes out
// without a lock, so concurrent requests do not queue behind each other's log line; a
// longer line, or a write the kernel accepts only in part, finishes under the lock.
void writeLine(std::string_view line) {
  const std::string& prefix = cachedPrefix();
  const size_t size = prefix.size() + line.size() + 1;
  char small[PIPE_BUF];
  std::string large;
  char* buf = small;
  if (size > sizeof small) {
    large.resize(size);
    buf = large.data();
  }
  std::memcpy(buf, prefix.data(), prefix.size());
  std::memcpy(buf + prefix.size(), line.data(), line.size());
  buf[size - 1] = '\n';
  const char* p = buf;
  size_t left = size;
  if (left <= PIPE_BUF) {
    ssize_t n;
    do {
      n = ::write(STDERR_FILENO, p, left);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return;  // nowhere left to report it
    p += n;
    left -= static_cast<size_t>(n);
    if (left == 0) return;
  }
  std::lock_guard<std::mutex> lock(writeMutex());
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

void Println(std::string_view line) {
  writeLine(line);
}

void Fatal(std::string_view line) {
  writeLine(line);
  // Ends at once: other threads may still be running, so no static destructors.
  ::_exit(1);
}

}  // namespace platform::log
