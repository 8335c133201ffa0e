#pragma once
// The threads of the process: one event loop per CPU it may run on, serving connections;
// one background loop for the timers and watches of long-lived components (pool upkeep,
// sweepers); and one helper thread for the few library calls that can only block.
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace platform::loop {

// The CPUs in the process's affinity mask (at least 1).
std::size_t CpusAvailable();

class EventLoops {
 public:
  // `count` loops, each an io_context run by a thread of its own; 0: CpusAvailable().
  explicit EventLoops(std::size_t count = 0);
  // Stops the loops and joins their threads.
  ~EventLoops();
  EventLoops(const EventLoops&) = delete;
  EventLoops& operator=(const EventLoops&) = delete;

  std::size_t Size() const { return loops_.size(); }
  boost::asio::io_context& At(std::size_t i) { return *loops_[i]->io; }
  // The loops in turn, for spreading connections.
  boost::asio::io_context& Next();
  // Stops the loops: work not yet run is dropped. Threads are joined by the destructor.
  void Stop();

 private:
  struct Loop {
    std::unique_ptr<boost::asio::io_context> io;
    std::thread thread;
  };
  std::vector<std::unique_ptr<Loop>> loops_;
  std::atomic<std::size_t> next_{0};
};

// The process's background loop, started on first use and run by one thread until exit.
// Its coroutines (Spawn) wait like any other; they must not hold it long: it serves every
// background task of the process.
boost::asio::io_context& Background();

// Runs `call` on the helper thread for blocking library calls, never on a loop. Calls run
// one after another in the order given; the caller learns of completion through its own
// means (a Signal notified at the end of `call`).
void RunBlocking(std::function<void()> call);

}  // namespace platform::loop
