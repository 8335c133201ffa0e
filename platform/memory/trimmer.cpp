#include "platform/memory/trimmer.h"

#include <malloc.h>

namespace platform::memory {

Trimmer::Trimmer(std::chrono::nanoseconds interval)
    : periodic_(interval, [](const ContextPtr&) { TrimNow(); }) {}

void Trimmer::TrimNow() {
  // 0: keep no slack at the top of the main heap; every arena's free pages in the middle are
  // released too (madvise), their address space kept.
  ::malloc_trim(0);
}

}  // namespace platform::memory
