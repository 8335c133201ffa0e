#pragma once
// Deadlines of the core handlers' database work. They start on a fresh background context,
// so a client that goes away does not cut a statement short.
#include <chrono>

#include "platform/context.h"

namespace rest {

inline constexpr std::chrono::seconds kListDeadline{10};   // lists, summary, stats, /api
inline constexpr std::chrono::seconds kDetailDeadline{5};  // one block or transaction

inline platform::ContextPtr dbDeadline(std::chrono::nanoseconds timeout) {
  return platform::Context::WithTimeout(platform::Context::Background(), timeout);
}

}  // namespace rest
