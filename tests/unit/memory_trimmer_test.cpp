// The trimmer hands freed heap memory back to the system: pages freed in the middle of a
// thread's arena (below a live allocation, so the arena's top cannot shrink) leave the
// process's resident set once a trim has run, on demand and from the periodic task.
#include "platform/memory/trimmer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kChunk = 64 << 10;  // below the allocator's mmap threshold: from the arena
constexpr std::size_t kFreed = std::size_t{32} << 20;
constexpr long kReturnedAtLeast = 24 << 20;

long residentBytes() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

// On a thread of its own (an arena like a loop thread's): touches kFreed bytes in chunks and
// frees all but the last, which pins the arena's top; it is returned for the test to free.
void* freeBelowPin() {
  void* pin = nullptr;
  std::thread([&pin] {
    std::vector<char*> chunks;
    for (std::size_t i = 0; i < kFreed / kChunk; ++i) {
      auto* p = static_cast<char*>(std::malloc(kChunk));
      std::memset(p, 1, kChunk);
      asm volatile("" : : "r"(p) : "memory");  // keeps the compiler from eliding the pair
      chunks.push_back(p);
    }
    // The last chunk, above the others, stays.
    pin = chunks.back();
    chunks.pop_back();
    for (char* p : chunks) std::free(p);
  }).join();
  return pin;
}

bool sanitized() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#else
  return false;
#endif
}

TEST(MemoryTrimmer, TrimNowReturnsPagesFreedBelowALiveAllocation) {
  if (sanitized()) GTEST_SKIP() << "the sanitizers bring their own allocator";
  void* pin = freeBelowPin();
  const long held = residentBytes();
  platform::memory::Trimmer::TrimNow();
  EXPECT_GE(held - residentBytes(), kReturnedAtLeast);
  std::free(pin);
}

TEST(MemoryTrimmer, ThePeriodicTaskTrimsWithoutBeingAsked) {
  if (sanitized()) GTEST_SKIP() << "the sanitizers bring their own allocator";
  void* pin = freeBelowPin();
  const long held = residentBytes();
  platform::memory::Trimmer trimmer(10ms);
  // Waits for the trim, however slow the machine, for at most a minute.
  for (int i = 0; i < 6000 && held - residentBytes() < kReturnedAtLeast; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_GE(held - residentBytes(), kReturnedAtLeast);
  std::free(pin);
}

}  // namespace
