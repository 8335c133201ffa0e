// Sanitizer builds switch coroutines with Boost.Context's ucontext back end, which tells
// AddressSanitizer and ThreadSanitizer of every stack switch (BOOST_USE_ASAN,
// BOOST_USE_TSAN), so that they follow each coroutine on its own stack. Debian ships
// Boost.Context built for its default back end only, which lacks the one function below
// that the ucontext back end keeps out of line: the record of the context running on each
// thread. It is defined here as Boost.Context defines it.
#if defined(BOOST_USE_UCONTEXT)

#include <boost/context/fiber.hpp>

namespace boost::context::detail {
namespace {

thread_local fiber_activation_record* currentRecord = nullptr;
thread_local std::size_t recordUsers = 0;

}  // namespace

fiber_activation_record_initializer::fiber_activation_record_initializer() noexcept {
  if (recordUsers++ == 0) currentRecord = new fiber_activation_record();
}

fiber_activation_record_initializer::~fiber_activation_record_initializer() {
  if (--recordUsers == 0) {
    delete currentRecord;
    currentRecord = nullptr;
  }
}

fiber_activation_record*& fiber_activation_record::current() noexcept {
  // Made on the first switch of each thread, with that thread's own context.
  thread_local static fiber_activation_record_initializer initializer;
  return currentRecord;
}

}  // namespace boost::context::detail

#endif
