#include "platform/loop/coroutine.h"

#include <sys/mman.h>
#include <unistd.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/context/stack_context.hpp>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "platform/log.h"

namespace platform::loop {
namespace {

namespace asio = boost::asio;

thread_local const asio::yield_context* tCurrent = nullptr;
thread_local ShareKey tShare = kNoShare;  // of the coroutine running now

std::size_t pageSize() {
  static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

// Stacks are kept per thread and handed out again, so a request does not pay for mapping
// and faulting in a fresh stack. Each mapping is a guard page and the stack above it: two
// memory mappings per stack in use, far below the kernel's limit on mappings even with
// every connection of the cap in a request at once. Spare stacks beyond a handful are
// given back to the system.
class StackCache {
 public:
  ~StackCache() {
    for (void* base : spare_) ::munmap(base, mappingBytes());
  }

  boost::context::stack_context Take() {
    void* base = nullptr;
    if (!spare_.empty()) {
      base = spare_.back();
      spare_.pop_back();
    } else {
      base = ::mmap(nullptr, mappingBytes(), PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
      if (base == MAP_FAILED) throw std::bad_alloc();
      // The lowest page is the guard: a coroutine that runs past its stack faults there.
      ::mprotect(base, pageSize(), PROT_NONE);
    }
    boost::context::stack_context sc;
    sc.size = kStackBytes;
    sc.sp = static_cast<char*>(base) + mappingBytes();
    return sc;
  }

  void Give(boost::context::stack_context& sc) {
    void* base = static_cast<char*>(sc.sp) - mappingBytes();
    if (spare_.size() < kSpareStacks) {
      spare_.push_back(base);
    } else {
      ::munmap(base, mappingBytes());
    }
  }

 private:
  static constexpr std::size_t kSpareStacks = 64;
  static std::size_t mappingBytes() { return kStackBytes + pageSize(); }
  std::vector<void*> spare_;
};

StackCache& stackCache() {
  thread_local StackCache cache;
  return cache;
}

// The stack allocator Boost.Context asks for each coroutine.
struct CachedStack {
  boost::context::stack_context allocate() { return stackCache().Take(); }
  void deallocate(boost::context::stack_context& sc) { stackCache().Give(sc); }
};

void run(const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& e) {
    log::Println(std::string("loop: exception escaped a coroutine: ") + e.what());
  }
}

}  // namespace

void Spawn(asio::io_context& io, std::function<void()> body) {
  Spawn(io, std::move(body), tShare);
}

void Spawn(asio::io_context& io, std::function<void()> body, ShareKey share) {
  auto start = [&io, body = std::move(body), share]() mutable {
    asio::spawn(
        io, std::allocator_arg, CachedStack{},
        [body = std::move(body), share](asio::yield_context yield) {
          tCurrent = &yield;
          tShare = share;
          run(body);
          tCurrent = nullptr;
          tShare = kNoShare;
        },
        asio::detached);
  };
  // A plain handler of the loop starts it at once (it runs up to its first wait before the
  // handler goes on); anyone else posts it: the caller may be a coroutine of this loop or
  // another thread. The stack comes from the cache of the loop's own thread, where it is
  // also given back.
  if (tCurrent == nullptr && io.get_executor().running_in_this_thread()) {
    start();
    return;
  }
  asio::post(io, std::move(start));
}

bool OnCoroutine() {
  return tCurrent != nullptr;
}

const asio::yield_context* Current() {
  return tCurrent;
}

asio::io_context* CurrentLoop() {
  if (!tCurrent) return nullptr;
  // Spawn starts every coroutine on an io_context.
  return &static_cast<asio::io_context&>(asio::query(tCurrent->get_executor(), asio::execution::context));
}

ShareKey CurrentShare() {
  return tShare;
}

Suspend::Suspend() : yield_(tCurrent), share_(tShare) {
  tCurrent = nullptr;
  tShare = kNoShare;
}

Suspend::~Suspend() {
  tCurrent = yield_;
  tShare = share_;
}

}  // namespace platform::loop
