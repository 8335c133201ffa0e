#pragma once
// A task repeated at a fixed interval on the background loop, for the upkeep of long-lived
// components (sweeping expired entries and rows): a coroutine there, not a thread.
#include <chrono>
#include <functional>
#include <memory>

#include "platform/context.h"
#include "platform/loop/wait.h"

namespace platform::loop {

class Periodic {
 public:
  // Runs `task` one interval from now and then every interval after the previous start.
  // The task's context ends when the Periodic is destroyed; the task should honour it.
  Periodic(std::chrono::nanoseconds interval, std::function<void(const ContextPtr&)> task);
  // Stops the schedule, ends the task's context and waits until the task has returned.
  ~Periodic();
  Periodic(const Periodic&) = delete;
  Periodic& operator=(const Periodic&) = delete;

 private:
  std::shared_ptr<Context> stop_;
  std::shared_ptr<Signal> ended_ = std::make_shared<Signal>();
};

}  // namespace platform::loop
