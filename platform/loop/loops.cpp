#include "platform/loop/loops.h"

#include <sched.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <exception>
#include <string>

#include "platform/log.h"

namespace platform::loop {
namespace {

namespace asio = boost::asio;

// Runs `io` until stopped. A handler that throws is a bug: it is logged and the loop goes on.
void runLoop(asio::io_context& io) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (const std::exception& e) {
      log::Println(std::string("loop: exception escaped a handler: ") + e.what());
    }
  }
}

// A loop that lives as long as the process: one thread, kept running by a work guard.
struct ProcessLoop {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread thread{[this] { runLoop(io); }};
  ~ProcessLoop() {
    work.reset();
    io.stop();
    thread.join();
  }
};

}  // namespace

std::size_t CpusAvailable() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int count = CPU_COUNT(&set);
  return count > 0 ? static_cast<std::size_t>(count) : 1;
}

EventLoops::EventLoops(std::size_t count) {
  if (count == 0) count = CpusAvailable();
  for (std::size_t i = 0; i < count; ++i) {
    auto loop = std::make_unique<Loop>();
    // One thread per loop: the loop's own locks can be left out.
    loop->io = std::make_unique<asio::io_context>(1);
    loops_.push_back(std::move(loop));
  }
  for (auto& loop : loops_) {
    asio::io_context* io = loop->io.get();
    loop->thread = std::thread([io] {
      auto work = asio::make_work_guard(*io);
      runLoop(*io);
    });
  }
}

EventLoops::~EventLoops() {
  Stop();
  for (auto& loop : loops_) {
    if (loop->thread.joinable()) loop->thread.join();
  }
}

asio::io_context& EventLoops::Next() {
  return *loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()]->io;
}

void EventLoops::Stop() {
  for (auto& loop : loops_) loop->io->stop();
}

asio::io_context& Background() {
  static ProcessLoop loop;
  return loop.io;
}

void RunBlocking(std::function<void()> call) {
  static ProcessLoop helper;
  asio::post(helper.io, std::move(call));
}

}  // namespace platform::loop
