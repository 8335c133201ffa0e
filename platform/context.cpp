/*
 * Contexts are immutable links that point to their parent, so Err, Deadline and Value each answer
 * by walking up the chain. Cancellation is the only state that changes: Cancel sets an atomic
 * flag, then wakes and drops the callbacks that OnCancel registered. A CancelWatch removes its
 * callbacks again by id when it is destroyed.
 */
#include "platform/context.h"

namespace platform {

const ContextPtr& Context::Background() {
  static const ContextPtr background = std::make_shared<Context>();
  return background;
}

namespace {

// What a child keeps of its parent: nothing of the background context.
ContextPtr parentLink(const ContextPtr& parent) {
  // Compared by pointer: a child of Background() gets a null parent, so every walk ends at the
  // child itself instead of taking one more step.
  return parent == Context::Background() ? nullptr : parent;
}

}  // namespace

ContextPtr Context::WithTimeout(const ContextPtr& parent, std::chrono::nanoseconds timeout) {
  // Measured on the steady clock, so a timeout of 5s becomes now plus 5s and does not move when
  // the wall clock is changed.
  return WithDeadline(parent, Clock::now() + timeout);
}

ContextPtr Context::WithDeadline(const ContextPtr& parent, Clock::time_point deadline) {
  auto child = std::make_shared<Context>();
  child->parent_ = parentLink(parent);
  child->deadline_ = deadline;
  return child;
}

std::shared_ptr<Context> Context::WithCancel(const ContextPtr& parent) {
  auto child = std::make_shared<Context>();
  child->parent_ = parentLink(parent);
  child->cancellable_ = true;
  return child;
}

ContextPtr Context::WithValue(const ContextPtr& parent, std::string key, std::any value) {
  auto child = std::make_shared<Context>();
  child->parent_ = parentLink(parent);
  child->key_ = std::move(key);
  child->value_ = std::move(value);
  child->hasValue_ = true;
  return child;
}

void Context::Cancel() const {
  // The flag is set before the lock is taken, and OnCancel reads it under the same lock, so a
  // callback that registers after this pass sees the flag and is skipped rather than never woken.
  canceled_.store(true, std::memory_order_release);
  std::lock_guard lock(watchMu_);
  for (auto& [id, wake] : watches_) wake();
  watches_.clear();
}

Context::CancelWatch Context::OnCancel(std::function<void()> wake) const {
  CancelWatch watch;
  // Registers only on contexts that are cancellable and not yet cancelled. shared_from_this keeps
  // each such context alive until the CancelWatch erases its entry.
  for (const Context* c = this; c; c = c->parent_.get()) {
    if (!c->cancellable_) continue;
    std::lock_guard lock(c->watchMu_);
    if (c->canceled_.load(std::memory_order_acquire)) continue;
    const uint64_t id = c->nextWatch_++;
    c->watches_.emplace_back(id, wake);
    watch.entries_.emplace_back(c->shared_from_this(), id);
  }
  return watch;
}

Context::CancelWatch::~CancelWatch() {
  for (auto& [ctx, id] : entries_) {
    std::lock_guard lock(ctx->watchMu_);
    std::erase_if(ctx->watches_, [id = id](const auto& w) { return w.first == id; });
  }
}

const Error& Context::ErrCanceled() {
  static const Error err = Error::New("context canceled", ErrorKind::Canceled);
  return err;
}

const Error& Context::ErrDeadlineExceeded() {
  static const Error err = Error::New("context deadline exceeded", ErrorKind::DeadlineExceeded);
  return err;
}

Error Context::Err() const {
  const auto now = deadline_ ? Clock::now() : Clock::time_point{};
  for (const Context* c = this; c; c = c->parent_.get()) {
    // At each level, cancellation is checked before the deadline, so a context that is both
    // cancelled and past due reports ErrCanceled.
    if (c->canceled_.load(std::memory_order_acquire)) return ErrCanceled();
    if (c->deadline_) {
      if (now == Clock::time_point{}) {
        // Only ancestors carry deadlines; read the clock once.
        if (Clock::now() >= *c->deadline_) return ErrDeadlineExceeded();
      } else if (now >= *c->deadline_) {
        return ErrDeadlineExceeded();
      }
    }
  }
  return {};
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  std::optional<Clock::time_point> earliest;
  for (const Context* c = this; c; c = c->parent_.get()) {
    // Deadlines only narrow: a child's later deadline cannot extend an ancestor's earlier one.
    if (c->deadline_ && (!earliest || *c->deadline_ < *earliest)) earliest = c->deadline_;
  }
  return earliest;
}

const std::any* Context::Value(std::string_view key) const {
  for (const Context* c = this; c; c = c->parent_.get()) {
    // The nearest context wins, so a key set again lower in the chain hides the ancestor's value.
    if (c->hasValue_ && c->key_ == key) return &c->value_;
  }
  return nullptr;
}

}  // namespace platform
