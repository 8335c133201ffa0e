#pragma once
// Hands the heap's free memory back to the system at a fixed interval, from the background
// loop. The allocator keeps what a burst of connections freed (each loop thread allocates
// from an arena of its own, and an arena gives back only the free space at its top), so
// without this the process would stay near its peak long after a load has ended.
#include <chrono>

#include "platform/loop/periodic.h"

namespace platform::memory {

class Trimmer {
 public:
  static constexpr std::chrono::seconds kInterval{5};

  explicit Trimmer(std::chrono::nanoseconds interval = kInterval);
  Trimmer(const Trimmer&) = delete;
  Trimmer& operator=(const Trimmer&) = delete;

  // Gives back the free pages of every arena now; the periodic task calls it.
  static void TrimNow();

 private:
  loop::Periodic periodic_;
};

}  // namespace platform::memory
