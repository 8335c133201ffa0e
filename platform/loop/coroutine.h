#pragma once
// Stackful coroutines on the event loops. Code on a coroutine keeps the plain synchronous
// shape (handlers, the pool, the Redis and node clients); each wait inside it suspends the
// coroutine and lets its loop serve others instead of blocking the thread.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/spawn.hpp>
#include <cstddef>
#include <functional>

#include "platform/loop/share.h"

namespace platform::loop {

// Usable stack of each coroutine. Idle keep-alive connections hold none (they wait without
// a coroutine), so this is reserved address space for the requests in flight only, and a
// guard page below it turns an overflow into a fault, never into silent corruption. The
// deepest path (a JSON document nested 1,000 levels converted and written again) takes
// about 320 KiB of it in an optimised build; unoptimised frames are three times larger
// (970 KiB) and AddressSanitizer's larger still (1.8 MiB), so those builds get four times
// the room.
#if defined(__OPTIMIZE__) && !defined(BOOST_USE_ASAN) && !defined(BOOST_USE_TSAN)
inline constexpr std::size_t kStackBytes = std::size_t{1} << 20;
#else
inline constexpr std::size_t kStackBytes = std::size_t{4} << 20;
#endif

// Starts `body` on a new coroutine of `io`. May be called from any thread; the coroutine
// runs on the thread that runs `io`. An exception escaping `body` is a bug: it is logged
// and the coroutine ends. Its work is for `share` (see CurrentShare); by default for the
// share of the coroutine that starts it.
void Spawn(boost::asio::io_context& io, std::function<void()> body);
void Spawn(boost::asio::io_context& io, std::function<void()> body, ShareKey share);

// True while the calling code runs on a coroutine started by Spawn.
bool OnCoroutine();

// The coroutine running now, for I/O objects that wait with it (nullptr off a coroutine).
// Each suspension must go through Suspend so that the loop never sees a stale current
// coroutine while it serves other work.
const boost::asio::yield_context* Current();

// The loop the calling coroutine runs on (nullptr off a coroutine).
boost::asio::io_context* CurrentLoop();

// Marks the current coroutine as suspended for the lifetime of the guard (the code that
// waits on `Current()`'s yield context holds one across the wait).
class Suspend {
 public:
  Suspend();
  ~Suspend();
  Suspend(const Suspend&) = delete;
  Suspend& operator=(const Suspend&) = delete;
  // The yield context to wait with.
  const boost::asio::yield_context& yield() const { return *yield_; }

 private:
  const boost::asio::yield_context* yield_;
  ShareKey share_;
};

}  // namespace platform::loop
