#pragma once
// Request contexts: a chain of scopes carrying a deadline, a cancellation signal and
// request-scoped values. A wait arms a timer for Deadline() and registers with OnCancel,
// so a deadline or a cancellation (the client went away) ends it at once.
#include <any>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace platform {

class Context;
using ContextPtr = std::shared_ptr<const Context>;

class Context : public std::enable_shared_from_this<Context> {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that never ends and holds no values. Its children do not hold on to it (it
  // adds nothing to what they report), so the many contexts made from it share no counter.
  static const ContextPtr& Background();
  // A child that also ends when `timeout` has passed.
  static ContextPtr WithTimeout(const ContextPtr& parent, std::chrono::nanoseconds timeout);
  // A child that also ends at `deadline`.
  static ContextPtr WithDeadline(const ContextPtr& parent, Clock::time_point deadline);
  // A child that can be cancelled by calling Cancel() on it.
  static std::shared_ptr<Context> WithCancel(const ContextPtr& parent);
  // A child carrying one more value under `key`.
  static ContextPtr WithValue(const ContextPtr& parent, std::string key, std::any value);

  // Ends this context and every context derived from it.
  void Cancel() const;

  // Empty while the context is live; ErrCanceled or ErrDeadlineExceeded once it ended.
  Error Err() const;
  // The earliest deadline of this context and its ancestors.
  std::optional<Clock::time_point> Deadline() const;
  // The value stored under `key` by the nearest context that has one, or nullptr.
  const std::any* Value(std::string_view key) const;

  // Ends the registration of one OnCancel callback when destroyed.
  class CancelWatch {
   public:
    CancelWatch() = default;
    CancelWatch(CancelWatch&&) = default;
    CancelWatch& operator=(CancelWatch&&) = default;
    ~CancelWatch();

   private:
    friend class Context;
    std::vector<std::pair<std::shared_ptr<const Context>, uint64_t>> entries_;
  };
  // Calls `wake` once when Cancel() ends this context or an ancestor. `wake` runs on the
  // cancelling thread under a lock: it must only hand the news to the waiting side (post to
  // its loop). A context cancelled before the call is not reported: check Err() after.
  [[nodiscard]] CancelWatch OnCancel(std::function<void()> wake) const;

  static const Error& ErrCanceled();          // "context canceled", kind Canceled
  static const Error& ErrDeadlineExceeded();  // "context deadline exceeded", kind DeadlineExceeded

  Context() = default;

 private:
  ContextPtr parent_;  // null under Background()
  std::optional<Clock::time_point> deadline_;
  mutable std::atomic<bool> canceled_{false};
  bool cancellable_ = false;  // made by WithCancel: only such contexts are ever cancelled
  mutable std::mutex watchMu_;
  mutable std::vector<std::pair<uint64_t, std::function<void()>>> watches_;
  mutable uint64_t nextWatch_ = 0;
  std::string key_;
  std::any value_;
  bool hasValue_ = false;
};

}  // namespace platform
